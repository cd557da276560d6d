#pragma once
// Header lists of requests and replies, and the case-blind comparisons HTTP names need.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

// True when `a` and `b` are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

// True when the comma-separated header value `list` holds `token` (ignoring case and blanks),
// as in HasToken("keep-alive, Upgrade", "upgrade").
bool HasToken(std::string_view list, std::string_view token);

// Header fields in arrival order. Names compare without ASCII case; a name may repeat.
//
// Every name and value of a list lives in one block with the list's index (a reply's dozen
// texts would otherwise be a dozen allocations, made and freed on every request). The texts
// handed out (Get, Values, entries) stay valid until the list is next changed.
class Headers {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;

  Headers() = default;
  Headers(const Headers& other);
  Headers& operator=(const Headers& other);
  Headers(Headers&&) noexcept = default;
  Headers& operator=(Headers&&) noexcept = default;

  // The first value of `name`, or "" when it is absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every earlier value of `name` with one, which goes last.
  void Set(std::string_view name, std::string_view value);
  // Adds a value after the others.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  bool empty() const { return size() == 0; }
  size_t size() const { return block_ ? block_->count : 0; }

  class Range;
  Range entries() const;

 private:
  struct Slot {
    uint32_t name_at, name_len, value_at, value_len;  // in the block's text
  };
  // The index (`slot_cap` slots) and then the text (`text_cap` bytes) follow the head.
  struct Block {
    uint32_t count, slot_cap, used, text_cap;
    Slot* slots() { return reinterpret_cast<Slot*>(this + 1); }
    const Slot* slots() const { return reinterpret_cast<const Slot*>(this + 1); }
    char* text() { return reinterpret_cast<char*>(slots() + slot_cap); }
    const char* text() const { return reinterpret_cast<const char*>(slots() + slot_cap); }
  };
  struct Free {
    void operator()(Block* b) const { ::operator delete(b); }
  };
  using BlockPtr = std::unique_ptr<Block, Free>;

  Entry At(size_t i) const;
  const Slot* FindSlot(std::string_view name) const;  // the first of `name`, or null
  // Room for one more entry of `more` text bytes. A block made anew leaves the texts of the
  // entries that are gone behind; the one it replaces is handed back.
  BlockPtr Reserve(size_t more);
  static BlockPtr Make(uint32_t slot_cap, uint32_t text_cap);
  void CopyLive(Block& to) const;

  BlockPtr block_;
};

class Headers::Range {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Entry;
    const_iterator() = default;
    Entry operator*() const { return h_->At(i_); }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++i_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    friend class Range;
    const_iterator(const Headers* h, size_t i) : h_(h), i_(i) {}
    const Headers* h_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = const_iterator;
  using value_type = Entry;

  const_iterator begin() const { return {h_, 0}; }
  const_iterator end() const { return {h_, h_->size()}; }
  size_t size() const { return h_->size(); }
  bool empty() const { return h_->empty(); }
  Entry operator[](size_t i) const { return h_->At(i); }
  // same entries in the same order, names and values exactly as stored
  bool operator==(const Range& o) const;

 private:
  friend class Headers;
  explicit Range(const Headers* h) : h_(h) {}
  const Headers* h_;
};

inline Headers::Range Headers::entries() const { return Range(this); }

}  // namespace server
