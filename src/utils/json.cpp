// JSON text for loose values and described records, and the generic record algorithms.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json/parser.hpp>

#include "utils/record.h"

namespace utils {

// ---- writer ----
namespace jsonw {

// Makes room for at least k bytes after at_. With start_ 0, at_ 100 and k 10 it asks for 200
// bytes, but takes just 150 if that is the string's present capacity, since 110 fit there without
// a new allocation.
void Sink::Grow(std::size_t k) {
  // room doubles with this sink's own text; the string's allocation grows geometrically by itself
  std::size_t want = at_ + std::max({k, at_ - start_, std::size_t{64}});
  // room the string holds already comes first: a short text stays in the string's own buffer
  if (at_ + k <= s_.capacity()) want = std::min(want, s_.capacity());
  // Cutting the string back to the written text first means that a reallocation in the next line
  // copies only that text, not the unused room behind it.
  s_.resize(at_);
  s_.resize(want);
  // resize may have moved the storage, so the cached pointer must be taken anew; pointers handed
  // out before this call are no longer usable.
  base_ = s_.data();
  cap_ = want;
}

namespace {
constexpr char kHex[] = "0123456789abcdef";

// \uXXXX of cp into p (six bytes).
void Escape(char* p, unsigned cp) {
  // Four hex digits hold only the low 16 bits, so cp must not exceed 0xFFFF.
  p[0] = '\\';
  p[1] = 'u';
  p[2] = kHex[(cp >> 12) & 0xF];
  p[3] = kHex[(cp >> 8) & 0xF];
  p[4] = kHex[(cp >> 4) & 0xF];
  p[5] = kHex[cp & 0xF];
}

// Length of the valid UTF-8 sequence at p, or 0 when the byte starts none.
std::size_t Utf8Len(const char* p, const char* end, unsigned& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(p[k]); };
  unsigned c = b(0);
  std::size_t n = 0;
  unsigned min = 0;
  // Lead bytes C0 and C1 could only start overlong forms and F5 upwards only values past 0x10FFFF,
  // so they are refused at once. min is the smallest value that needs n bytes.
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07, min = 0x10000;
  else return 0;
  if (static_cast<std::size_t>(end - p) < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned cc = b(k);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and then 0x20AC,
    // the euro sign.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, such as E0 80 80 for 0, and the surrogate range, which UTF-8 may not
  // encode. cp can hold a partial value when 0 is returned.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Printable ASCII that JSON text carries as it is (the HTML-significant <, > and & are escaped).
constexpr std::array<bool, 256> kPlainAscii = [] {
  // This set, the block tests below and the escape table must agree. A byte that a scan stops at
  // but that has no escape would vanish from the output, because its entry has length 0.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// The escape of each ASCII byte that is not plain: its length and text.
struct AsciiEscape {
  uint8_t n = 0;
  char text[7] = {};
};
constexpr std::array<AsciiEscape, 128> kAsciiEscapes = [] {
  std::array<AsciiEscape, 128> t{};
  for (unsigned c = 0; c < 128; ++c) {
    auto& e = t[c];
    auto two = [&](char x) { e.n = 2, e.text[0] = '\\', e.text[1] = x; };
    switch (c) {
      case '"': two('"'); break;
      case '\\': two('\\'); break;
      case '\n': two('n'); break;
      case '\r': two('r'); break;
      case '\t': two('t'); break;
      case '\b': two('b'); break;
      case '\f': two('f'); break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          e.n = 6;
          const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          for (int i = 0; i < 6; ++i) e.text[i] = u[i];
        }
    }
  }
  return t;
}();

#if !defined(__SSE2__)
// The bytes of an 8-byte word that are not plain ASCII (kPlainAscii), as their high bits. Only
// the lowest marked byte is exact (a borrow can mark bytes above a marked one), which is all a
// scan for the first one needs.
uint64_t SpecialBytes(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  uint64_t m = w & kHigh;               // a byte from 0x80 up
  m |= (w - kOnes * 0x20) & ~w & kHigh;  // a byte below 0x20
  auto eq = [&](unsigned char c) {
    // Bytes equal to c turn into 0, and subtracting 1 from a zero byte sets its high bit; ~x
    // discards bytes whose high bit was set already.
    uint64_t x = w ^ (kOnes * c);
    return (x - kOnes) & ~x & kHigh;
  };
  return m | eq('"') | eq('\\') | eq('<') | eq('>') | eq('&');
}
// Index of the lowest marked byte of a SpecialBytes word.
unsigned FirstMarked(uint64_t m) {
  // On a little-endian machine the first byte in memory is the lowest in the word: a first mark at
  // bit 23 gives 23 >> 3 = 2.
  if constexpr (std::endian::native == std::endian::little) return unsigned(__builtin_ctzll(m)) >> 3;
  else return unsigned(__builtin_clzll(m)) >> 3;
}
#endif

#if defined(__SSE2__)
// Bits of the 16 bytes that are not plain ASCII, bit i for byte i.
[[gnu::always_inline]] inline unsigned SpecialBytes16(__m128i v) {
  // signed compare: both the control bytes and every byte from 0x80 are below 0x20
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
[[gnu::always_inline]] inline unsigned SpecialBytes16(const char* p) {
  return SpecialBytes16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
#endif

// The first byte of [p, end) that is not plain ASCII, or end. Blocks are tested whole; the last
// partial block is tested as the block that ends at `end`, whose bytes before p were already
// found plain; a text shorter than a block is tested as two overlapping halves.
[[gnu::always_inline]] inline const char* SkipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  std::size_t n = static_cast<std::size_t>(end - p);
  if (n >= 16) {
    for (; end - p >= 16; p += 16)
      if (unsigned m = SpecialBytes16(p)) return p + __builtin_ctz(m);
    if (p == end) return end;
    // For 20 bytes the loop clears bytes 0 to 15, and this block covers bytes 4 to 19. Bytes 4 to
    // 15 are known to be plain, so a mark can only lie in the last four.
    const char* q = end - 16;
    unsigned m = SpecialBytes16(q);
    return m ? q + __builtin_ctz(m) : end;
  }
  if (n >= 4) {
    // bytes 0..h-1 of the block are p's first h, bytes h..2h-1 the last h before end
    __m128i v;
    unsigned h;
    if (n >= 8) {
      uint64_t lo, hi;
      std::memcpy(&lo, p, 8);
      std::memcpy(&hi, end - 8, 8);
      v = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
      h = 8;
    } else {
      uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, end - 4, 4);
      v = _mm_cvtsi64_si128(static_cast<long long>((uint64_t{hi} << 32) | lo));
      h = 4;
    }
    // With h = 4 the upper eight bytes of v are zero and would be marked as control bytes, so only
    // the 2h loaded bytes count.
    unsigned m = SpecialBytes16(v) & ((1u << (2 * h)) - 1);
    if (m == 0) return end;
    unsigned first = m & ((1u << h) - 1);
    // The front half is checked first because it holds the earlier bytes. For ten bytes h is 8: a
    // mark only on the last byte is bit 15, so m >> 8 has bit 7 and the result is end - 8 + 7 =
    // end - 1.
    return first ? p + __builtin_ctz(first) : end - h + __builtin_ctz(m >> h);
  }
#else
  if (end - p >= 8) {
    for (; end - p >= 8; p += 8)
      if (uint64_t m = SpecialBytes(p)) return p + FirstMarked(m);
    if (p == end) return end;
    const char* q = end - 8;
    uint64_t m = SpecialBytes(q);
    return m ? q + FirstMarked(m) : end;
  }
#endif
  while (p != end && kPlainAscii[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Copies n bytes as a few overlapping word moves where n is short (most texts of a reply are),
// instead of a call.
[[gnu::always_inline]] inline void CopyShort(char* d, const char* p, std::size_t n) {
  // The two moves overlap in the middle: for n = 11 they copy bytes 0 to 7 and 3 to 10. Source and
  // target must not overlap each other.
  if (n >= 8) {
    if (n > 16) return void(std::memcpy(d, p, n));
    std::memcpy(d, p, 8);
    std::memcpy(d + n - 8, p + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, p, 4);
    std::memcpy(d + n - 4, p + n - 4, 4);
  } else if (n > 0) {
    // Three single writes cover lengths 1 to 3, some of them twice: n = 2 writes indexes 0, 1 and
    // 1.
    d[0] = p[0];
    d[n / 2] = p[n / 2];
    d[n - 1] = p[n - 1];
  }
}

// The number's digits written straight into the room from its last two, two a step: most
// numbers of a reply are ids and times of up to ten digits, or 0.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> t{};
  // The two digits of i sit at 2i and 2i + 1, so 45 is found at index 90.
  for (int i = 0; i < 100; ++i) t[2 * i] = char('0' + i / 10), t[2 * i + 1] = char('0' + i % 10);
  return t;
}();
constexpr std::array<uint64_t, 20> kPowersOf10 = [] {
  std::array<uint64_t, 20> t{};
  uint64_t p = 1;
  // The last entry, 10^19, still fits in 64 bits; the multiplication after it wraps, which is
  // defined for unsigned values, and its result is not used.
  for (auto& x : t) x = p, p *= 10;
  return t;
}();
void Digits(Sink& out, uint64_t u, bool negative) {
  // 21 bytes hold a sign and the 20 digits of the largest 64-bit value.
  char* d = out.Room(21);
  if (negative) *d++ = '-';
  // Zero has to leave here: the length estimate below would give it no digits at all.
  if (u < 10) {
    *d = static_cast<char>('0' + u);
    out.Advance(1 + negative);
    return;
  }
  // log10 from the bit width (1233/4096 is about log10(2)), then corrected by one table look
  unsigned t = (static_cast<unsigned>(std::bit_width(u)) * 1233) >> 12;
  std::size_t n = t + (u >= kPowersOf10[t] ? 1 : 0);
  char* q = d + n;
  // 12345 writes "45" and then "23" from the right, and the remaining 1 goes to the first place.
  while (u >= 100) {
    q -= 2;
    std::memcpy(q, &kDigitPairs[2 * (u % 100)], 2);
    u /= 100;
  }
  if (u >= 10) std::memcpy(q - 2, &kDigitPairs[2 * u], 2);
  else q[-1] = static_cast<char>('0' + u);
  out.Advance(n + negative);
}
}  // namespace

void String(Sink& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  const char* stop = SkipPlain(p, end);
  if (stop == end) {  // nothing to escape: the common case, one copy
    // The plain text and both quotes need exactly size + 2 bytes, so one request for room is
    // enough.
    char* d = out.Room(s.size() + 2);
    d[0] = '"';
    CopyShort(d + 1, p, s.size());
    d[s.size() + 1] = '"';
    out.Advance(s.size() + 2);
    return;
  }
  out.Put('"');
  // runs of characters written as they are (plain ASCII, and valid UTF-8 other than the two
  // line separators) are copied at once
  const char* run = p;
  // Everything before stop is known to be plain. It stays part of the open run, which is written
  // when an escape or the end is reached.
  p = stop;
  while (true) {
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      out.Put(std::string_view(run, static_cast<std::size_t>(p - run)));
      const auto& e = kAsciiEscapes[c];
      // Copying the full array has a constant size and is cheaper than copying n bytes; the
      // position advances only by the 2 or 6 that count.
      std::memcpy(out.Room(sizeof e.text), e.text, sizeof e.text);
      out.Advance(e.n);
      run = ++p;
    } else {
      unsigned cp = 0;
      std::size_t n = Utf8Len(p, end, cp);
      // U+2028 and U+2029 are valid in JSON but were line ends in older JavaScript, so they are
      // escaped. Other valid sequences simply extend the run.
      if (n != 0 && cp != 0x2028 && cp != 0x2029) {
        p += n;
      } else {
        out.Put(std::string_view(run, static_cast<std::size_t>(p - run)));
        char* d = out.Room(6);
        if (n == 0) Escape(d, 0xFFFD), ++p;
        else Escape(d, cp), p += n;
        out.Advance(6);
        run = p;
      }
    }
    p = SkipPlain(p, end);
  }
  out.Put(std::string_view(run, static_cast<std::size_t>(end - run)));
  out.Put('"');
}

void String(std::string& out, std::string_view s) {
  // the sink may move the string's storage before the text is read
  if (std::less_equal<const char*>()(out.data(), s.data()) &&
      std::less<const char*>()(s.data(), out.data() + out.size())) {
    std::string copy(s);
    return String(out, copy);
  }
  Sink sink(out);
  String(sink, s);
}

void Int(Sink& out, int64_t v) {
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude 2^63 does
  // not fit the signed type.
  Digits(out, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), v < 0);
}

void Uint(Sink& out, uint64_t v) { Digits(out, v, false); }

// JSON has no form for NaN or infinity, so these return false with nothing written. Other values
// get the shortest digits that read back as the same double.
bool Double(Sink& out, double d) {
  if (std::isnan(d) || std::isinf(d)) return false;
  char buf[64];
  double a = std::fabs(d);
  // Fixed notation covers 1e-6 up to, but not including, 1e21: 1e20 is written out with all its
  // zeros, 1e21 becomes 1e+21. This range also bounds the length, so buf is large enough.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d,
                                 sci ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return false;
  std::size_t n = static_cast<std::size_t>(ptr - buf);
  // 1e-07 is written 1e-7
  if (sci && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // "1e-07" has n = 5: the 7 moves over the 0 and the length drops to 4. An exponent such as -10
    // has no 0 there and stays as it is.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.Put(std::string_view(buf, n));
  return true;
}

bool Double(std::string& out, double d) {
  Sink sink(out);
  return Double(sink, d);
}

// False means that a number somewhere inside could not be written. The text put out up to that
// point stays in the sink, so the caller has to discard it.
bool Write(Sink& out, const Value& v) {
  switch (v.kind()) {
    case json::kind::null: out.Put(std::string_view("null")); return true;
    case json::kind::bool_: out.Put(v.get_bool() ? std::string_view("true") : std::string_view("false")); return true;
    case json::kind::int64: Int(out, v.get_int64()); return true;
    case json::kind::uint64: Uint(out, v.get_uint64()); return true;
    case json::kind::double_: return Double(out, v.get_double());
    case json::kind::string: String(out, v.get_string()); return true;
    case json::kind::array: return Write(out, v.get_array());
    case json::kind::object: return Write(out, v.get_object());
  }
  return false;
}

bool Write(Sink& out, const List& v) {
  out.Put('[');
  bool first = true;
  for (const auto& e : v) {
    if (!first) out.Put(',');
    first = false;
    if (!Write(out, e)) return false;
  }
  out.Put(']');
  return true;
}

bool Write(Sink& out, const Map& v) {
  out.Put('{');
  bool first = true;
  for (const auto& kv : v) {
    if (!first) out.Put(',');
    first = false;
    // Keys go through the same escaping as values; members keep the iteration order of the object.
    String(out, kv.key());
    out.Put(':');
    if (!Write(out, kv.value())) return false;
  }
  out.Put('}');
  return true;
}

bool Write(std::string& out, const Value& v) {
  Sink sink(out);
  return Write(sink, v);
}

}  // namespace jsonw

// ---- fields and records ----

Field& Field::Json(std::string_view tag) {
  // The tag is a name followed by options: "id,omitempty" sets the key to id and turns omitempty
  // on, while ",omitempty" keeps the key the field had. Unknown options are ignored, and omitempty
  // is reset on each call.
  json = tag;
  auto comma = tag.find(',');
  std::string_view name = tag.substr(0, comma);
  omitempty = false;
  if (comma != std::string_view::npos) {
    std::string_view opts = tag.substr(comma + 1);
    while (!opts.empty()) {
      auto c = opts.find(',');
      if (opts.substr(0, c) == "omitempty") omitempty = true;
      if (c == std::string_view::npos) break;
      opts.remove_prefix(c + 1);
    }
  }
  if (name == "-" && comma == std::string_view::npos) key = "-";
  else if (!name.empty()) key = name;
  return *this;
}

std::string_view Field::Tag(std::string_view tag) const {
  // The first match wins; a missing tag and an empty one both give an empty view.
  for (const auto& [k, v] : tags)
    if (k == tag) return v;
  return {};
}

// Precomputes what PutRecord reads: one string with the text ,"key": of each written field, and
// lists pointing into it. PutRecord does not look at fields, so a change there shows only after
// another call of this.
void Record::Prepare() {
  keys_.clear();
  for (auto& m : members_) m.clear();
  for (auto& f : fields) {
    f.quoted.clear();
    jsonw::String(f.quoted, f.key);
    f.quoted += ':';
    if (f.skip()) continue;
    // For the key id, quoted is "id": with 5 characters, so key_len is 6 including the comma; if
    // it is the first field, the next one starts at offset 6.
    Member m{f.ops.put, f.omitempty ? f.ops.is_zero : nullptr, static_cast<uint32_t>(keys_.size()),
             static_cast<uint32_t>(f.quoted.size() + 1)};
    keys_ += ',';
    keys_ += f.quoted;
    members_[0].push_back(m);
    // List 0 holds all written fields, list 1 leaves out the hidden ones and is used while
    // api_output is above 0.
    if (!f.hidden) members_[1].push_back(m);
  }
  // PutRecord copies kKeyPad bytes from the start of a short key whatever its length, so the last
  // key needs this much padding to stay inside the string.
  keys_.append(kKeyPad, '\0');
}

namespace {
bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only ASCII letters are folded; other bytes must be identical.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}
}  // namespace

const Field* Record::FindJson(std::string_view key) const {
  // An exact match anywhere in the record beats a match that ignores case, so a field keyed "ID"
  // is found for "ID" even if "id" is declared before it.
  for (const auto& f : fields)
    if (!f.skip() && f.key == key) return &f;
  for (const auto& f : fields)
    if (!f.skip() && KeyEqualFold(f.key, key)) return &f;
  return nullptr;
}

const Field* Record::FindName(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

const Field* Record::OwnerField() const {
  for (const auto& f : fields)
    if (f.owner) return &f;
  return nullptr;
}

std::vector<std::string> Record::HiddenKeys() const {
  std::vector<std::string> out;
  for (const auto& f : fields)
    if (f.hidden && !f.skip()) out.push_back(f.key);
  return out;
}

// Writes a member only if it is not an omitted zero value, and returns false on the first one that
// cannot be written, leaving the partial text in the sink.
bool detail::PutRecord(jsonw::Sink& out, const Record& r, const void* obj) {
  const auto& members = r.members_[detail::api_output > 0];
  const char* keys = r.keys_.data();
  // each member goes out as `,"key":value`; the comma of the first one becomes the brace
  std::size_t open = out.size();
  for (const auto& m : members) {
    if (m.is_zero && m.is_zero(obj)) continue;
    if (m.key_len <= Record::kKeyPad) {
      // A copy of constant size is faster than one of key_len bytes; whatever lies beyond key_len
      // is overwritten by the value that follows.
      std::memcpy(out.Room(Record::kKeyPad), keys + m.key_at, Record::kKeyPad);
      out.Advance(m.key_len);
    } else {
      out.Put(std::string_view(keys + m.key_at, m.key_len));
    }
    if (!m.put(out, obj)) return false;
  }
  // For ,"id":1,"n":2 the first comma turns into the brace. When all members were left out there
  // is no comma to replace. The place is looked up by offset because the storage may have moved
  // since open was taken.
  if (out.size() == open) out.Put('{');
  else *out.at(open) = '{';
  out.Put('}');
  return true;
}

bool WriteRecord(std::string& out, const Record& r, const void* obj) {
  jsonw::Sink sink(out);
  return detail::PutRecord(sink, r, obj);
}

// Applies the same choice of fields as PutRecord, but builds a value and reads fields directly, so
// both must be kept in step.
Value RecordToValue(const Record& r, const void* obj) {
  Map m;
  m.reserve(r.fields.size());
  bool api = detail::api_output > 0;
  for (const auto& f : r.fields) {
    if (f.skip() || (api && f.hidden)) continue;
    if (f.omitempty && f.ops.is_zero(obj)) continue;
    m[f.key] = f.ops.get(obj);
  }
  return Value(std::move(m));
}

// Null leaves the object as it is, and keys without a field are ignored. The first failure ends
// the loop, and fields assigned before it keep their new values.
Error AssignRecord(const Record& r, void* obj, const Value& v) {
  if (v.is_null()) return {};
  if (!v.is_object()) return detail::TypeError(detail::JsonKindName(v), r.name);
  static constexpr std::string_view kPlain = " into value of type ";
  for (const auto& kv : v.get_object()) {
    const Field* f = r.FindJson(kv.key());
    if (f == nullptr) continue;
    if (auto e = f->ops.assign(obj, kv.value()); !e.ok()) {
      const std::string& m = e.message();
      // Turns "cannot unmarshal string into value of type int" into "cannot unmarshal string into
      // field User.age of type int". The phrase is gone afterwards, so an enclosing record passes
      // the message on unchanged and the innermost field is the one named.
      auto pos = m.find(kPlain);
      if (pos == std::string::npos) return e;
      return Error(m.substr(0, pos) + " into field " + r.name + "." + f->key + " of type " +
                   m.substr(pos + kPlain.size()));
    }
  }
  return {};
}

// Fills only fields that hold their zero value, so an explicit 0 is replaced by a default of 10
// just like an unset field. An error stops the walk and leaves earlier defaults in place.
Error DefaultsOf(const Record& r, void* obj) {
  for (const auto& f : r.fields) {
    if (f.kind == Kind::Record && f.ops.nested && f.record) {
      if (auto e = DefaultsOf(*f.record(), f.ops.nested(obj)); !e.ok())
        return Error::Wrap("处理嵌套结构体 " + f.name + " 时出错: %w", e);
      // A nested record takes defaults field by field; a default set on the record field itself is
      // not applied.
      continue;
    }
    if (f.kind == Kind::Optional && f.ops.nested && f.record) {
      // Null means that the optional holds nothing; the field then falls through to its own
      // default below.
      if (void* p = f.ops.nested(obj)) {
        if (auto e = DefaultsOf(*f.record(), p); !e.ok())
          return Error::Wrap("处理指针字段 " + f.name + " 时出错: %w", e);
        continue;
      }
    }
    if (f.def.empty() || !f.ops.is_zero(obj)) continue;
    if (auto e = f.ops.set_default(obj, f.def); !e.ok())
      return Error::Wrap("设置字段 " + f.name + " 默认值 '" + f.def + "' 时出错: %w", e);
  }
  return {};
}

// ---- parsing helpers ----
namespace detail {

Error TypeError(std::string_view got, std::string_view type_name) {
  // AssignRecord searches for the words " into value of type ", so both texts must change
  // together.
  return Error("json: cannot unmarshal " + std::string(got) + " into value of type " +
               std::string(type_name));
}

std::string_view JsonKindName(const Value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

// Succeeds only if the value is an integer that fits, and leaves out untouched otherwise. Texts
// and booleans are not converted.
bool IntFromValue(const Value& v, int64_t& out) {
  if (v.is_int64()) return out = v.get_int64(), true;
  if (v.is_uint64()) {
    if (v.get_uint64() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    return out = static_cast<int64_t>(v.get_uint64()), true;
  }
  if (v.is_double()) {
    // An integral float is written as an integer, so it reads back as one.
    double d = v.get_double();
    // 3.0 passes and 3.5 does not. NaN differs from itself and fails the first test, infinity
    // fails the range. The upper bound is 2^63 with >=, since the largest int64_t has no exact
    // double.
    if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    return out = static_cast<int64_t>(d), true;
  }
  return false;
}

bool UintFromValue(const Value& v, uint64_t& out) {
  if (v.is_uint64()) return out = v.get_uint64(), true;
  if (v.is_int64()) {
    if (v.get_int64() < 0) return false;
    return out = static_cast<uint64_t>(v.get_int64()), true;
  }
  if (v.is_double()) {
    double d = v.get_double();
    // The bound is 2^64, exact as a double, and itself already too large.
    if (std::trunc(d) != d || d < 0 || d >= 18446744073709551616.0) return false;
    return out = static_cast<uint64_t>(d), true;
  }
  return false;
}

namespace {
Error Syntax(std::string_view fn, std::string_view text) {
  return Error("strconv." + std::string(fn) + ": parsing \"" + std::string(text) + "\": invalid syntax");
}
Error Range(std::string_view fn, std::string_view text) {
  return Error("strconv." + std::string(fn) + ": parsing \"" + std::string(text) +
               "\": value out of range");
}
}  // namespace

Error ParseIntText(std::string_view text, int64_t& out) {
  std::string_view t = text;
  // from_chars does not accept a plus sign, so it is removed here, while errors still quote the
  // text as it was given.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] == '+') return Syntax("ParseInt", text);
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out, 10);
  if (ec == std::errc::result_out_of_range) return Range("ParseInt", text);
  // from_chars stops at the first character it cannot use: "12x" leaves ptr at x and is an error,
  // although out has already been set to 12. Use out only when the error is empty.
  if (ec != std::errc() || ptr != t.data() + t.size()) return Syntax("ParseInt", text);
  return {};
}

Error ParseUintText(std::string_view text, uint64_t& out) {
  // Unlike the signed form, this one takes no sign at all, so "+5" is a syntax error.
  if (text.empty() || text[0] == '-' || text[0] == '+') return Syntax("ParseUint", text);
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  if (ec == std::errc::result_out_of_range) return Range("ParseUint", text);
  if (ec != std::errc() || ptr != text.data() + text.size()) return Syntax("ParseUint", text);
  return {};
}

Error ParseFloatText(std::string_view text, double& out) {
  std::string_view t = text;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] == '+' || (t[0] == '-' && t.size() > 1 && t[1] == '+'))
    return Syntax("ParseFloat", text);
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out, std::chars_format::general);
  // A number beyond the range of double, such as 1e400, is told apart from malformed text.
  if (ec == std::errc::result_out_of_range) return Range("ParseFloat", text);
  if (ec != std::errc() || ptr != t.data() + t.size()) return Syntax("ParseFloat", text);
  return {};
}

Error ParseBoolText(std::string_view text, bool& out) {
  if (!cast::ParseBool(text, out)) return Syntax("ParseBool", text);
  return {};
}

// Reads number and unit pairs and adds them up in nanoseconds: "1h30m" is 3600e9 + 1800e9 =
// 5400000000000. One sign in front applies to the whole sum.
Error ParseDurationText(std::string_view text, int64_t& ns) {
  auto invalid = [&] { return Error("time: invalid duration \"" + std::string(text) + "\""); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that needs no unit, with or without a sign.
  if (s == "0") return ns = 0, Error();
  if (s.empty()) return invalid();
  // Sum in long double: each piece is exact enough, and the total is range-checked.
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    long double whole = 0, frac = 0, scale = 1;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') whole = whole * 10 + (s[i++] - '0'), digits = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // For "1.5s" frac is 5 and scale 10, which gives (1 + 0.5) * 1e9. Digits may be missing on
        // one side of the point, but not on both.
        frac = frac * 10 + (s[i++] - '0');
        scale *= 10;
        digits = true;
      }
    }
    if (!digits) return invalid();
    std::size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Error("time: missing unit in duration \"" + std::string(text) + "\"");
    long double mult = 0;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else
      return Error("time: unknown unit \"" + std::string(unit) + "\" in duration \"" +
                   std::string(text) + "\"");
    total += (whole + frac / scale) * mult;
    if (total > 9223372036854775807.0L) return invalid();
    s.remove_prefix(u);
  }
  // The cast drops any fraction of a nanosecond: "1.5ns" gives 1.
  ns = static_cast<int64_t>(neg ? -total : total);
  return {};
}

}  // namespace detail

// ---- JsonClass ----

Error JsonClass::Parse(std::string_view text, Value& out) const {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return Error("unexpected end of JSON input");
  json::parse_options opt;
  opt.max_depth = kMaxDepth;
  // Strings with invalid UTF-8 are accepted here; the writer replaces the bad bytes when such a
  // value goes out again.
  opt.allow_invalid_utf8 = true;
  json::parser p({}, opt);
  boost::system::error_code ec;
  std::size_t n = p.write(text.data(), text.size(), ec);
  // n is the number of bytes consumed. An error with all input used up is reported as an early
  // end, others with their offset.
  if (ec) {
    if (ec == json::error::too_deep)
      return Error("invalid JSON: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    if (ec == json::error::incomplete || ec == json::error::extra_data || n >= text.size())
      return Error(n >= text.size() ? "unexpected end of JSON input"
                                    : "invalid JSON at offset " + std::to_string(n) + ": " + ec.message());
    return Error("invalid JSON at offset " + std::to_string(n) + ": " + ec.message());
  }
  // Reached only after a complete document, so out keeps its old value on failure.
  out = p.release();
  return {};
}

Value JsonClass::Decode(const Value& data) const {
  Value out;
  // Invalid text and the valid text null both give null; callers that must tell them apart need
  // Parse.
  if (!Parse(cast::String(data), out).ok()) return Value();
  return out;
}

std::pair<Value, Error> JsonClass::Get(const Value& jsonString, const Value& key) const {
  Value cur;
  if (auto e = Parse(cast::String(jsonString), cur); !e.ok()) return {Value(), e};
  std::string k = cast::String(key);
  // Walks the key one part at a time: "a.b" looks up a and then b inside it. Arrays cannot be
  // entered, a member whose name contains a point cannot be reached, and an empty key looks for a
  // member with an empty name.
  std::string_view rest = k;
  while (true) {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (!cur.is_object()) return {Value(), Error("invalid key: " + std::string(part))};
    auto* next = cur.get_object().if_contains(part);
    if (next == nullptr) return {Value(), Error("key not found: " + std::string(part))};
    // next points into cur, so the member is copied out before the assignment destroys the object
    // that holds it.
    Value tmp = *next;
    cur = std::move(tmp);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return {cur, Error()};
}

}  // namespace utils
