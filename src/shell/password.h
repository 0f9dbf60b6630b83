// The web front end's login password, kept as a salted scrypt hash in its own file (0600) in the
// config folder; the password itself is never stored.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace corvel::shell {

// The file's name in the config folder.
inline constexpr const char* kPasswordFile = "web-password.json";

struct PasswordHash {
  // scrypt's cost parameters, kept with the hash so that stronger ones later still verify old files.
  uint64_t n = 0;
  uint64_t r = 0;
  uint64_t p = 0;
  std::string salt;  // raw bytes
  std::string hash;  // raw bytes

  // A new salted hash of password.
  static Result<PasswordHash> Make(const std::string& password);
  // True when password is the one hashed (compared in constant time).
  bool Matches(const std::string& password) const;
};

// Writes the hash to dir/web-password.json (0600, replaced atomically).
Error SavePassword(const std::string& dir, const PasswordHash& hash);
// Reads dir/web-password.json; an error when it is missing or damaged.
Result<PasswordHash> LoadPassword(const std::string& dir);

}  // namespace corvel::shell
