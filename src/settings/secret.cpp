/*
 * Turns a secret into one line of text holding the scheme, iteration count, salt and PBKDF2 hash,
 * and later checks a candidate against such a line. Because the count and salt travel with the
 * hash, VerifySecret repeats the derivation with the stored values, whatever count new hashes use.
 * The strict parser serves both the form check and the verification, so they agree on what a
 * well-formed hash is.
 */
#include "settings/secret.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <vector>

#include "base/strings.h"

namespace corvel::settings {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
// Applies to new hashes only, so raising it leaves stored ones verifiable.
constexpr int kIterations = 210000;
// A stored count above this is not ours (and would stall every check).
constexpr int kMaxIterations = 10'000'000;
constexpr size_t kSaltBytes = 16, kHashBytes = 32;

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

bool unhex(std::string_view text, std::vector<unsigned char>& out) {
  if (text.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
    // Both characters must be digits: "4g" stops after the 4 and fails instead of giving 4.
    if (ec != std::errc() || end != text.data() + i + 2) return false;
    out.push_back(static_cast<unsigned char>(v));
  }
  return true;
}

struct Parsed {
  int iterations = 0;
  std::vector<unsigned char> salt, hash;
};

bool parse(std::string_view text, Parsed& p) {
  auto parts = Split(text, '$');
  // kUnusableSecret has two parts, so it fails here and verifies against nothing; IsSecretHash has
  // to recognise it by comparison.
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), p.iterations);
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || p.iterations < 1 ||
      p.iterations > kMaxIterations)
    return false;
  // VerifySecret compares exactly kHashBytes bytes, so a hash of another length must not get
  // through.
  return unhex(parts[2], p.salt) && !p.salt.empty() && unhex(parts[3], p.hash) && p.hash.size() == kHashBytes;
}

bool derive(std::string_view secret, const std::vector<unsigned char>& salt, int iterations, unsigned char* out) {
  return PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), salt.data(), static_cast<int>(salt.size()),
                           iterations, EVP_sha256(), kHashBytes, out) == 1;
}

}  // namespace

Result<std::string> HashSecret(std::string_view secret) {
  std::vector<unsigned char> salt(kSaltBytes);
  unsigned char hash[kHashBytes];
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 || !derive(secret, salt, kIterations, hash)) {
    return Errorf("couldn't protect the remote-control secret: the system's random source failed; try again");
  }
  return std::string(kScheme) + "$" + std::to_string(kIterations) + "$" + hex(salt.data(), salt.size()) + "$" +
         hex(hash, sizeof hash);
}

bool IsSecretHash(std::string_view text) {
  Parsed p;
  return text == kUnusableSecret || parse(text, p);
}

bool VerifySecret(std::string_view stored, std::string_view secret) {
  Parsed p;
  if (!parse(stored, p)) return false;
  unsigned char hash[kHashBytes];
  if (!derive(secret, p.salt, p.iterations, hash)) return false;
  return CRYPTO_memcmp(hash, p.hash.data(), kHashBytes) == 0;
}

}  // namespace corvel::settings
