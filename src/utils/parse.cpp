/*
 * Turns form fields into nested maps and HTML into plain text. For forms, Bounded only counts and
 * measures, ParamsBefore then rewrites bracketed keys to dotted ones in a flat map, and Params
 * splits those dots into nested maps; a dot at the end of a flat key marks a list, and both sides
 * rely on it. For HTML, ToText decodes references first, turns line and block tags into breaks,
 * drops the remaining tags, and folds and cuts last, since each step works on what the one before
 * left. Lookup tables and patterns are built on first use and constant afterwards, so calls share
 * no changing state.
 */
#include "utils/parse.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <re2/re2.h>

namespace utils {

namespace {

// ---------- UTF-8 ----------

void AppendUtf8(std::string& out, char32_t cp) {
  // The ranges follow the UTF-8 lengths of one to four bytes. Nothing is checked here, so callers
  // must pass a real code point; Reference swaps surrogates and values past 0x10FFFF for U+FFFD
  // first.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // The first byte carries the top 4 bits and the next two 6 bits each: 0x20AC gives 0xE2, 0x82,
    // 0xAC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Lies outside Unicode, so no decoded character can equal it. It is no white space either, which
// makes trimming stop at an invalid byte.
constexpr char32_t kBadRune = 0xFFFFFFFF;

// One code point at s[i]; an invalid sequence counts as one invalid byte.
char32_t DecodeRuneAt(std::string_view s, std::size_t i, std::size_t& size) {
  // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
  // upset the comparisons below. Byte 0 is read unchecked, so i must be below s.size().
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  // Set before any return, so a caller that adds size to its position moves on even after a
  // failure.
  size = 1;
  if (c < 0x80) return c;
  // A lead byte decides the length. Continuation bytes (0x80 to 0xBF) get 0, as do 0xC0 and 0xC1,
  // which could only start an overlong two-byte form.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return kBadRune;
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. With 0xE2 0x82 0xAC, cp goes 0x2, 0x82, 0x20AC.
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return kBadRune;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Overlong forms, values past 0x10FFFF and surrogates have well-formed bytes but are no valid
  // UTF-8. Two-byte forms need no test, because a lead of 0xC2 or more already gives at least
  // 0x80.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return kBadRune;
  size = n;
  return cp;
}

bool IsUnicodeSpaceRune(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      // The run of fixed-width blanks, from en quad to hair space. The zero-width characters right
      // after it, from 0x200B, do not count as space.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// White space (Unicode's, as in full-width blanks) trimmed from both ends.
std::string_view TrimSpaceView(std::string_view s) {
  // The result is a view into s, so it must not outlive the text behind it. Text of nothing but
  // white space gives an empty view, since begin reaches the end and the second loop never runs.
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = 0;
    if (!IsUnicodeSpaceRune(DecodeRuneAt(s, begin, n))) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    // A code point has at most four bytes, so stepping back stops there even in a long run of
    // stray continuation bytes. For "a" followed by U+3000 (0xE3 0x80 0x80), start moves from the
    // last byte to 0xE3.
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    std::size_t n = 0;
    char32_t cp = DecodeRuneAt(s, start, n);
    // The decoded character must end exactly at end. Otherwise the tail is broken UTF-8, and it is
    // kept rather than trimmed.
    if (start + n != end || !IsUnicodeSpaceRune(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// ---------- character references ----------

struct Entity {
  // Without the leading '&' and the closing ';'; Reference looks it up in that form.
  std::string_view name;
  char32_t cp;
};

// Latin-1 names, U+00A0 to U+00FF in order; these are also valid without a semicolon.
constexpr std::string_view kLatin1[96] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",
    "uml",    "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",
    "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",  "para",   "middot",
    "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest",
    "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil",
    "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",
    "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",   "times",
    "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",
    "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
    "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",
    "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};

// Lookups respect case, so the upper-case spellings need entries of their own: "COPY" is found,
// "Copy" is not.
constexpr Entity kLegacyExtra[] = {
    {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'},
    {"AMP", '&'}, {"LT", '<'}, {"GT", '>'}, {"QUOT", '"'}, {"COPY", 0xA9}, {"REG", 0xAE},
};

// Names valid only with their semicolon.
constexpr Entity kNamed[] = {
    {"apos", '\''}, {"OElig", 0x152}, {"oelig", 0x153}, {"Scaron", 0x160}, {"scaron", 0x161},
    {"Yuml", 0x178}, {"fnof", 0x192}, {"circ", 0x2C6}, {"tilde", 0x2DC},
    {"Alpha", 0x391}, {"Beta", 0x392}, {"Gamma", 0x393}, {"Delta", 0x394}, {"Epsilon", 0x395},
    {"Zeta", 0x396}, {"Eta", 0x397}, {"Theta", 0x398}, {"Iota", 0x399}, {"Kappa", 0x39A},
    {"Lambda", 0x39B}, {"Mu", 0x39C}, {"Nu", 0x39D}, {"Xi", 0x39E}, {"Omicron", 0x39F},
    {"Pi", 0x3A0}, {"Rho", 0x3A1}, {"Sigma", 0x3A3}, {"Tau", 0x3A4}, {"Upsilon", 0x3A5},
    {"Phi", 0x3A6}, {"Chi", 0x3A7}, {"Psi", 0x3A8}, {"Omega", 0x3A9},
    {"alpha", 0x3B1}, {"beta", 0x3B2}, {"gamma", 0x3B3}, {"delta", 0x3B4}, {"epsilon", 0x3B5},
    {"zeta", 0x3B6}, {"eta", 0x3B7}, {"theta", 0x3B8}, {"iota", 0x3B9}, {"kappa", 0x3BA},
    {"lambda", 0x3BB}, {"mu", 0x3BC}, {"nu", 0x3BD}, {"xi", 0x3BE}, {"omicron", 0x3BF},
    {"pi", 0x3C0}, {"rho", 0x3C1}, {"sigmaf", 0x3C2}, {"sigma", 0x3C3}, {"tau", 0x3C4},
    {"upsilon", 0x3C5}, {"phi", 0x3C6}, {"chi", 0x3C7}, {"psi", 0x3C8}, {"omega", 0x3C9},
    {"thetasym", 0x3D1}, {"upsih", 0x3D2}, {"piv", 0x3D6},
    {"ensp", 0x2002}, {"emsp", 0x2003}, {"thinsp", 0x2009}, {"zwnj", 0x200C}, {"zwj", 0x200D},
    {"lrm", 0x200E}, {"rlm", 0x200F}, {"ndash", 0x2013}, {"mdash", 0x2014}, {"lsquo", 0x2018},
    {"rsquo", 0x2019}, {"sbquo", 0x201A}, {"ldquo", 0x201C}, {"rdquo", 0x201D},
    {"bdquo", 0x201E}, {"dagger", 0x2020}, {"Dagger", 0x2021}, {"bull", 0x2022},
    {"hellip", 0x2026}, {"permil", 0x2030}, {"prime", 0x2032}, {"Prime", 0x2033},
    {"lsaquo", 0x2039}, {"rsaquo", 0x203A}, {"oline", 0x203E}, {"frasl", 0x2044},
    {"euro", 0x20AC}, {"image", 0x2111}, {"weierp", 0x2118}, {"real", 0x211C},
    {"trade", 0x2122}, {"alefsym", 0x2135}, {"larr", 0x2190}, {"uarr", 0x2191},
    {"rarr", 0x2192}, {"darr", 0x2193}, {"harr", 0x2194}, {"crarr", 0x21B5}, {"lArr", 0x21D0},
    {"uArr", 0x21D1}, {"rArr", 0x21D2}, {"dArr", 0x21D3}, {"hArr", 0x21D4},
    {"forall", 0x2200}, {"part", 0x2202}, {"exist", 0x2203}, {"empty", 0x2205},
    {"nabla", 0x2207}, {"isin", 0x2208}, {"notin", 0x2209}, {"ni", 0x220B}, {"prod", 0x220F},
    {"sum", 0x2211}, {"minus", 0x2212}, {"lowast", 0x2217}, {"radic", 0x221A},
    {"prop", 0x221D}, {"infin", 0x221E}, {"ang", 0x2220}, {"and", 0x2227}, {"or", 0x2228},
    {"cap", 0x2229}, {"cup", 0x222A}, {"int", 0x222B}, {"there4", 0x2234}, {"sim", 0x223C},
    {"cong", 0x2245}, {"asymp", 0x2248}, {"ne", 0x2260}, {"equiv", 0x2261}, {"le", 0x2264},
    {"ge", 0x2265}, {"sub", 0x2282}, {"sup", 0x2283}, {"nsub", 0x2284}, {"sube", 0x2286},
    {"supe", 0x2287}, {"oplus", 0x2295}, {"otimes", 0x2297}, {"perp", 0x22A5},
    {"sdot", 0x22C5}, {"lceil", 0x2308}, {"rceil", 0x2309}, {"lfloor", 0x230A},
    {"rfloor", 0x230B}, {"lang", 0x27E8}, {"rang", 0x27E9}, {"loz", 0x25CA},
    {"spades", 0x2660}, {"clubs", 0x2663}, {"hearts", 0x2665}, {"diams", 0x2666},
};

// Holds the names in two maps so that Reference can tell whether a missing semicolon is
// acceptable. The keys are views of string literals, which live as long as the program.
struct EntityTables {
  std::unordered_map<std::string_view, char32_t> with_semicolon;
  std::unordered_map<std::string_view, char32_t> legacy;  // also valid without the semicolon
  EntityTables() {
    // The position gives the code point: "copy" is at index 9, hence 0xA9. Moving or dropping a
    // name in kLatin1 would shift the meaning of those after it.
    for (char32_t i = 0; i < 96; ++i) legacy.emplace(kLatin1[i], 0xA0 + i);
    for (const auto& e : kLegacyExtra) legacy.emplace(e.name, e.cp);
    // Copied before kNamed is added, so names valid without a semicolon are also valid with one,
    // while the kNamed ones stay out of legacy.
    with_semicolon = legacy;
    for (const auto& e : kNamed) with_semicolon.emplace(e.name, e.cp);
  }
};

// A local static is built by the first call, and the language makes that initialisation
// thread-safe. Afterwards the tables are only read.
const EntityTables& Entities() {
  static const EntityTables t;
  return t;
}

// Code points 0x80 to 0x9F in references mean their Windows-1252 characters.
constexpr char32_t kCp1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// ASCII only and independent of the locale. Unlike std::isalnum it is also defined for negative
// char values, which UTF-8 bytes can be.
bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Gives -1 for anything else, which ends the digit loop in Reference.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the reference at s[i] == '&'; returns the bytes consumed, 0 when it is none.
std::size_t Reference(std::string_view s, std::size_t i, std::string& out) {
  // Nothing is appended to out on the paths that return 0, so the caller can still write the '&'
  // itself.
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    std::size_t digits = j;
    char32_t x = 0;
    for (; j < s.size(); ++j) {
      // Both bases share the loop: "&#65;" and "&#x41;" each bring x to 65. The guard on x below
      // also prevents overflow, because 0x10FFFF * 16 + 15 still fits 32 bits.
      int d = hex ? HexDigit(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
      if (d < 0) break;
      // Past the last code point the value only needs to stay out of range.
      if (x <= 0x10FFFF) x = x * (hex ? 16 : 10) + static_cast<char32_t>(d);
    }
    // "&#" or "&#x" with no digit after it is no reference and stays as text.
    if (j == digits) return 0;
    // The semicolon is optional after a number, but when present it is consumed with it.
    if (j < s.size() && s[j] == ';') ++j;
    // "&#150;" is 0x96, so entry 22 of the table turns it into the en dash, 0x2013. Zero,
    // surrogates and values out of range become U+FFFD, which keeps AppendUtf8 within its
    // precondition.
    if (x >= 0x80 && x <= 0x9F) x = kCp1252[x - 0x80];
    else if (x == 0 || (x >= 0xD800 && x <= 0xDFFF) || x > 0x10FFFF) x = 0xFFFD;
    AppendUtf8(out, x);
    return j - i;
  }
  while (j < s.size() && IsAlnum(s[j])) ++j;
  std::string_view name = s.substr(i + 1, j - i - 1);
  if (name.empty()) return 0;
  const auto& t = Entities();
  // The full name with its semicolon is tried first, so "&notin;" becomes U+2209 and is not read
  // as "&not" followed by "in;".
  if (j < s.size() && s[j] == ';') {
    if (auto it = t.with_semicolon.find(name); it != t.with_semicolon.end()) {
      AppendUtf8(out, it->second);
      return j + 1 - i;
    }
  }
  // Names reached here were not matched with a semicolon, so j is already the end of the reference
  // and what follows stays in the text.
  if (auto it = t.legacy.find(name); it != t.legacy.end()) {
    AppendUtf8(out, it->second);
    return j - i;
  }
  // The longest name known without a semicolon that starts the text ("&copy2024").
  for (std::size_t n = std::min<std::size_t>(name.size() - 1, 6); n > 1; --n) {
    // The whole name has failed by now, so the search starts one shorter, and at 6 at most, the
    // length of the longest legacy names; the shortest, such as "lt", have 2. For "&copy2024" it
    // tries "copy20" and "copy2", then finds "copy" and returns 5, leaving "2024".
    if (auto it = t.legacy.find(name.substr(0, n)); it != t.legacy.end()) {
      AppendUtf8(out, it->second);
      return n + 1;
    }
  }
  return 0;
}

// ---------- HTML to text ----------

RE2::Options ByteOptions() {
  // Bytes, not UTF-8: tag patterns must also match around invalid UTF-8.
  RE2::Options o;
  // Every byte counts as one character, so a match never fails on, or splits the handling of,
  // bytes that are not UTF-8. The patterns themselves are plain ASCII.
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// Like the other patterns here, compiled once on first use and then shared; matching a const RE2
// from several threads at once is allowed.
const RE2& BrTag() {
  static const RE2 re(R"((?i)<br\s*/?>)", ByteOptions());
  return re;
}

const RE2& BlockTag() {
  static const RE2 re(
      R"((?i)</?(p|div|h[1-6]|li|ul|ol|blockquote|address|article|section|header|footer|nav|pre|table|tr|td|th|hr)[^>]*>)",
      ByteOptions());
  return re;
}

const RE2& ImgTag() {
  static const RE2 re(R"((?i)<img\b[^>]*>)", ByteOptions());
  return re;
}

const RE2& ClassAttr() {
  static const RE2 re(R"((?i)\bclass\s*=\s*["']([^"']*)["'])", ByteOptions());
  return re;
}

const RE2& EmojiWord() {
  static const RE2 re(R"(\bemoji\b)", ByteOptions());
  return re;
}

// The text in from must not be empty: pos would never advance. That also makes pos == 0 after the
// loop mean that nothing was found, and s is then left untouched.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// Removes tags "<...>" (at least `min_inner` bytes between the brackets) unless `keep` says so.
template <class Keep>
std::string RemoveTags(std::string_view s, std::size_t min_inner, Keep keep) {
  // Works in one pass, copying the text between tags. An opening bracket with no '>' after it is
  // ordinary text, so "a < b" comes through whole.
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) break;
    std::size_t gt = s.find('>', lt + 1);
    // Without a later '>' no tag follows anywhere.
    if (gt == std::string_view::npos) break;
    // Too short to be a tag: only the text up to and including '<' is copied, and the search
    // resumes right behind it. With min_inner 1, "<>" therefore survives.
    if (gt - lt - 1 < min_inner) {
      out.append(s.substr(i, lt + 1 - i));
      i = lt + 1;
      continue;
    }
    out.append(s.substr(i, lt - i));
    std::string_view tag = s.substr(lt, gt + 1 - lt);
    if (keep(tag)) out.append(tag);
    i = gt + 1;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

// Does the work for both public HTML methods. As references are decoded before tags are looked
// for, markup written as "&lt;b&gt;" is handled as a tag as well.
std::string ToText(std::string_view html, int64_t length, bool isLine, bool retain_img) {
  std::string s = detail::UnescapeHtml(html);
  // The folding below knows only blanks and tabs, so no-break spaces, including those just decoded
  // from "&nbsp;", must become blanks first.
  ReplaceAll(s, "\u00A0", " ");
  RE2::GlobalReplace(&s, BrTag(), "\n");
  // Opening and closing tags each give a break: "<p>a</p><p>b</p>" becomes "\na\n\nb\n", which
  // folding and trimming reduce to "a\nb".
  RE2::GlobalReplace(&s, BlockTag(), "\n");
  if (retain_img) {
    // Image tags are marked while the markup is still there; the filter that follows then lets
    // through only tags that begin with "<img" in any case.
    s = Parse.ProcessImgTags(s);
    s = RemoveTags(s, 1, [](std::string_view tag) {
      std::string_view t = TrimSpaceView(tag);
      if (t.size() < 4) return false;
      std::string head(t.substr(0, 4));
      for (char& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      return head == "<img";
    });
  } else {
    s = RemoveTags(s, 0, [](std::string_view) { return false; });
  }
  ReplaceAll(s, "\r\n", "\n");
  std::replace(s.begin(), s.end(), '\r', '\n');

  // Runs of blanks and tabs become one blank, runs of line breaks one line break; then each
  // line is trimmed.
  std::string folded;
  folded.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ' || c == '\t') {
      // Looks back in s rather than in folded, so only the first of a run is written: a blank, a
      // tab and a blank in a row give one blank.
      if (i == 0 || (s[i - 1] != ' ' && s[i - 1] != '\t')) folded.push_back(' ');
    } else if (c == '\n') {
      if (i == 0 || s[i - 1] != '\n') folded.push_back('\n');
    } else {
      folded.push_back(c);
    }
  }
  std::string text;
  text.reserve(folded.size());
  std::size_t start = 0;
  while (true) {
    std::size_t nl = folded.find('\n', start);
    std::string_view line(folded.data() + start,
                          (nl == std::string::npos ? folded.size() : nl) - start);
    // The break goes in front of each line but the first, so no extra one is left at the end. The
    // last line has no '\n' and is added before the loop ends.
    if (start > 0) text.push_back('\n');
    text.append(TrimSpaceView(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  text = std::string(TrimSpaceView(text));
  // Done after the per-line trimming, which needs the breaks to find the lines.
  if (!isLine) std::replace(text.begin(), text.end(), '\n', ' ');

  // Zero or a negative length means no limit.
  if (length <= 0) return text;
  std::string cut;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 0;
    char32_t cp = DecodeRuneAt(text, i, n);
    // Tested before the next character is added, so the dots appear only if something is really
    // cut: "abc" stays "abc" at length 3 and becomes "ab..." at 2. The count is in code points,
    // not bytes, so no character is split.
    if (count == static_cast<std::size_t>(length)) return cut + "...";
    if (cp == kBadRune) AppendUtf8(cut, 0xFFFD);
    else cut.append(text, i, n);
    ++count;
    i += n;
  }
  return text;
}

}  // namespace

namespace detail {

std::string UnescapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(s.substr(i, amp - i));
    std::size_t used = Reference(s, amp, out);
    // An '&' that starts no reference is copied, and counting it as one used byte keeps the loop
    // moving. Decoded output is not read again, so "&amp;lt;" gives "&lt;" and not "<".
    if (used == 0) {
      out.push_back('&');
      used = 1;
    }
    i = amp + used;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

}  // namespace detail

namespace {

// The key as ParamsBefore flattens it: brackets to dots.
std::string FlatFormKey(std::string_view key) {
  // "a[b][c]" becomes "a.b.c" and "tags[]" becomes "tags.". Dots already in the key stay, so "a.b"
  // and "a[b]" flatten alike.
  std::string k;
  k.reserve(key.size());
  for (char c : key) {
    if (c == '[') k.push_back('.');
    else if (c != ']') k.push_back(c);
  }
  return k;
}

}  // namespace

// Reads the same keys as ParamsBefore and must split off list indexes in the same way, or the
// bound would be checked on other lists than those built.
bool ParseClass::Bounded(const FormValues& values) const {
  std::size_t count = 0;
  for (const auto& [key, vals] : values) count += vals.size();
  if (count > kMaxValues) return false;
  // list name -> {indexed keys given, largest index}
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> lists;
  for (const auto& [key, vals] : values) {
    if (vals.empty()) continue;
    std::string k = FlatFormKey(key);
    // The closing dot of a list adds no name. Names are one more than the dots: "a[b][c]" has 2
    // dots and 3 names.
    if (k.ends_with('.')) k.pop_back();
    if (static_cast<std::size_t>(std::count(k.begin(), k.end(), '.')) + 1 > kMaxNames) return false;
    // These keys carry no index; the length of their list is the number of values, which is
    // already bounded above.
    if (key.ends_with("[]")) continue;
    std::size_t digits = k.size();
    while (digits > 0 && k[digits - 1] >= '0' && k[digits - 1] <= '9') --digits;
    // Only digits that follow a dot are an index. "a[12]" flattens to "a.12" and qualifies; "a12"
    // and a bare "12" are plain names.
    if (digits == k.size() || digits == 0 || k[digits - 1] != '.') continue;
    std::string_view idx(k.data() + digits, k.size() - digits);
    std::string_view significant = idx.substr(std::min(idx.find_first_not_of('0'), idx.size()));
    // Leading zeros do not count, so "0007" is 7. Five significant digits mean at least 10000,
    // more than kMaxValues could ever fill, so the form is refused without converting the number.
    if (significant.size() > 4) return false;
    auto i = static_cast<std::size_t>(cast::TextToInt64(idx));
    // A new name starts at {0, 0}. The dot is left out of the name, so "a[0]" and "a[1]" both
    // count towards "a".
    auto& [given, top] = lists[k.substr(0, digits - 1)];
    ++given;
    top = std::max(top, i);
  }
  for (const auto& [name, list] : lists)
    if (list.second >= list.first) return false;
  // Every list passed: "a[0]" and "a[1]" give 2 keys and largest index 1, which is accepted,
  // whereas "a[0]" and "a[5]" give 2 and 5 and are refused.
  return true;
}

Map ParseClass::ParamsBefore(const FormValues& values) const {
  Map flat;
  for (const auto& [key, vals] : values) {
    // Keeps vals.front() valid below.
    if (vals.empty()) continue;
    if (key.size() >= 2 && key.ends_with("[]")) {
      std::string k = key;
      ReplaceAll(k, "[]", ".");
      List all;
      all.reserve(vals.size());
      for (const auto& v : vals) all.emplace_back(v);
      flat[k] = std::move(all);
      continue;
    }
    std::string k = FlatFormKey(key);
    std::size_t digits = k.size();
    while (digits > 0 && k[digits - 1] >= '0' && k[digits - 1] <= '9') --digits;
    if (digits == k.size() || digits == 0 || k[digits - 1] != '.') {
      // A plain key takes its first value only; further values under the same key are ignored.
      flat[k] = vals.front();
      continue;
    }
    std::string_view idx(k.data() + digits, k.size() - digits);
    std::string_view significant = idx.substr(std::min(idx.find_first_not_of('0'), idx.size()));
    // Unlike Bounded, which refuses the whole form, this drops just the one key when its index is
    // too large.
    if (significant.size() > 4) continue;
    int64_t i = cast::TextToInt64(idx);
    if (i < 0 || i > kMaxIndex) continue;
    // The dot stays, so "a.12" becomes "a.", the mark of a list.
    k.resize(digits);
    Value& slot = flat[k];
    if (!slot.is_array()) slot = List();
    List& list = slot.get_array();
    // Keys come in text order, "a[10]" before "a[2]", so the list grows only when the index lies
    // past its end and values are placed by index, not appended. "a[2]" alone gives a list of
    // three.
    if (static_cast<std::size_t>(i) >= list.size()) list.resize(static_cast<std::size_t>(i) + 1);
    list[static_cast<std::size_t>(i)] = vals.front();
  }
  return flat;
}

Map ParseClass::Params(const Map& flat) const {
  Map out;
  std::vector<std::string_view> parts;
  for (const auto& kv : flat) {
    std::string_view k = kv.key();
    // The list mark has done its work; "tags." is stored as "tags".
    if (k.ends_with('.')) k.remove_suffix(1);
    parts.clear();
    for (std::size_t start = 0;;) {
      std::size_t dot = k.find('.', start);
      // The parts are views into the key, valid while flat is unchanged. There is always at least
      // one, even for an empty key, so parts.back() is valid later.
      parts.push_back(k.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (parts.size() > kMaxDepth) continue;
    // Walks down one map per name except the last, creating maps that are missing. It turns null
    // when the path is blocked, and the key is then dropped.
    Map* target = &out;
    for (std::size_t i = 0; i + 1 < parts.size() && target != nullptr; ++i) {
      auto it = target->find(parts[i]);
      if (it == target->end()) target = &(*target)[parts[i]].emplace_object();
      else if (it->value().is_object()) target = &it->value().get_object();
      else target = nullptr;  // a plain value or a list already holds the name: it wins
    }
    // Overwrites a map already there, so a plain value wins in either order: with "a" = 1 and
    // "a.b" = 2 the result is a = 1 whichever comes first.
    if (target != nullptr) (*target)[parts.back()] = kv.value();
  }
  return out;
}

std::string ParseClass::HtmlToText(std::string_view html, int64_t length, bool isLine) const {
  return ToText(html, length, isLine, false);
}

std::string ParseClass::HtmlToTextRetainImg(std::string_view html, int64_t length,
                                            bool isLine) const {
  return ToText(html, length, isLine, true);
}

std::string ParseClass::ProcessImgTags(std::string_view content) const {
  std::string out;
  out.reserve(content.size() + 16);
  re2::StringPiece input(content.data(), content.size());
  re2::StringPiece m;
  std::size_t pos = 0;
  while (pos < content.size() &&
         ImgTag().Match(input, pos, input.size(), RE2::UNANCHORED, &m, 1)) {
    // The match points into content itself, so subtracting the pointers gives its offset.
    std::size_t begin = static_cast<std::size_t>(m.data() - content.data());
    out.append(content.substr(pos, begin - pos));
    std::string_view tag(m.data(), m.size());
    pos = begin + m.size();

    re2::StringPiece attr_in(tag.data(), tag.size());
    re2::StringPiece cls[2];
    if (ClassAttr().Match(attr_in, 0, attr_in.size(), RE2::UNANCHORED, cls, 2)) {
      // The word is looked for in the value of the first class attribute. A tag that has it is
      // copied byte for byte, so running the method again on its own output adds nothing.
      if (RE2::PartialMatch(cls[1], EmojiWord())) {
        out.append(tag);
        continue;
      }
      // Every class attribute gets its own value, trimmed, plus " emoji", in double quotes.
      std::size_t at = 0;
      while (at < tag.size() && ClassAttr().Match(attr_in, at, attr_in.size(), RE2::UNANCHORED, cls, 2)) {
        // cls[0] is the whole attribute and cls[1] its value, so "<img class='big'>" becomes "<img
        // class="big emoji">", with the rest of the tag kept as it was.
        std::size_t b = static_cast<std::size_t>(cls[0].data() - tag.data());
        out.append(tag.substr(at, b - at));
        out += "class=\"";
        out.append(TrimSpaceView(std::string_view(cls[1].data(), cls[1].size())));
        out += " emoji\"";
        at = b + cls[0].size();
      }
      out.append(tag.substr(at));
      continue;
    }
    // The attribute goes before the closing mark, after any blanks in front of it.
    std::size_t close = tag.size() - 1;
    // Steps over the slash of a self-closing tag so that the attribute does not land between '/'
    // and '>'.
    if (close > 0 && tag[close - 1] == '/') --close;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (close > 0 && blank(tag[close - 1])) --close;
    // For "<img src="a" />" the tag is split right after the value, giving "<img src="a"
    // class="emoji" />"; the original blank and closing mark follow the new attribute.
    out.append(tag.substr(0, close));
    out += " class=\"emoji\"";
    out.append(tag.substr(close));
  }
  out.append(content.substr(std::min(pos, content.size())));
  return out;
}

}  // namespace utils
