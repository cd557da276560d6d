#pragma once
// The online upgrade's file work: every chosen part is downloaded, its Ed25519 signature checked,
// and extracted into a staging folder under runtime/; only when all of them succeeded are they
// swapped in by renames (a program archive's every entry, below the program's root). Every archive holds code that will run (here or in managers'
// browsers), so nothing is changed before it is verified.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/archive.h"
#include "utils/error.h"

namespace service {

enum class UpgradePart { kAdmin, kTheme, kSystem };

struct UpgradeStep {
  UpgradePart Part = UpgradePart::kTheme;
  std::string Url;  // the archive; its signature is at the same address with ".sig" added to the path
};

struct UpgradeOptions {
  std::string Key;          // Base64 of the 32-byte Ed25519 public key (.env QUEN_UPGRADE_KEY)
  bool AllowHttp = false;   // plain http as well (.env QUEN_UPGRADE_HTTP; tests)
  std::string Assets;       // the public folder: admin/ and the theme's entries
  std::string Runtime;      // where the staging folder is made
  std::string Executable;   // the running program, replaced by a system step
  // The program's root folder: a program archive's other entries are installed below it.
  std::string Root;
  utils::FileClass Files = utils::FileV2;  // download and extraction limits
  // Runs once every part is swapped in, before the upgrade counts as done; an error puts every
  // part back and is the upgrade's error. Only called when a program was swapped in.
  std::function<utils::Error()> Trial;
};

// What a system step changed, to put back when the new program cannot take over.
struct ProgramSwap {
  bool Done = false;
  std::string Executable;  // the path that now holds the new program
  std::string Kept;        // the old program beside it
  // The archive's other files: where each went, and where the file it replaced is kept (empty
  // when there was none).
  struct File {
    std::string Target;
    std::string Kept;
  };
  std::vector<File> Files;
  std::vector<std::string> Dirs;  // folders the install made, parents first
};

// The upgrade's refusal of a program archive that holds an entry of the site's own data.
inline constexpr const char* kProgramHoldsSiteData =
    "程序包不能包含 config/toml、config/core、public/storage、runtime、.env、install.lock 或 SQLite 数据库: ";

// Checks the 64-byte detached signature of `data` with the Base64 public key.
[[nodiscard]] utils::Error VerifyEd25519(std::string_view key_base64, std::string_view data, std::string_view sig);
// The signature's address: ".sig" appended to the path, before any query or fragment.
std::string SignatureUrl(std::string_view url);

class UpgradeClass {
 public:
  // Runs the steps (at most one per part). Every step is tried even after one failed; then the
  // error is the last failure's and no file has changed. `swap` tells about the program.
  [[nodiscard]] utils::Error Run(const std::vector<UpgradeStep>& steps, const UpgradeOptions& o,
                                 ProgramSwap& swap) const;
  // Puts the old program and every file it replaced back, and removes what it added.
  [[nodiscard]] utils::Error Restore(const ProgramSwap& swap) const;
};
inline const UpgradeClass Upgrade;

}  // namespace service
