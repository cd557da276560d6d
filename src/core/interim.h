#pragma once
// Hashing, encoding and host facts used by the core services until the shared helpers of the
// utility library are available; every function here is replaced by its shared counterpart.
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace core::interim {

// HMAC of `data` with `key`; algorithm "sha256", "sha384" or "sha512". Raw bytes.
std::string Hmac(std::string_view algorithm, std::string_view key, std::string_view data);
std::string Md5Hex(std::string_view data);     // lower-case hex
uint32_t Fnv1(std::string_view data);           // 32-bit FNV-1
std::string Base64(std::string_view data);      // standard, padded
bool Unbase64(std::string_view text, std::string& out);
std::string Base64Url(std::string_view data);   // url alphabet, no padding
bool UnBase64Url(std::string_view text, std::string& out);
// AES-CBC with PKCS#7 padding; key and IV of 16, 24 or 32 bytes.
utils::Error AesEncrypt(std::string_view key, std::string_view iv, std::string_view plain, std::string& out);
utils::Error AesDecrypt(std::string_view key, std::string_view iv, std::string_view cipher, std::string& out);
std::string Uuid();                             // random, 36 characters
std::string RandomDigits(size_t n);             // from the secure random source
std::string MacAddress();                       // first non-loopback interface, "" when none
std::string MachineId();                        // /etc/machine-id, "" when unreadable

}  // namespace core::interim
