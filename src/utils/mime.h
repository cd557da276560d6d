#pragma once
// MIME types by file extension.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "utils/loose.h"

namespace utils {

// The fixed extension table: lower-case extension without dot -> MIME type. A constant table
// (not a std::map) so that it is usable during the static start-up of any other file.
class MimeTable {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;

  // The MIME type of an exact table key; empty when the key is not in the table.
  constexpr std::string_view Find(std::string_view ext) const {
    for (const auto& e : entries_)
      if (e.first == ext) return e.second;
    return {};
  }
  constexpr bool Has(std::string_view ext) const { return !Find(ext).empty(); }
  constexpr std::size_t size() const { return entries_.size(); }
  constexpr auto begin() const { return entries_.begin(); }
  constexpr auto end() const { return entries_.end(); }

 private:
  static constexpr std::array<Entry, 29> entries_{{
      {"js", "application/javascript"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"css", "text/css"},
      {"html", "text/html"},
      {"txt", "text/plain"},
      {"gif", "image/gif"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"rar", "application/x-rar-compressed"},
      {"gz", "application/x-gzip"},
      {"tar", "application/x-tar"},
      {"7z", "application/x-7z-compressed"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"avi", "video/x-msvideo"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"csv", "text/csv"},
      {"md", "text/markdown"},
  }};
};
inline constexpr MimeTable MimeMap{};

class MimeClass {
 public:
  // ".PNG" and "png" -> "image/png"; an unknown extension gives the empty text.
  std::string Type(const Value& suffix) const;
};
inline constexpr MimeClass Mime{};

// Script and server-side file types, which the site never sends nor stores; compared without
// case, extension without the dot.
bool Banned(std::string_view ext);

}  // namespace utils
