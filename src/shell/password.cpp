/*
 * Hashes, checks and stores one password with scrypt. Make draws a random salt and derives the
 * hash; SavePassword writes both with their cost parameters, and LoadPassword reads them back for
 * Matches. Matches repeats the derivation with the stored parameters, so changing the default cost
 * affects new hashes only.
 */
#include "shell/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>

#include "base/files.h"
#include "base/json.h"

namespace corvel::shell {
namespace {

// scrypt at 64 MiB of memory: about a fifth of a second per try on a desktop machine.
constexpr uint64_t kN = 1 << 16, kR = 8, kP = 1;
constexpr size_t kSaltBytes = 16, kHashBytes = 32;
// Refuses cost parameters that would take more memory than this (a damaged file).
constexpr uint64_t kMaxMemory = 512ull << 20;

Result<std::string> Scrypt(const std::string& password, const std::string& salt, uint64_t n, uint64_t r,
                           uint64_t p, size_t size) {
  std::string out(size, '\0');
  // scrypt needs about 128 * N * r bytes: the defaults give 128 * 65536 * 8 = 64 MiB. Parameters
  // that go above kMaxMemory make the call fail.
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), n, r, p, kMaxMemory, reinterpret_cast<unsigned char*>(out.data()), size) != 1) {
    return Errorf("couldn't hash the password (scrypt N=%d r=%d p=%d)", n, r, p);
  }
  return out;
}

std::string ToHex(const std::string& raw) {
  // Two digits per byte plus the NUL that OpenSSL writes: a 16-byte salt needs 33 characters and
  // comes back as 32.
  std::string hex(raw.size() * 2 + 1, '\0');
  size_t len = 0;
  OPENSSL_buf2hexstr_ex(hex.data(), hex.size(), &len, reinterpret_cast<const unsigned char*>(raw.data()),
                        raw.size(), '\0');
  hex.resize(len > 0 ? len - 1 : 0);  // len counts the final NUL
  return hex;
}

std::optional<std::string> FromHex(const std::string& hex) {
  std::string raw(hex.size() / 2, '\0');
  size_t len = 0;
  // Empty text, an odd number of digits or a character that is not hex gives nullopt.
  if (hex.empty() || OPENSSL_hexstr2buf_ex(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), &len,
                                           hex.c_str(), '\0') != 1) {
    return std::nullopt;
  }
  raw.resize(len);
  return raw;
}

}  // namespace

Result<PasswordHash> PasswordHash::Make(const std::string& password) {
  PasswordHash h{kN, kR, kP, std::string(kSaltBytes, '\0'), ""};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(h.salt.data()), kSaltBytes) != 1) {
    return Errorf("couldn't make a random salt for the password");
  }
  auto hash = Scrypt(password, h.salt, h.n, h.r, h.p, kHashBytes);
  if (!hash) return hash.error();
  h.hash = std::move(*hash);
  return h;
}

bool PasswordHash::Matches(const std::string& password) const {
  // Comparing zero bytes reports equality, so an empty hash must be refused before it gets that
  // far.
  if (hash.empty()) return false;
  // Derives as many bytes as the stored hash has, which keeps the comparison within both buffers;
  // a scrypt failure counts as no match.
  auto tried = Scrypt(password, salt, n, r, p, hash.size());
  return tried && CRYPTO_memcmp(tried->data(), hash.data(), hash.size()) == 0;
}

Error SavePassword(const std::string& dir, const PasswordHash& h) {
  Json j = {{"algorithm", "scrypt"}, {"N", h.n}, {"r", h.r}, {"p", h.p}, {"salt", ToHex(h.salt)},
            {"hash", ToHex(h.hash)}};
  const std::string path = JoinPath(dir, kPasswordFile);
  // A temporary file left by an earlier crash would keep its old mode: start afresh at 0600.
  ::unlink((path + ".tmp").c_str());
  return WriteFileAtomic(path, DumpIndented(j) + "\n", 0600);
}

Result<PasswordHash> LoadPassword(const std::string& dir) {
  const std::string path = JoinPath(dir, kPasswordFile);
  // Only ENOENT gets the advice to set a password; another failure goes on to ReadFile.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    return Errorf("no password is set for the web front end: set one with corvel --set-password");
  }
  auto text = ReadFile(path);
  if (!text) return Errorf("couldn't read the password file: %w", text.error());
  auto damaged = [&] { return Errorf("the password file %s is damaged: set the password again with corvel --set-password", path); };
  auto j = ParseJson(*text);
  if (!j || !j->is_object() || j->value("algorithm", "") != "scrypt") return damaged();
  PasswordHash h;
  // at throws on a missing key and get on a wrong type; both end as the damaged error.
  try {
    h.n = j->at("N").get<uint64_t>();
    h.r = j->at("r").get<uint64_t>();
    h.p = j->at("p").get<uint64_t>();
    auto salt = FromHex(j->at("salt").get<std::string>());
    auto hash = FromHex(j->at("hash").get<std::string>());
    // Matches compares only as many bytes as are stored, so a one-byte hash would accept about 1
    // password in 256.
    if (!salt || !hash || hash->size() < 16) return damaged();
    h.salt = std::move(*salt);
    h.hash = std::move(*hash);
  } catch (const std::exception&) {
    return damaged();
  }
  return h;
}

}  // namespace corvel::shell
