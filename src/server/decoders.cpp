// Decoders for what a request carries: query and urlencoded forms, cookies, multipart bodies.
#include <string>

#include "server/decoders.h"

namespace server {

namespace {
// Returns the value of one hex digit, or -1 for another character, which makes PercentDecode keep
// the '%' as plain text.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  // most paths and query values have nothing to decode: copied whole
  size_t i = s.find_first_of(plus_is_space ? std::string_view("%+") : std::string_view("%"));
  if (i == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  out.append(s.data(), i);
  for (; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside s: in "a%4" the '%' is at 1 and 1 + 2 < 3 fails, so the rest is
    // copied as it stands.
    if (c == '%' && i + 2 < s.size()) {
      int h = Hex(s[i + 1]), l = Hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        // The decoded byte skips the plus test below, so "%2B" (2 * 16 + 11 = 43) stays a '+' even
        // when plus_is_space is set.
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

namespace {
// Calls fn with each non-empty item of a `sep`-separated list.
template <class F>
void ForEachItem(std::string_view list, char sep, F fn) {
  size_t pos = 0;
  while (pos < list.size()) {
    auto at = list.find(sep, pos);
    auto item = list.substr(pos, at == std::string_view::npos ? at : at - pos);
    // Moving past the separator before fn is called ends the loop at a trailing one: "a&&b&"
    // yields just "a" and "b".
    pos = at == std::string_view::npos ? list.size() : at + 1;
    if (!item.empty()) fn(item);
  }
}
}  // namespace

Pairs ParseQuery(std::string_view raw) {
  Pairs out;
  // Splitting comes before decoding, so an escaped separator stays data: "a=1%262" gives the name
  // "a" and the value "1&2". An item without '=' becomes a name with an empty value.
  ForEachItem(raw, '&', [&](std::string_view item) {
    auto eq = item.find('=');
    std::string_view k = item.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    out.emplace_back(PercentDecode(k, true), PercentDecode(v, true));
  });
  return out;
}

Pairs ParseCookies(std::string_view header) {
  Pairs out;
  ForEachItem(header, ';', [&](std::string_view raw) {
    auto item = Trim(raw);
    auto eq = item.find('=');
    // An item without '=' or with nothing before it is dropped. Only the first '=' splits, so
    // "a=b=c" gives "a" and "b=c"; values are not percent-decoded.
    if (eq == std::string_view::npos || eq == 0) return;
    auto v = Trim(item.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    out.emplace_back(std::string(Trim(item.substr(0, eq))), std::string(v));
  });
  return out;
}

namespace {
// Value of a parameter such as boundary=... or name="..." in a header value.
std::string Param(std::string_view value, std::string_view name) {
  // What stands before the first ';' is the main value and is skipped. The first parameter whose
  // name matches, ignoring case, wins; an empty result means either that it is absent or that its
  // value is empty.
  size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    auto next = value.find(';', pos + 1);
    auto item = Trim(value.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1));
    pos = next;
    auto eq = item.find('=');
    if (eq == std::string_view::npos || !EqualFold(Trim(item.substr(0, eq)), name)) continue;
    auto v = Trim(item.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      std::string out;
      for (size_t i = 1; i + 1 < v.size(); ++i) {
        // A backslash makes the next character literal. The bound keeps the closing quote from
        // being taken as that character, so a lone backslash right before it is kept.
        if (v[i] == '\\' && i + 2 < v.size()) ++i;
        out.push_back(v[i]);
      }
      return out;
    }
    return std::string(v);
  }
  return {};
}
}  // namespace

utils::Error ParseMultipart(std::string_view body, std::string_view content_type,
                            MultipartForm& out) {
  std::string boundary = Param(content_type, "boundary");
  if (boundary.empty() || boundary.size() > 200) return utils::Error("no multipart boundary");
  const std::string dash = "--" + boundary;
  const std::string delim = "\r\n" + dash;
  // The first delimiter may open the body, so it is looked for without a leading line end. Later
  // ones are found with delim, whose "\r\n" belongs to the delimiter and not to the part's data.
  size_t pos = body.find(dash);
  if (pos == std::string_view::npos) return utils::Error("multipart: NextPart: EOF");
  pos += dash.size();
  // At the top of each turn pos stands just after a delimiter, where either "--" or the rest of
  // its line must follow.
  while (true) {
    if (body.substr(pos, 2) == "--") return {};  // closing delimiter
    // transport padding, then the line end after the delimiter
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return utils::Error("multipart: malformed delimiter");
    pos += 2;
    auto head_end = body.find("\r\n\r\n", pos);
    Headers headers;
    // A part without headers starts with the blank line itself. Without this case the search above
    // would run on to a "\r\n\r\n" in the data or in a later part.
    if (body.substr(pos, 2) == "\r\n") {
      head_end = pos;
    } else if (head_end == std::string_view::npos) {
      return utils::Error("multipart: malformed part header");
    }
    for (size_t lp = pos; lp < head_end;) {
      auto le = body.find("\r\n", lp);
      if (le == std::string_view::npos || le > head_end) le = head_end;
      auto line = body.substr(lp, le - lp);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return utils::Error("multipart: malformed part header");
      headers.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
      lp = le + 2;
    }
    // With headers, head_end marks the last header's line end and the blank line follows it, so
    // four bytes are skipped: 30 gives 34. Without headers only the blank line's two bytes are.
    size_t data_start = head_end + (head_end == pos ? 2 : 4);
    auto end = body.find(delim, data_start);
    if (end == std::string_view::npos) return utils::Error("multipart: unexpected end of body");
    std::string_view data = body.substr(data_start, end - data_start);
    // This has to come before the `continue` below, or a part without a name would be read again
    // forever.
    pos = end + delim.size();

    auto disposition = headers.Get("Content-Disposition");
    std::string name = Param(disposition, "name");
    if (name.empty()) continue;  // parts without a name carry no form field
    std::string filename = Param(disposition, "filename");
    if (disposition.find("filename") != std::string_view::npos) {
      UploadedFile f;
      f.field = std::move(name);
      // only the last path element of a client-side file name is kept
      if (auto slash = filename.find_last_of("/\\"); slash != std::string::npos)
        filename = filename.substr(slash + 1);
      f.filename = std::move(filename);
      f.content_type = std::string(headers.Get("Content-Type"));
      f.data = std::string(data);
      // Moved only now, because the content type above is still read from these headers.
      f.headers = std::move(headers);
      out.files.push_back(std::move(f));
    } else {
      out.values.emplace_back(std::move(name), std::string(data));
    }
  }
}

}  // namespace server
