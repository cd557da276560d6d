// The settings-file reader (TOML) and the conversions its values go through.
#include <string_view>

#include "utils/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reader = utils::ConfigReader::New();
  if (!reader->ReadConfig(std::string_view(reinterpret_cast<const char*>(data), size)).ok()) return 0;
  for (auto& key : reader->AllKeys()) {
    auto v = reader->Get(key);
    (void)utils::TomlValue(v);
  }
  return 0;
}
