/*
 * Turns a secret into a self-describing text and later checks a candidate against it. The text is
 * split at '$' into scheme, parameters and hex fields, and both directions go through one
 * derivation routine, so a hash made here verifies here. Checking parses the stored text,
 * recomputes the hash with the stored salt and compares the two. Nothing is shared between calls,
 * and malformed text simply fails to match.
 */
#include "settings/secret.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <charconv>
#include <vector>

#include "base/strings.h"

namespace corvel::settings {
namespace {

// Written now: a keyed hash, cheap enough to check every call's token against in constant time.
constexpr std::string_view kScheme = "hmac-sha256";
constexpr size_t kKeyBytes = 32;
// Written by earlier versions and still accepted: slow on purpose, so wrong tokens cost much.
constexpr std::string_view kOldScheme = "pbkdf2-sha256";
// A stored count above this is not ours (and would stall every check).
constexpr int kMaxIterations = 10'000'000;
constexpr size_t kHashBytes = 32;

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    // High nibble first: byte 0x3c gives '3' and then 'c', the order unhex reads back.
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// On false, out may hold the bytes decoded so far, so callers must not use it.
bool unhex(std::string_view text, std::vector<unsigned char>& out) {
  if (text.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
    // from_chars stops quietly at the first non-hex character: "4g" yields 4 with end one short,
    // which only the end check catches.
    if (ec != std::errc() || end != text.data() + i + 2) return false;
    out.push_back(static_cast<unsigned char>(v));
  }
  return true;
}

struct Parsed {
  bool keyed = false;  // kScheme: salt is the key; else kOldScheme with its iteration count
  int iterations = 0;
  std::vector<unsigned char> salt, hash;
};

// The field count and scheme together pick the format: three parts for the keyed one, four for the
// older one, which adds an iteration count. On false, p may be partly filled.
bool parse(std::string_view text, Parsed& p) {
  auto parts = Split(text, '$');
  if (parts.size() == 3 && parts[0] == kScheme) {
    p.keyed = true;
    return unhex(parts[1], p.salt) && p.salt.size() == kKeyBytes && unhex(parts[2], p.hash) &&
           p.hash.size() == kHashBytes;
  }
  if (parts.size() != 4 || parts[0] != kOldScheme) return false;
  auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), p.iterations);
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || p.iterations < 1 ||
      p.iterations > kMaxIterations)
    return false;
  return unhex(parts[2], p.salt) && !p.salt.empty() && unhex(parts[3], p.hash) && p.hash.size() == kHashBytes;
}

// Reads only the scheme, salt and iteration count from p, never p.hash, so HashSecret can call it
// before a hash exists. out must have room for kHashBytes.
bool derive(std::string_view secret, const Parsed& p, unsigned char* out) {
  if (p.keyed) {
    unsigned int len = 0;
    return HMAC(EVP_sha256(), p.salt.data(), static_cast<int>(p.salt.size()),
                reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), out, &len) && len == kHashBytes;
  }
  return PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), p.salt.data(), static_cast<int>(p.salt.size()),
                           p.iterations, EVP_sha256(), kHashBytes, out) == 1;
}

}  // namespace

Result<std::string> HashSecret(std::string_view secret) {
  Parsed p{.keyed = true, .salt = std::vector<unsigned char>(kKeyBytes), .hash = {}};
  unsigned char hash[kHashBytes];
  if (RAND_bytes(p.salt.data(), static_cast<int>(p.salt.size())) != 1 || !derive(secret, p, hash)) {
    return Errorf("couldn't protect the remote-control secret: the system's random source failed; try again");
  }
  return std::string(kScheme) + "$" + hex(p.salt.data(), p.salt.size()) + "$" + hex(hash, sizeof hash);
}

bool IsSecretHash(std::string_view text) {
  Parsed p;
  // The marker has just two parts, so parse rejects it. Without this test SealSecret would hash it
  // like a plain secret, and the marker's own text would then verify.
  return text == kUnusableSecret || parse(text, p);
}

bool VerifySecret(std::string_view stored, std::string_view secret) {
  Parsed p;
  if (!parse(stored, p)) return false;
  unsigned char hash[kHashBytes];
  if (!derive(secret, p, hash)) return false;
  // parse has already required a stored hash of exactly kHashBytes, so the comparison stays within
  // both buffers.
  return CRYPTO_memcmp(hash, p.hash.data(), kHashBytes) == 0;
}

}  // namespace corvel::settings
