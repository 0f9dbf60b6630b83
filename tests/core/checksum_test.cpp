/*
 * Exercises file digests and the "type:digest" strings they are compared with. A digest that
 * differs is an ordinary result with match set to false, while a malformed string, an unknown type
 * or an unreadable file is an error. CheckChecksum judges the string alone, without a file, and is
 * stricter: it also demands the exact number of hexadecimal digits.
 */
#include "core/checksum.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"

using namespace corvel;
using namespace corvel::core;

namespace {
const char* abcSHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
}

TEST(Checksum, HashFileKnownDigests) {
  TempDir dir;
  std::string empty = dir.Write("empty", "");
  std::string abc = dir.Write("abc", "abc");
  struct Case { std::string path, algo, want; };
  // Type names are accepted in either case and with or without the dash.
  const std::vector<Case> cases = {
      {empty, "md5", "d41d8cd98f00b204e9800998ecf8427e"},
      {empty, "SHA-1", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {empty, "sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {empty, "sha-512",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {abc, "SHA-256", abcSHA256},
      {abc, "sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  for (const auto& c : cases) {
    auto got = HashFile(c.path, c.algo);
    ASSERT_TRUE(got.ok()) << c.algo << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.algo;
  }
}

TEST(Checksum, LargeFileInOnePass) {
  TempDir dir;
  // The odd size, 3145745 bytes, is no multiple of an even buffer size, so reading in such blocks
  // ends with a short one that must be hashed too.
  std::string data(3 * (1 << 20) + 17, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 31 + 7);
  std::string path = dir.Write("big", data);
  auto h = newHash("sha256");
  ASSERT_TRUE(h.ok());
  // The reference digest takes the whole buffer in one update; HashFile must reach the same value
  // from disk.
  h->Update(data.data(), data.size());
  EXPECT_EQ(*HashFile(path, "sha256"), h->HexDigest());
}

TEST(Checksum, VerifyFile) {
  TempDir dir;
  std::string abc = dir.Write("abc", "abc");
  std::string upper = abcSHA256;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  struct Case { std::string checksum; bool match; };
  // Case and white space around the digest do not matter. An empty digest is a mismatch here, not
  // an error.
  const std::vector<Case> cases = {
      {std::string("sha256:") + abcSHA256, true},
      {"sha256:" + upper, true},
      {std::string("SHA-256: ") + abcSHA256 + " \n", true},
      {"md5:00000000000000000000000000000000", false},
      {"sha256:", false},
  };
  for (const auto& c : cases) {
    auto v = VerifyFile(abc, c.checksum);
    ASSERT_TRUE(v.ok()) << c.checksum << ": " << v.error().message();
    EXPECT_EQ(v->match, c.match) << c.checksum;
    // The computed digest is filled in on a mismatch too, so callers can show it.
    EXPECT_FALSE(v->actual.empty());
  }
  auto mismatch = VerifyFile(abc, "sha256:00");
  ASSERT_TRUE(mismatch.ok());
  EXPECT_EQ(mismatch->actual, abcSHA256);
}

TEST(Checksum, Errors) {
  TempDir dir;
  std::string abc = dir.Write("abc", "abc");
  std::string missing = dir.path() + "/missing";
  struct Case { std::string path, checksum, want; };
  // The order of checks shows in the cases with a missing file: form first, then type, and only
  // then is the file opened. The type is not trimmed, so "sha256 " is unknown. A directory opens
  // but fails on the first read.
  const std::vector<Case> cases = {
      {missing, "deadbeef", "checksum must look like sha256:<hex>"},
      {abc, "sha256 :abc", "unsupported checksum type \"sha256 \" (use md5, sha1, sha256 or sha512)"},
      {missing, "crc32:abc", "unsupported checksum type \"crc32\" (use md5, sha1, sha256 or sha512)"},
      {missing, "md5:abc", "open " + missing + ": no such file or directory"},
      {dir.path(), "md5:abc", "read " + dir.path() + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto v = VerifyFile(c.path, c.checksum);
    ASSERT_FALSE(v.ok()) << c.checksum;
    EXPECT_EQ(v.error().message(), c.want);
  }
}

TEST(Checksum, CheckChecksumBeforeDownloading) {
  struct Case { std::string checksum, want; };
  // An empty want means the string is accepted. A 64-digit digest is refused under sha1, which
  // needs 40, and 127 letters plus "g" has the right length of 128 but one character that is not
  // hexadecimal.
  const std::vector<Case> cases = {
      {std::string("sha256:") + abcSHA256, ""},
      {std::string("SHA-256: ") + abcSHA256 + " ", ""},
      {"md5:D41D8CD98F00B204E9800998ECF8427E", ""},
      {"sha256:not-hex", "a sha256 digest is 64 hexadecimal characters, got \"not-hex\""},
      {"sha256:", "a sha256 digest is 64 hexadecimal characters, got \"\""},
      {"sha1:" + std::string(abcSHA256), "a sha1 digest is 40 hexadecimal characters, got \"" + std::string(abcSHA256) + "\""},
      {"sha512:" + std::string(127, 'a') + "g", "a sha512 digest is 128 hexadecimal characters, got \"" + std::string(127, 'a') + "g\""},
      {"deadbeef", "checksum must look like sha256:<hex>"},
      {"crc32:abc", "unsupported checksum type \"crc32\" (use md5, sha1, sha256 or sha512)"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckChecksum(c.checksum).message(), c.want) << c.checksum;
}
