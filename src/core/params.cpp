#include "core/params.h"

#include <charconv>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "utils/text.h"
#include <tuple>

namespace core {

namespace {

// The first run of decimal digits of the text, read at the field's width; no run or a number
// too large for the width gives 0. A minus sign and everything after the run are dropped.
int64_t DigitRun(const std::string& text, int bits) {
  size_t b = 0;
  while (b < text.size() && (text[b] < '0' || text[b] > '9')) ++b;
  size_t e = b;
  while (e < text.size() && text[e] >= '0' && text[e] <= '9') ++e;
  if (b == e) return 0;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data() + b, text.data() + e, n);
  if (ec != std::errc()) return 0;
  if (bits == 32 && n > std::numeric_limits<int32_t>::max()) return 0;
  return n;
}

std::string_view GoTypeName(const utils::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "<nil>";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64: return "int64";
    case boost::json::kind::uint64: return "uint64";
    case boost::json::kind::double_: return "float64";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "[]interface {}";
    case boost::json::kind::object: return "map[string]interface {}";
  }
  return "unknown";
}

bool BoundInt(const utils::Field& f) { return f.bits == 0 || f.bits == 32 || f.bits == 64; }

utils::Value IntList(const std::vector<int64_t>& v) {
  utils::List l;
  for (auto i : v) l.emplace_back(i);
  return l;
}

}  // namespace

utils::Value ParamsClass::Cast(const utils::Field& f, const utils::Value& given) const {
  utils::Value v = utils::Is.Empty(given) ? utils::Value(f.def) : given;
  using utils::Kind;
  switch (f.kind) {
    case Kind::Bool:
      return utils::cast::Bool(v);
    case Kind::Int:
      if (!BoundInt(f)) return nullptr;
      return DigitRun(utils::cast::String(v), f.bits);
    case Kind::Duration:
      return DigitRun(utils::cast::String(v), 64);
    case Kind::Float:
      return utils::cast::Float(v);
    case Kind::String:
      return utils::Value(utils::cast::String(v));
    case Kind::Any:
      return v;
    case Kind::List:
      switch (f.elem) {
        case Kind::Int:
          return IntList(utils::Unity.Int(v));
        case Kind::Float: {
          utils::List l;
          for (double d : utils::Unity.Float(v)) l.emplace_back(d);
          return l;
        }
        case Kind::String:
          return utils::Unity.Keys(v, f.rule.empty() ? std::string_view("[^, ]+") : std::string_view(f.rule));
        case Kind::Record: {
          if (!given.is_array() || !f.record) return nullptr;
          utils::List out;
          for (const auto& e : given.get_array()) {
            utils::Map sub = utils::cast::ToMap(e);
            utils::Map bound;
            if (!BindValues(*f.record(), sub, bound).ok()) return nullptr;
            out.emplace_back(std::move(bound));
          }
          return out;
        }
        default:
          return nullptr;
      }
    default:
      return nullptr;
  }
}

utils::Error ParamsClass::SetValue(const utils::Field& f, void* obj, const utils::Value& value) const {
  if (f.ops.assign(obj, value).ok()) return {};
  using utils::Kind;
  switch (f.kind) {
    case Kind::Bool:
    case Kind::Float:
      f.ops.set_loose(obj, value);
      return {};
    case Kind::Int:
    case Kind::Duration:
      // loose binding, as set_loose above: a number out of range leaves the field as it was
      std::ignore = f.ops.assign(obj, utils::Value(DigitRun(utils::cast::String(value), f.bits)));
      return {};
    case Kind::List:
      if (value.is_array()) f.ops.set_loose(obj, value);  // a list of another kind leaves it
      return {};
    default:
      return utils::Error("type mismatch: " + std::string(GoTypeName(value)) + " cannot assign to " +
                          std::string(f.type_name));
  }
}

// The binding of one record as values: `out` holds each bound field under its JSON key (the
// record's JSON form), `params` the same values under their camel-case keys.
utils::Error ParamsClass::BindValues(const utils::Record& r, utils::Map& params, utils::Map& out) const {
  for (const auto& f : r.fields) {
    if (f.skip()) continue;
    std::string key = utils::Cases.Camel(utils::Value(f.key.empty() ? f.name : f.key));
    utils::Value v;
    if (auto* p = params.if_contains(key)) v = *p;
    if (f.kind == utils::Kind::Record && f.record) {
      utils::Map sub;
      if (v.is_string()) {
        utils::Value parsed;
        if (auto e = utils::Json.Parse(std::string_view(v.get_string()), parsed); !e.ok()) return e;
        if (!parsed.is_object())
          return utils::Error("json: cannot unmarshal " + std::string(utils::detail::JsonKindName(parsed)) +
                              " into Go value of type map[string]interface {}");
        sub = parsed.get_object();
      } else if (v.is_object()) {
        sub = v.get_object();
      }
      utils::Map bound;
      if (auto e = BindValues(*f.record(), sub, bound); !e.ok()) return e;
      params[key] = bound;
      out[f.key] = std::move(bound);
      continue;
    }
    utils::Value c = Cast(f, v);
    params[key] = c;
    if (!c.is_null()) out[f.key] = std::move(c);
  }
  return {};
}

utils::Error ParamsClass::StructRecord(utils::Map& params, const utils::Record& r, void* dest) const {
  utils::Map bound;
  if (auto e = BindValues(r, params, bound); !e.ok()) return e;
  for (const auto& f : r.fields) {
    if (f.skip()) continue;
    auto* v = bound.if_contains(f.key);
    if (!v) continue;
    std::string key = utils::Cases.Camel(utils::Value(f.key.empty() ? f.name : f.key));
    if (f.kind == utils::Kind::Record) {
      // A nested record is a new record: what it held before is gone.
      f.ops.reset(dest);
      if (auto e = f.ops.assign(dest, *v); !e.ok()) return e;
      params[key] = f.ops.get(dest);
      continue;
    }
    if (auto e = SetValue(f, dest, *v); !e.ok()) return e;
    if (f.kind == utils::Kind::List && f.elem == utils::Kind::Record) params[key] = f.ops.get(dest);
  }
  return {};
}

// What binding a request without parameters does to a record, the same for every such request:
// the bound value of each field in the order StructRecord sets them, the parameters' JSON form
// assigned after them, and the parameters returned. Replaying it runs the same steps on the
// record as the binding itself (so a record that held values before ends the same), without
// building and encoding the parameters of every default again.
struct EmptyBinding {
  const std::type_info* type = nullptr;
  std::size_t fields = 0;
  std::vector<std::pair<const utils::Field*, utils::Value>> set;
  utils::Value encoded;
  utils::Map params;
};

namespace {

// By description: descriptions are statics that live as long as the process; the type and the
// field count guard against one built on the fly at a reused address.
std::shared_mutex g_empty_mu;
std::unordered_map<const utils::Record*, std::shared_ptr<const EmptyBinding>> g_empty;

std::shared_ptr<const EmptyBinding> HeldEmpty(const utils::Record& r) {
  std::shared_lock lk(g_empty_mu);
  auto it = g_empty.find(&r);
  if (it == g_empty.end() || it->second->type != r.type || it->second->fields != r.fields.size()) return nullptr;
  return it->second;
}

}  // namespace

BindResult ParamsClass::BindRecord(const utils::Map& raw, const utils::Record& r, void* dest) const {
  return BindHeld(raw, r, dest, true);
}

BindResult ParamsClass::BindHeld(const utils::Map& raw, const utils::Record& r, void* dest, bool with_params) const {
  if (!raw.empty() || !dest) return BindFresh(raw, r, dest);
  if (auto held = HeldEmpty(r)) {
    BindResult res;
    try {
      res.Error = ReplayEmpty(*held, r, dest);
      if (res.Error.ok() && with_params) res.Params = held->params;
    } catch (const std::exception& ex) {
      res.Error = utils::Error(std::string("参数绑定失败: ") + ex.what());
    }
    return res;
  }
  BindResult res = BindFresh(raw, r, dest);
  if (!res.Error.ok()) return res;
  // the steps of this binding, kept for the next request without parameters
  try {
    auto b = std::make_shared<EmptyBinding>();
    b->type = r.type;
    b->fields = r.fields.size();
    utils::Map params, bound;
    if (!BindValues(r, params, bound).ok()) return res;
    for (const auto& f : r.fields) {
      if (f.skip()) continue;
      const auto* v = bound.if_contains(f.key);
      if (!v) continue;
      // such a field's parameter is read back from the record, which may have held a value
      if (f.kind == utils::Kind::List && f.elem == utils::Kind::Record) return res;
      b->set.emplace_back(&f, *v);
    }
    if (!utils::Json.Parse(utils::Json.Encode(utils::Value(res.Params)), b->encoded).ok()) return res;
    b->params = res.Params;
    std::unique_lock lk(g_empty_mu);
    g_empty[&r] = std::move(b);
  } catch (const std::exception&) {
    // nothing kept: the next request binds afresh
  }
  return res;
}

// StructRecord then the assignment of the parameters' JSON form, as BindFresh does them for a
// request without parameters.
utils::Error ParamsClass::ReplayEmpty(const EmptyBinding& b, const utils::Record& r, void* dest) const {
  for (const auto& [f, v] : b.set) {
    if (f->kind == utils::Kind::Record) {
      f->ops.reset(dest);
      if (auto e = f->ops.assign(dest, v); !e.ok()) return e;
      continue;
    }
    if (auto e = SetValue(*f, dest, v); !e.ok()) return e;
  }
  return utils::AssignRecord(r, dest, b.encoded);
}

BindResult ParamsClass::BindFresh(const utils::Map& raw, const utils::Record& r, void* dest) const {
  BindResult res;
  try {
    utils::Map params;
    for (const auto& kv : raw) params[utils::Cases.Camel(utils::Value(kv.key()))] = kv.value();
    if (dest) {
      if (auto e = StructRecord(params, r, dest); !e.ok()) {
        res.Error = e;
        return res;
      }
      utils::Value encoded;
      if (auto e = utils::Json.Parse(utils::Json.Encode(utils::Value(params)), encoded); !e.ok()) {
        res.Error = e;
        return res;
      }
      if (auto e = utils::AssignRecord(r, dest, encoded); !e.ok()) {
        res.Error = e;
        return res;
      }
    }
    res.Params = std::move(params);
  } catch (const std::exception& ex) {
    // Reported as a failure: a handler must never take a broken binding for an empty request.
    res.Params.clear();
    res.Error = utils::Error(std::string("参数绑定失败: ") + ex.what());
  }
  return res;
}

BindResult ParamsClass::SmartRecord(const utils::Map& raw, const utils::Record& r, void* dest) const {
  // only the request's own keys come back: none of a request without parameters
  BindResult b = BindHeld(raw, r, dest, !raw.empty());
  if (!b.Error.ok()) return b;
  BindResult res;
  for (const auto& kv : raw) {
    std::string key = utils::Cases.Camel(utils::Value(kv.key()));
    auto* v = b.Params.if_contains(key);
    res.Params[key] = v ? *v : utils::Value();
  }
  return res;
}

}  // namespace core
