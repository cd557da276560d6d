#include "server/headers.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace server {

namespace {
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool HasToken(std::string_view list, std::string_view token) {
  size_t pos = 0;
  while (pos <= list.size()) {
    auto comma = list.find(',', pos);
    auto item = list.substr(pos, comma == std::string_view::npos ? comma : comma - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

Headers::BlockPtr Headers::Make(uint32_t slot_cap, uint32_t text_cap) {
  void* raw = ::operator new(sizeof(Block) + size_t{slot_cap} * sizeof(Slot) + text_cap);
  BlockPtr b(new (raw) Block{0, slot_cap, 0, text_cap});
  return b;
}

void Headers::CopyLive(Block& to) const {
  const Slot* from = block_->slots();
  const char* text = block_->text();
  for (uint32_t i = 0; i < block_->count; ++i) {
    Slot s = from[i];
    std::memcpy(to.text() + to.used, text + s.name_at, s.name_len);
    s.name_at = to.used;
    to.used += s.name_len;
    std::memcpy(to.text() + to.used, text + s.value_at, s.value_len);
    s.value_at = to.used;
    to.used += s.value_len;
    to.slots()[to.count++] = s;
  }
}

Headers::Headers(const Headers& other) {
  if (!other.block_ || other.block_->count == 0) return;
  size_t live = 0;
  for (uint32_t i = 0; i < other.block_->count; ++i)
    live += size_t{other.block_->slots()[i].name_len} + other.block_->slots()[i].value_len;
  size_t text = live;
  // room for what is added to a copy as a rule (a reply's headers over a shared block)
  size_t slots = std::max<size_t>(size_t{other.block_->count} + 4, 8);
  text = std::max<size_t>(text + 128, 512);
  if (text > UINT32_MAX || slots > UINT32_MAX) throw std::length_error("header list too large");
  block_ = Make(static_cast<uint32_t>(slots), static_cast<uint32_t>(text));
  const Block& from = *other.block_;
  if (live == from.used) {
    // no text of a removed entry in between (a prebuilt list, as a rule): two copies in all
    std::memcpy(block_->slots(), from.slots(), size_t{from.count} * sizeof(Slot));
    std::memcpy(block_->text(), from.text(), from.used);
    block_->count = from.count;
    block_->used = from.used;
    return;
  }
  other.CopyLive(*block_);
}

Headers& Headers::operator=(const Headers& other) {
  if (this != &other) {
    Headers copy(other);
    block_ = std::move(copy.block_);
  }
  return *this;
}

Headers::BlockPtr Headers::Reserve(size_t more) {
  if (block_ && block_->count < block_->slot_cap && more <= block_->text_cap - block_->used) return nullptr;
  // a reply's usual count and texts fit the first block
  size_t slots = 8, text = 512, live = more;
  if (block_) {
    for (uint32_t i = 0; i < block_->count; ++i) live += block_->slots()[i].name_len + block_->slots()[i].value_len;
    slots = std::max<size_t>(slots, size_t{block_->count} * 2);
    text = std::max<size_t>(text, size_t{block_->text_cap} * 2);
  }
  text = std::max(text, live * 2);
  if (text > UINT32_MAX || slots > UINT32_MAX) throw std::length_error("header list too large");
  BlockPtr grown = Make(static_cast<uint32_t>(slots), static_cast<uint32_t>(text));
  if (block_) CopyLive(*grown);
  std::swap(block_, grown);
  return grown;
}

Headers::Entry Headers::At(size_t i) const {
  const Slot& s = block_->slots()[i];
  const char* text = block_->text();
  return {std::string_view(text + s.name_at, s.name_len), std::string_view(text + s.value_at, s.value_len)};
}

// The length first: a request's lookups mostly ask for names it lacks or has once.
const Headers::Slot* Headers::FindSlot(std::string_view name) const {
  if (!block_) return nullptr;
  const Slot* slots = block_->slots();
  const char* text = block_->text();
  for (uint32_t i = 0, n = block_->count; i < n; ++i)
    if (slots[i].name_len == name.size() && EqualFold(std::string_view(text + slots[i].name_at, slots[i].name_len), name))
      return &slots[i];
  return nullptr;
}
std::string_view Headers::Get(std::string_view name) const {
  const Slot* s = FindSlot(name);
  return s ? std::string_view(block_->text() + s->value_at, s->value_len) : std::string_view();
}
bool Headers::Has(std::string_view name) const { return FindSlot(name) != nullptr; }
std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (size_t i = 0, n = size(); i < n; ++i) {
    auto [k, v] = At(i);
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Add(std::string_view name, std::string_view value) {
  if (name.size() > UINT32_MAX || value.size() > UINT32_MAX - name.size())
    throw std::length_error("header too large");
  // the old block goes only after the texts, which may lie in it, are copied
  BlockPtr old = Reserve(name.size() + value.size());
  Block& b = *block_;
  Slot s{b.used, static_cast<uint32_t>(name.size()), 0, static_cast<uint32_t>(value.size())};
  // memmove: the texts may be this list's own
  std::memmove(b.text() + b.used, name.data(), name.size());
  b.used += s.name_len;
  s.value_at = b.used;
  std::memmove(b.text() + b.used, value.data(), value.size());
  b.used += s.value_len;
  b.slots()[b.count++] = s;
}

void Headers::Set(std::string_view name, std::string_view value) {
  if (!block_) return Add(name, value);
  // Del then Add; as a rule the name was there once with room for the new value (a reply's
  // Content-Type is set more than once): it then takes the last place in its old text.
  Block& b = *block_;
  Slot* slots = b.slots();
  uint32_t kept = 0;
  bool found = false;
  Slot old{};
  for (uint32_t i = 0; i < b.count; ++i) {
    if (EqualFold(std::string_view(b.text() + slots[i].name_at, slots[i].name_len), name)) {
      if (!found) old = slots[i];
      found = true;
      continue;
    }
    slots[kept++] = slots[i];
  }
  if (found && old.name_len == name.size() && old.value_len >= value.size()) {
    std::memmove(b.text() + old.value_at, value.data(), value.size());
    std::memmove(b.text() + old.name_at, name.data(), name.size());
    old.value_len = static_cast<uint32_t>(value.size());
    slots[kept++] = old;
    b.count = kept;
    return;
  }
  // the texts of the entries taken out stay readable until Add has copied what it is given
  b.count = kept;
  Add(name, value);
}

void Headers::Del(std::string_view name) {
  if (!block_) return;
  Block& b = *block_;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < b.count; ++i)
    if (!EqualFold(std::string_view(b.text() + b.slots()[i].name_at, b.slots()[i].name_len), name))
      b.slots()[kept++] = b.slots()[i];
  b.count = kept;
}

bool Headers::Range::operator==(const Range& o) const {
  if (size() != o.size()) return false;
  for (size_t i = 0; i < size(); ++i)
    if ((*this)[i] != o[i]) return false;
  return true;
}

}  // namespace server
