// One download from a real nginx on loopback, end to end: probe, one worker, SHA-256.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "base/files.h"
#include "core/probe.h"
#include "core/worker.h"
#include "support/http_server.h"
#include "support/nginx.h"

using namespace corvel;
using namespace corvel::core;

namespace {

// Returns the digest in lower-case hex, two digits a byte: 0xAF gives 10 and 15, hence "af".
std::string sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

TEST(Nginx, OneWorkerDownloadsTheWholeFile) {
  NginxServer nginx;
  const int64_t size = 9 * 1024 * 1024 + 12345;  // three chunks, the last one short
  std::string content = RandomBytes(size, 42);
  nginx.AddFile("pkg/data.bin", content);

  auto p = DoProbe(nginx.URL("/pkg/data.bin"), {});
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_TRUE(p->Ranges);
  EXPECT_EQ(p->Size, size);
  EXPECT_EQ(p->Filename, "data.bin");
  EXPECT_FALSE(p->ETag.empty());
  EXPECT_FALSE(p->LastModified.empty());
  EXPECT_FALSE(PageInsteadOfFile(*p, ""));

  TempDir dir;
  std::string target = JoinPath(dir.path(), p->Filename);
  int fd = open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Gives the file its full length before any data arrives, so its size later says nothing about
  // completeness.
  ASSERT_EQ(ftruncate(fd, p->Size), 0);
  Worker w;
  w.File = fd;
  // End is the last byte wanted, not one past it: 9449529 bytes give 9449528.
  w.End = p->Size - 1;
  w.Reserved = -1;
  w.SingleStream = true;
  w.URL = p->FinalURL;
  w.Total = p->Size;
  Error err = w.Run(Context::Background());
  close(fd);
  // The server's own log is added because the client's message may not show why nginx refused.
  ASSERT_FALSE(err) << err.message() << "\n" << nginx.ErrorLog();
  EXPECT_EQ(w.Written.load(), size);
  // Bytes that were never written would read as zeros and change the hash. An unreadable file
  // counts as empty and fails here too.
  EXPECT_EQ(sha256(ReadFile(target).value_or("")), sha256(content));
}

}  // namespace
