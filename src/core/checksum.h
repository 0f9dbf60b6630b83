// Digests of finished files and checks against an expected "algo:hex" checksum.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvel::core {

// An incremental hash of one of the supported algorithms.
class Hash {
 public:
  void Update(const void* data, size_t n);
  // Lower-case hexadecimal digest; the hash is finished afterwards.
  std::string HexDigest();

 private:
  friend Result<Hash> newHash(std::string_view name);
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// md5, sha1/sha-1, sha256/sha-256, sha512/sha-512 (any letter case).
Result<Hash> newHash(std::string_view name);
// The file's digest in lower-case hex; unknown algorithms fail before the file is opened.
Result<std::string> HashFile(const std::string& path, std::string_view algorithm);

struct Verification {
  bool match = false;
  std::string actual;  // lower-case hex digest of the file
};
// Checks the text of an expected checksum before anything is downloaded: "algo:hex" with a
// supported algorithm and a digest of that algorithm's length (surrounding spaces allowed).
Error CheckChecksum(std::string_view checksum);
// Checks the file against "algo:hex"; a mismatch is not an error.
Result<Verification> VerifyFile(const std::string& path, std::string_view checksum);

}  // namespace corvel::core
