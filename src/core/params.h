#pragma once
// Parameter binding: fills a described request record from the request's merged parameters.
// Keys are matched in camel case, values are cast to the field's kind, empty values take the
// field's default, nested records are bound recursively.
#include <utility>

#include "core/request.h"
#include "utils/error.h"
#include "utils/loose.h"
#include "utils/record.h"

namespace core {

struct BindResult {
  utils::Map Params;    // the bound map
  utils::Error Error;   // a failure; then Params is empty
};

struct EmptyBinding;  // params.cpp

class ParamsClass {
 public:
  // The request's own keys (camel-cased) with their bound values.
  template <utils::Described T>
  BindResult Smart(const Request& ctx, T* dest) const {
    return SmartRecord(ctx.Params(), T::Describe(), dest);
  }
  // Every field's bound value.
  template <utils::Described T>
  BindResult Bind(const Request& ctx, T* dest) const {
    return BindRecord(ctx.Params(), T::Describe(), dest);
  }
  template <utils::Described T>
  utils::Error Struct(utils::Map& params, T* dest) const {
    return StructRecord(params, T::Describe(), dest);
  }
  // Any value into a record through its JSON form.
  template <class T>
  utils::Error Unmarshal(const utils::Value& value, T& dest) const {
    return utils::Json.Unmarshal(value, dest);
  }

  // The cast of one request value for a field; nothing (null) for kinds that are not bound.
  utils::Value Cast(const utils::Field& field, const utils::Value& v) const;
  // Sets a field of `obj` to a value.
  utils::Error SetValue(const utils::Field& field, void* obj, const utils::Value& value) const;

  // Type-erased forms, for callers that hold only a description.
  BindResult SmartRecord(const utils::Map& raw, const utils::Record& r, void* dest) const;
  BindResult BindRecord(const utils::Map& raw, const utils::Record& r, void* dest) const;
  utils::Error StructRecord(utils::Map& params, const utils::Record& r, void* dest) const;

 private:
  utils::Error BindValues(const utils::Record& r, utils::Map& params, utils::Map& out) const;
  // BindRecord; a request without parameters replays the steps of the first such binding of
  // the record (see params.cpp), its parameters copied only when `with_params`.
  BindResult BindHeld(const utils::Map& raw, const utils::Record& r, void* dest, bool with_params) const;
  BindResult BindFresh(const utils::Map& raw, const utils::Record& r, void* dest) const;
  utils::Error ReplayEmpty(const EmptyBinding& b, const utils::Record& r, void* dest) const;
};
inline const ParamsClass Params;

}  // namespace core
