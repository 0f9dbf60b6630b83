// Secrets kept as salted PBKDF2-HMAC-SHA256 hashes, so settings.json never holds them in the clear.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvel::settings {

// A stored value that no secret matches (used when hashing was impossible).
inline constexpr const char* kUnusableSecret = "pbkdf2-sha256$unusable";

// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>" with a fresh random salt.
Result<std::string> HashSecret(std::string_view secret);
// Whether text has the form HashSecret writes (a plain secret does not).
bool IsSecretHash(std::string_view text);
// Whether secret hashes to stored (the comparison takes the same time wherever they differ).
bool VerifySecret(std::string_view stored, std::string_view secret);

}  // namespace corvel::settings
