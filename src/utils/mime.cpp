#include "utils/mime.h"

#include "utils/text.h"

namespace utils {

std::string MimeClass::Type(const Value& suffix) const {
  std::string ext = ToLower(cast::String(suffix));
  std::string_view key(ext);
  if (!key.empty() && key.front() == '.') key.remove_prefix(1);
  return std::string(MimeMap.Find(key));
}

namespace {

// The duplicates ("jar", "war") and "user.ini", which no extension can equal, are kept so that
// the list reads as the one the site's operators know.
constexpr std::array<std::string_view, 80> kBannedTypes{
    "php",    "php3",    "php4", "php5",  "php7",   "phtml",  "phps",   "phar",  "pht",   "asp",
    "aspx",   "ashx",    "asmx", "asax",  "axd",    "cshtml", "vbhtml", "jsp",   "jspx",  "jsw",
    "jsv",    "do",      "action", "jar", "war",    "py",     "pyc",    "pyo",   "pyd",   "pyw",
    "wsgi",   "rb",      "rbw",  "rake",  "rhtml",  "erb",    "pl",     "pm",    "cgi",   "fcgi",
    "plx",    "sh",      "bash", "csh",   "ksh",    "command", "bat",   "cmd",   "com",   "exe",
    "dll",    "so",      "o",    "a",     "lib",    "sys",    "scr",    "pif",   "msi",   "sql",
    "db",     "dbf",     "mdb",  "sqlite", "sqlite3", "bak",  "log",    "ini",   "htaccess", "user.ini",
    "class",  "jar",     "war",  "ear",   "vb",     "vbs",    "vbe",    "ps1",   "psm1",  "hta"};

}  // namespace

bool Banned(std::string_view ext) {
  if (ext.empty() || ext.size() > 16) return false;
  std::string lower = utils::ToLower(ext);
  for (auto b : kBannedTypes)
    if (b == lower) return true;
  return false;
}

}  // namespace utils
