// Secrets kept as HMAC-SHA-256 under a random key of their own, so settings.json never holds them
// in the clear and a token is checked in microseconds (PBKDF2 hashes of earlier versions still
// verify).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvel::settings {

// A stored value that no secret matches (used when hashing was impossible).
inline constexpr const char* kUnusableSecret = "pbkdf2-sha256$unusable";

// "hmac-sha256$<key hex>$<hash hex>" with a fresh random key.
Result<std::string> HashSecret(std::string_view secret);
// Whether text has the form HashSecret writes (a plain secret does not).
bool IsSecretHash(std::string_view text);
// Whether secret hashes to stored (the comparison takes the same time wherever they differ).
bool VerifySecret(std::string_view stored, std::string_view secret);

}  // namespace corvel::settings
