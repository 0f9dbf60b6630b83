/*
 * Computes file digests through OpenSSL's EVP interface and compares them with an expected
 * "algo:hex" text. Both CheckChecksum and newHash look names up in digestNamed, so they accept the
 * same algorithms. HashFile feeds a file through one Hash in chunks, and VerifyFile builds on it.
 */
#include "core/checksum.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/strings.h"

namespace corvel::core {

namespace {

Result<const EVP_MD*> digestNamed(std::string_view name) {
  std::string n = ToLower(name);
  if (n == "md5") return EVP_md5();
  if (n == "sha1" || n == "sha-1") return EVP_sha1();
  if (n == "sha256" || n == "sha-256") return EVP_sha256();
  if (n == "sha512" || n == "sha-512") return EVP_sha512();
  return Errorf("unsupported checksum type %q (use md5, sha1, sha256 or sha512)", name);
}

}  // namespace

Error CheckChecksum(std::string_view checksum) {
  auto colon = checksum.find(':');
  if (colon == std::string_view::npos) return Error::New("checksum must look like sha256:<hex>");
  std::string_view name = checksum.substr(0, colon);
  auto md = digestNamed(name);
  if (!md.ok()) return md.error();
  std::string_view digest = TrimSpace(checksum.substr(colon + 1));
  // Each digest byte takes two hex characters: SHA-256 has 32 bytes, so 64 are wanted.
  size_t want = static_cast<size_t>(EVP_MD_size(*md)) * 2;
  bool hex = digest.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  if (digest.size() != want || !hex)
    return Errorf("a %s digest is %d hexadecimal characters, got %q", ToLower(name), static_cast<int64_t>(want), digest);
  return {};
}

Result<Hash> newHash(std::string_view name) {
  auto md = digestNamed(name);
  if (!md.ok()) return md.error();
  Hash h;
  h.ctx_.reset(EVP_MD_CTX_new());
  // The context is already owned by h here, so a failed start frees it on return.
  if (!h.ctx_ || EVP_DigestInit_ex(h.ctx_.get(), *md, nullptr) != 1) return Error::New("cannot start the hash");
  return h;
}

void Hash::Update(const void* data, size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }

// Call this once, after the last Update: finalizing ends the computation, and the context takes no
// more data without a new init.
std::string Hash::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest, &len);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; i++) {
    // The high four bits come first, then the low four: byte 0xaf becomes "af".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

Result<std::string> HashFile(const std::string& path, std::string_view algorithm) {
  auto h = newHash(algorithm);
  if (!h.ok()) return h.error();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // The 1 MiB buffer lives on the heap, sparing the thread's stack.
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // An interrupted read delivered no bytes, so repeating it neither skips nor hashes anything
      // twice.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return SysError("read", path, e);
    }
    if (n == 0) break;
    h->Update(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return h->HexDigest();
}

Result<Verification> VerifyFile(const std::string& path, std::string_view checksum) {
  auto colon = checksum.find(':');
  if (colon == std::string_view::npos) return Error::New("checksum must look like sha256:<hex>");
  auto actual = HashFile(path, checksum.substr(0, colon));
  if (!actual.ok()) return actual.error();
  Verification v;
  v.actual = std::move(*actual);
  // Letter case and white space around the expected digest do not matter; a digest of another
  // length just gives match = false, while actual is still filled in.
  v.match = EqualFold(v.actual, TrimSpace(checksum.substr(colon + 1)));
  return v;
}

}  // namespace corvel::core
