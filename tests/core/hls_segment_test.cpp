// Playlist and key requests, segment requests with retries and stalls, AES-128 decryption, and
// running FFmpeg as a child bound to cancellation.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <thread>

#include "base/files.h"
#include "core/hls_download.h"
#include "core/limit.h"
#include "core/stall.h"
#include "core/worker.h"
#include "support/engine_delays.h"
#include "support/http_server.h"
#include "support/tempdir.h"

using namespace corvel;
using namespace corvel::core;
using namespace std::chrono_literals;

namespace {

// Sixteen characters, because AES-128 takes a key of exactly 16 bytes.
const std::string kKey("0123456789abcdef", 16);

// AES-128-CBC with PKCS#7 padding (pad = false: the plaintext must be whole blocks).
std::string encrypt(const std::string& plain, const std::string& key, const std::string& iv, bool pad = true) {
  // The deleter frees the cipher context on return.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(c.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  // Set after the cipher is initialised and before the final step, which is where padding is
  // written or, when switched off, left out.
  EVP_CIPHER_CTX_set_padding(c.get(), pad ? 1 : 0);
  // Padding adds at most one 16-byte block, so 32 spare bytes are enough: 5000 bytes of plaintext
  // become 5008.
  std::string out(plain.size() + 32, '\0');
  int n = 0, m = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptUpdate(c.get(), o, &n, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // Writes behind the n bytes already produced. For 5000 bytes the update gives 4992, and this
  // call adds the last 16, made of 8 data and 8 padding bytes.
  EVP_EncryptFinal_ex(c.get(), o + n, &m);
  // Cuts off the unused spare room, which would otherwise count as ciphertext and change its
  // length.
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// The IV that a segment without an explicit one gets: its sequence number as a 16-byte big-endian
// value. One byte is enough for the small numbers used here, so 5 gives fifteen zero bytes and
// then 0x05.
std::string seqIV(uint8_t last) { return std::string(15, '\0') + static_cast<char>(last); }

// Short back-off so retries run in milliseconds; the stall limit stays long enough for a loaded
// machine except where stalls are the point.
class HlsSegmentTest : public ::testing::Test {
 protected:
  EngineDelays delays_{20ms, 5s};
  HttpServer srv_;
  // Handed to fetchSegment by reference. It is atomic because one test reads it while the request
  // runs on another thread. GoogleTest builds a new fixture for each test, so it starts at 0 every
  // time.
  std::atomic<int64_t> inflight_{0};
};

}  // namespace

TEST_F(HlsSegmentTest, FetchSmallFollowsRedirectsAndCapsTheBody) {
  srv_.AddFile("/cdn/list.m3u8", "#EXTM3U\n");
  srv_.AddRedirect("/list.m3u8", "/cdn/list.m3u8");
  auto r = fetchSmall(Context::Background(), srv_.URL("/list.m3u8"), {{"Cookie", {"s=1"}}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "#EXTM3U\n");
  // The address after the redirect must be reported, because relative addresses in a playlist
  // resolve against where it was finally served: /cdn/ here, not the root.
  EXPECT_EQ(r->finalURL, srv_.URL("/cdn/list.m3u8"));
  EXPECT_EQ(srv_.Requests("/cdn/list.m3u8").at(0).Header("Cookie"), "s=1");

  // A playlist cut off at the cap could lose segments or its end marker: an error instead.
  srv_.AddFile("/big", RandomBytes(maxSmallBody + 1000, 3));
  auto b = fetchSmall(Context::Background(), srv_.URL("/big"), {});
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(IsPermanent(b.error()));
  // The cap is inclusive: a body of exactly maxSmallBody bytes is still returned whole.
  std::string exact = RandomBytes(maxSmallBody, 4);
  srv_.AddFile("/exact", exact);
  auto e = fetchSmall(Context::Background(), srv_.URL("/exact"), {});
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->body, exact);
}

TEST_F(HlsSegmentTest, FetchSmallErrors) {
  struct Case {
    int status;
    std::string message;
    bool permanent;
  };
  // 404 and 403 are permanent, while 503, 429 and 408 describe a passing state of the server and
  // so must not be marked permanent.
  const std::vector<Case> cases = {
      {404, "server returned 404 Not Found", true},
      {403, "server returned 403 Forbidden", true},
      {503, "server returned 503 Service Unavailable", false},
      {429, "server returned 429 Too Many Requests", false},
      {408, "server returned 408 Request Timeout", false},
  };
  for (const auto& c : cases) {
    srv_.AddFile("/p", "x", {.failStatus = c.status});
    auto r = fetchSmall(Context::Background(), srv_.URL("/p"), {});
    ASSERT_FALSE(r.ok()) << c.status;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(IsPermanent(r.error()), c.permanent) << c.status;
  }

  // Nothing listens on a port once its server is gone.
  std::string dead;
  {
    HttpServer gone;
    dead = gone.URL("/p.m3u8");
  }
  auto r = fetchSmall(Context::Background(), dead, {});
  ASSERT_FALSE(r.ok());
  // Only the prefix is compared, leaving the detail after it open.
  EXPECT_TRUE(r.error().message().starts_with("couldn't connect: ")) << r.error().message();
  EXPECT_FALSE(IsPermanent(r.error()));
}

TEST_F(HlsSegmentTest, FetchSegmentRetriesOnlyWhatRetryingCanCure) {
  std::string body = RandomBytes(300000, 9);
  struct Case {
    std::string name;
    FileOptions opts;
    int requests;
    std::string error;  // "" = success
    bool permanent;
  };
  // Five requests is the limit for one segment. Two 503 answers followed by success make three
  // requests, and one drop or stall makes two. Only an error that outlasts the retries gets the
  // "failed after retries" prefix; the 404 is reported without it.
  const std::vector<Case> cases = {
      {"ok", {}, 1, "", false},
      {"404 fails at once", {.failStatus = 404}, 1, "segment: server returned 404 Not Found", true},
      {"503 five times", {.failStatus = 503},
       5, "segment failed after retries: segment: server returned 503 Service Unavailable", false},
      {"503 twice then served", {.failStatus = 503, .failTimes = 2}, 3, "", false},
      {"dropped once", {.dropAfterBytes = 1000, .dropTimes = 1}, 2, "", false},
      {"stalled once", {.stallAfterBytes = 1000, .stallTimes = 1}, 2, "", false},
      {"always stalled", {.stallAfterBytes = 1000},
       5, "segment failed after retries: connection stalled (no data for 1s)", false},
  };
  // Replaces the fixture's 5 seconds, since the row that always stalls waits out the limit five
  // times. The value also appears in that row's expected message, so change both together.
  setStallTimeoutForTest(1s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.AddFile("/seg.ts", body, c.opts);
    // Makes the count below belong to this row alone, as all rows share one path.
    srv_.ClearRequests();
    auto r = fetchSegment(Context::Background(), srv_.URL("/seg.ts"), {}, inflight_);
    EXPECT_EQ(srv_.RequestCount("/seg.ts"), c.requests);
    EXPECT_EQ(inflight_.load(), 0);  // every attempt takes its bytes off again
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // The whole body is compared, so the first 1000 bytes of a dropped or stalled attempt must
      // not be left in front of the retry's data.
      EXPECT_EQ(*r, body);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(IsPermanent(r.error()), c.permanent);
    }
  }
}

TEST_F(HlsSegmentTest, FetchSegmentCountsInFlightBytesAndStopsOnCancel) {
  // The rate limit keeps the 1 MiB body from finishing before the cancel below.
  srv_.AddFile("/slow.ts", RandomBytes(1 << 20, 4), {.rateLimit = 64 << 10});
  Context ctx = Context::Background().WithCancel();
  // A placeholder that the thread overwrites; it is read only after the join, so it needs no lock.
  Result<std::string> r = Error::New("not run");
  std::thread t([&] { r = fetchSegment(ctx, srv_.URL("/slow.ts"), {}, inflight_); });
  // Bytes of the running request show as in flight.
  for (int i = 0; i < 200 && inflight_.load() == 0; i++) std::this_thread::sleep_for(10ms);
  // Not an ASSERT: returning here would destroy a thread that hasn't been joined, which terminates
  // the whole program.
  EXPECT_GT(inflight_.load(), 0);
  ctx.Cancel();
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().message();
  EXPECT_EQ(inflight_.load(), 0);
  // A cancelled request is not retried, unlike a stalled or dropped one.
  EXPECT_EQ(srv_.RequestCount("/slow.ts"), 1);
}

TEST_F(HlsSegmentTest, DecryptSegment) {
  const std::string plain = RandomBytes(5000, 2);
  const std::string explicitIV = "fedcba9876543210";
  struct Case {
    std::string name;
    std::string data;
    std::string iv;  // the key's IV ("" = from the sequence number)
    int64_t seq;
    std::string want;   // clear bytes, when no error
    std::string error;  // permanent error text
  };
  // Encrypted without padding so that the plaintext can end in a chosen bad byte. These 48 bytes
  // end in 0x11, or 17, which is more than a 16-byte block can hold as padding.
  std::string wrongLast = encrypt(std::string(32, 'a') + std::string(15, 'b') + '\x11', kKey, seqIV(1), false);
  // The other end of the range: 32 bytes ending in 0, although valid padding is at least 1 byte
  // long.
  std::string zeroLast = encrypt(std::string(31, 'a') + '\0', kKey, seqIV(1), false);
  // In CBC the IV is mixed into the first block only, and later blocks depend on the ciphertext
  // before them. Decrypting with sequence 6 instead of 5 therefore spoils 16 bytes, leaves the
  // padding valid and reports no error. A plaintext of 32 bytes gains a full padding block, which
  // must be removed again.
  const std::vector<Case> cases = {
      {"IV from sequence 5", encrypt(plain, kKey, seqIV(5)), "", 5, plain, ""},
      {"explicit IV wins over the sequence", encrypt(plain, kKey, explicitIV), explicitIV, 5, plain, ""},
      {"full block of padding", encrypt(std::string(32, 'z'), kKey, seqIV(0)), "", 0, std::string(32, 'z'), ""},
      {"wrong sequence garbles the first block only", encrypt(plain, kKey, seqIV(5)), "", 6, "", ""},
      {"padding byte 17", wrongLast, "", 1, "", "segment decryption failed (bad padding) \xE2\x80\x94 wrong key?"},
      {"padding byte 0", zeroLast, "", 1, "", "segment decryption failed (bad padding) \xE2\x80\x94 wrong key?"},
      {"not whole blocks", std::string(33, 'x'), "", 0, "", "encrypted segment has invalid length 33"},
      {"empty", "", "", 0, "", "encrypted segment has invalid length 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keyCache cache;
    // The cache is keyed by the key's address, so this entry has to match the URI given to hlsKey
    // below.
    cache.m["http://keys/k"] = kKey;  // no request needed
    hlsKey key{"AES-128", "http://keys/k", c.iv};
    auto r = decryptSegment(Context::Background(), c.data, key, c.seq, cache, {});
    // A row with neither an error nor expected bytes is the wrong-sequence one, and it falls
    // through to the last branch.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_TRUE(IsPermanent(r.error()));
    } else if (!c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->size(), plain.size());
      EXPECT_NE(r->substr(0, 16), plain.substr(0, 16));
      EXPECT_EQ(r->substr(16), plain.substr(16));
    }
  }
}

TEST_F(HlsSegmentTest, DecryptFetchesEachKeyOnce) {
  srv_.AddFile("/k1", kKey);
  hlsKey key{"AES-128", srv_.URL("/k1"), ""};
  keyCache cache;
  // Both rounds share one cache but have different sequence numbers, so the key is reused while
  // the derived IV changes.
  for (int seq = 0; seq < 2; seq++) {
    std::string plain = RandomBytes(1000 + seq, seq);
    auto r = decryptSegment(Context::Background(), encrypt(plain, kKey, seqIV(seq)), key, seq, cache,
                            {{"Referer", {"http://page/"}}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, plain);
  }
  ASSERT_EQ(srv_.RequestCount("/k1"), 1);
  EXPECT_EQ(srv_.Requests("/k1")[0].Header("Referer"), "http://page/");
}

TEST_F(HlsSegmentTest, DecryptKeyFailures) {
  struct Case {
    std::string name;
    std::string keyBody;
    FileOptions opts;
    std::string error;
    bool permanent;
  };
  // A key of the wrong length is refused for good, whereas a failed fetch keeps the permanence of
  // its HTTP status: 404 is permanent and 503 is not.
  const std::vector<Case> cases = {
      {"32-byte key", kKey + kKey, {}, "decryption key is 32 bytes, want 16", true},
      {"empty key", "", {}, "decryption key is 0 bytes, want 16", true},
      {"key 404", kKey, {.failStatus = 404}, "fetch decryption key: server returned 404 Not Found", true},
      {"key 503", kKey, {.failStatus = 503}, "fetch decryption key: server returned 503 Service Unavailable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.AddFile("/key", c.keyBody, c.opts);
    keyCache cache;
    hlsKey key{"AES-128", srv_.URL("/key"), ""};
    auto r = decryptSegment(Context::Background(), encrypt("data", kKey, seqIV(0)), key, 0, cache, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(IsPermanent(r.error()), c.permanent);
    EXPECT_TRUE(cache.m.empty());  // nothing wrong is remembered
  }
}

class HlsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    // Copied into a string because the tests call setenv, after which the pointer from getenv may
    // no longer be valid.
    oldPath_ = p ? p : "";
  }
  // PATH belongs to the whole process, so it is put back even when an assertion ends the test
  // early. If it was unset before, it ends up empty.
  void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }

  // An executable shell script in the temporary folder.
  std::string script(const std::string& dir, const std::string& body) {
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/ffmpeg";
    // An Error tests true when something failed, so EXPECT_FALSE means the write succeeded. Mode
    // 0755 is what makes the script runnable.
    EXPECT_FALSE(WriteFileAtomic(path, "#!/bin/sh\n" + body + "\n", 0755));
    return path;
  }

  TempDir tmp_;
  std::string oldPath_;
};

TEST_F(HlsProgramTest, LookupFFmpegSearchesAbsolutePathEntriesOnly) {
  std::string first = tmp_.path() + "/first", second = tmp_.path() + "/second";
  mkdir(first.c_str(), 0755);
  EXPECT_FALSE(WriteFileAtomic(first + "/ffmpeg", "not executable", 0644));
  std::string fake = script(second, "exit 0");

  // Four entries: a relative one, a folder whose ffmpeg lacks the execute bit, an empty one, which
  // shells read as the current folder, and the folder with the real script. The search has to pass
  // over the first three.
  setenv("PATH", (std::string("relative:") + first + "::" + second).c_str(), 1);
  auto found = lookupFFmpegOnPath();
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, fake);

  // With only the non-executable file to find, the lookup must fail rather than return it.
  setenv("PATH", first.c_str(), 1);
  EXPECT_FALSE(lookupFFmpegOnPath().ok());
  setenv("PATH", "", 1);
  EXPECT_FALSE(lookupFFmpegOnPath().ok());
}

TEST_F(HlsProgramTest, RunProgramPassesArgumentsVerbatimAndReportsExitStatus) {
  std::string out = tmp_.path() + "/args.txt";
  // The script prints each argument on a line of its own, so an argument split at its space would
  // show up as an extra line.
  std::string ok = script(tmp_.path() + "/ok", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + out + "\"");
  // No shell may interpret these arguments: the semicolon, the quotes and the $(...) text have to
  // arrive as plain characters.
  EXPECT_FALSE(runProgram(Context::Background(), ok, {"-i", "a b;$(rm -rf x)", "'q'"}));
  EXPECT_EQ(ReadFile(out).value_or(""), "-i\na b;$(rm -rf x)\n'q'\n");

  std::string bad = script(tmp_.path() + "/bad", "exit 3");
  Error e = runProgram(Context::Background(), bad, {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), bad + ": exit status 3");

  // A program that can't be started must also give an error, not pass as a run that succeeded.
  EXPECT_TRUE(runProgram(Context::Background(), tmp_.path() + "/missing", {}));
}

TEST_F(HlsProgramTest, CancellingEndsTheProcess) {
  std::string pidFile = tmp_.path() + "/pid";
  // The exec makes sleep take over the shell's process, so the number written by $$ is that of the
  // sleeping process itself. Without it, sleep would be a separate child that the check at the end
  // doesn't see.
  std::string slow = script(tmp_.path() + "/slow", "echo $$ > \"" + pidFile + "\"; exec sleep 60");
  Context ctx = Context::Background().WithCancel();
  Error result;
  std::thread t([&] { result = runProgram(ctx, slow, {}); });
  std::string pid;
  // Waits up to 5 seconds for the process number, so that the cancel hits a running program and
  // not one still being started.
  for (int i = 0; i < 500 && pid.empty(); i++) {
    std::this_thread::sleep_for(10ms);
    pid = ReadFile(pidFile).value_or("");
  }
  ASSERT_FALSE(pid.empty());
  ctx.Cancel();
  // After the join, result can be read, and runProgram has returned, so the process must already
  // be gone.
  t.join();
  EXPECT_TRUE(result.Is(ErrCanceled)) << result.message();
  // The child is gone (killed and reaped), not left running.
  EXPECT_NE(access(("/proc/" + std::to_string(std::stoi(pid))).c_str(), F_OK), 0);
}
