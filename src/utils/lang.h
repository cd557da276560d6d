#pragma once
// Message texts: one JSON file per language ("config/i18n/zh-cn.json"), read on every lookup so
// an edited file takes effect at once; and the choice of language from Accept-Language.
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "utils/error.h"
#include "utils/loose.h"

namespace utils {

// printf-style formatting of loose values in the Go manner: %v %s %d %f %g %e %q %x %X %t %c %%
// with flags, width and precision. A value of the wrong kind is written as "%!d(string=abc)",
// a missing one as "%!d(MISSING)", extra ones as "%!(EXTRA string=x)".
std::string Sprintf(std::string_view format, const List& args);

struct Language {
  std::string Language;
  double Quality = 1;
};

struct AcceptLanguageResult {
  std::string Best;
  std::vector<utils::Language> Languages;
  utils::Error Error;
};

class LangClass {
 public:
  static constexpr const char* kDefaultLang = "zh-cn";

  std::string Directory;
  std::string Lang;
  std::string Mode;

  // A fresh record holding the defaults ("config/i18n/", "zh-cn", "json").
  LangClass New() const;
  // Completes `rec` in place (empty fields take the defaults) and returns it.
  LangClass& New(LangClass& rec) const;

  // The text of a message: the key looked up whole, then as a dotted path; a key without text
  // is itself formatted with the arguments. Nothing when the message file cannot be read.
  utils::Value Value(const utils::Value& key, const List& args = {}) const;
  // The same message as text (what cast::String makes of Value's result), without copying any
  // value on the way: every reply asks for one. False, and `out` empty, when the message file
  // cannot be read.
  bool Text(std::string_view key, const List& args, std::string& out) const;

  AcceptLanguageResult AcceptLanguage(const utils::Value& value) const;

  // The language code used in a file name: the lower-cased code when it is a plain one
  // (letters, digits, "_" and "-", at most 32), else the default language. Keeps a code taken
  // from a request from naming any other file.
  static std::string SafeCode(std::string_view code);
  // The message file of this record.
  std::string FilePath() const;
};

inline const LangClass Lang{};

}  // namespace utils
