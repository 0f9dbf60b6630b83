// The engine never calls a damaged file done: bytes missing, bytes of two versions, servers
// that send nothing, probes that cannot be stopped, credentials leaking to other hosts, and
// partial data that the same job cannot find again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "base/files.h"
#include "core/checksum.h"
#include "core/download.h"
#include "core/hls_download.h"
#include "core/meta.h"
#include "core/probe.h"
#include "support/engine_delays.h"
#include "support/http_server.h"
#include "support/sha256.h"
#include "support/tempdir.h"

using namespace corvel;
using namespace corvel::core;
using namespace std::chrono_literals;

namespace {

using corvel::testsupport::fileSha256;
using corvel::testsupport::sha256;

constexpr int64_t MiB = 1 << 20;

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// A finished download's side file stays, marked complete, until the queue settles it.
bool markedComplete(const std::string& target) {
  auto m = LoadMeta(MetaPath(target));
  return m && m->has_value() && (*m)->Complete;
}

class IntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override { SetMaxSegments(0); }
  void TearDown() override { SetMaxSegments(0); }

  Job job(const std::string& url, const std::string& name = "") {
    Job j;
    j.ID = "j";
    j.URL = url;
    j.Dir = dir.path();
    j.Filename = name;
    return j;
  }

  TempDir dir;
  HttpServer srv;
  EngineDelays delays{10ms, 300ms};
};

// Bodies cut short never end "done"; after the fault goes, the download completes with the
// right bytes.
TEST_F(IntegrityTest, ABodyCutShortIsNeverDone) {
  const std::string data = RandomBytes(300 * 1024, 3);
  struct Case {
    const char* name;
    FileOptions opts;
  };
  const Case cases[] = {
      {"ranges ignored, length not reached, then close", {.ignoreRanges = true, .dropAfterBytes = 100000}},
      {"ranges ignored, length not reached, then reset",
       {.ignoreRanges = true, .dropAfterBytes = 100000, .dropWithReset = true}},
      {"ranges ignored, stall", {.ignoreRanges = true, .stallAfterBytes = 100000}},
      {"ranges ignored, chunked with a bad chunk size", {.ignoreRanges = true, .chunked = true, .badChunkSize = true}},
      {"ranges ignored, chunked without final chunk", {.ignoreRanges = true, .chunked = true, .noFinalChunk = true}},
      {"ranges ignored, two Content-Length headers", {.ignoreRanges = true, .conflictingLength = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = std::string("/f") + std::to_string(&c - cases) + ".bin";
    srv.AddFile(path, data, c.opts);
    Job j = job(srv.URL(path));
    Error err = Download(Context::Background(), j, nullptr);
    ASSERT_TRUE(err) << "a damaged file was reported done";
    EXPECT_NE(j.Status, "done");
    // The partial data stays findable; once the server behaves, the same job finishes it.
    srv.Update(path, [](FileOptions& o) {
      o.dropAfterBytes = o.stallAfterBytes = -1;
      o.badChunkSize = o.noFinalChunk = o.conflictingLength = false;
    });
    Job again = job(srv.URL(path));
    ASSERT_FALSE(Download(Context::Background(), again, nullptr)) << "second run";
    if (!j.Filename.empty()) {
      EXPECT_EQ(again.Filename, j.Filename) << "the partial file was orphaned";
    }
    EXPECT_EQ(fileSha256(JoinPath(dir.path(), again.Filename)), sha256(data));
  }
}

// A cut body is retried from the last byte written, not from the start.
TEST_F(IntegrityTest, ACutPartialAnswerResumesFromTheLastByteWritten) {
  const std::string data = RandomBytes(2 * MiB, 5);
  srv.AddFile("/r.bin", data, {.dropAfterBytes = 700000, .dropTimes = 2});  // the probe takes one
  Job j = job(srv.URL("/r.bin"));
  SetMaxSegments(1);
  ASSERT_FALSE(Download(Context::Background(), j, nullptr));
  EXPECT_EQ(fileSha256(JoinPath(dir.path(), j.Filename)), sha256(data));
  EXPECT_LE(srv.BodyBytesSent("/r.bin"), static_cast<int64_t>(data.size()) + 1 + 64 * 1024);
}

// Every range request names the probed version, and an answer of another version stops the
// ranges: the download starts over and brings the version the server has now, never a file of
// two versions. Answers re-encoded every time end in the error, with the old bytes gone so that
// the next attempt starts afresh.
TEST_F(IntegrityTest, AnotherVersionIsNeverJoined) {
  const std::string v1 = RandomBytes(3 * MiB, 7), v2 = RandomBytes(3 * MiB, 8);
  struct Case {
    const char* name;
    std::function<void()> change;  // applied once the first range requests are in
    const std::string* result;     // the file the download ends with; null: the error
  };
  const Case cases[] = {
      {"content and ETag change", [&] { srv.SetContent("/v.bin", v2); }, &v2},
      {"only Last-Modified is known and it changes",
       [&] {
         srv.SetETag("/v.bin", "");
         srv.SetContent("/v.bin", v2);
         srv.SetETag("/v.bin", "");
       },
       &v2},
      {"206 answers compressed", [&] { srv.Update("/v.bin", [](FileOptions& o) { o.partialEncoding = "gzip"; }); },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every answer breaks off after a while, so the workers ask again after the change.
    srv.AddFile("/v.bin", v1, {.dropAfterBytes = 200000, .rateLimit = 256 * 1024});
    if (std::string(c.name).starts_with("only")) srv.SetETag("/v.bin", "");
    srv.ClearRequests();
    Job j = job(srv.URL("/v.bin"));
    SetMaxSegments(3);
    std::thread changer([&] {
      srv.WaitForRequests("/v.bin", 3);
      c.change();
      srv.Update("/v.bin", [&](FileOptions& o) {
        o.rateLimit = 0;
        if (c.result) o.dropAfterBytes = -1;
      });
    });
    Error err = Download(Context::Background(), j, nullptr);
    changer.join();
    std::string target = JoinPath(dir.path(), j.Filename);
    if (c.result) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(fileSha256(target), sha256(*c.result));
      EXPECT_TRUE(markedComplete(target));
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Is(errFileChanged)) << err.message();
      EXPECT_EQ(err.message().find("the file changed on the server"), 0u) << err.message();
      EXPECT_FALSE(IsPermanent(err));
      EXPECT_FALSE(exists(target)) << "bytes of the old version were kept";
      EXPECT_FALSE(exists(MetaPath(target)));
    }
    EXPECT_FALSE(exists(JoinPath(dir.path(), "v (1).bin")));
    // The probe, and the new file's first range asked for beside it before the validators
    // are known (its answer is held against them instead), name no version.
    for (const auto& r : srv.Requests("/v.bin")) {
      if (r.Range() == "bytes=0-0" || r.Range() == "bytes=0-" || r.Range().empty()) continue;
      EXPECT_FALSE(r.Header("If-Range").empty()) << r.Range();
    }
    ::unlink(target.c_str());
    ::unlink(MetaPath(target).c_str());
    srv.Remove("/v.bin");
  }
}

// A resumed download whose server has a new version of the same size, while the probe still
// reports the old validators (a stale cache in front of it): the If-Range answers are the whole
// new file, which is never joined to the old bytes. Asked again, the probe keeps naming the old
// version, so the file comes as one stream, whole and new.
TEST_F(IntegrityTest, ResumeAfterTheFileChangedNeverJoinsVersions) {
  const std::string v1 = RandomBytes(2 * MiB, 9), v2 = RandomBytes(2 * MiB, 10);
  srv.AddFile("/p.bin", v1, {.rateLimit = 512 * 1024});
  Job j = job(srv.URL("/p.bin"));
  SetMaxSegments(2);
  Context ctx = Context::Background().WithCancel();
  std::thread stopper([&] {
    srv.WaitForRequests("/p.bin", 3);
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  ASSERT_TRUE(Download(ctx, j, nullptr));
  stopper.join();
  std::string oldTag = "\"stale\"";
  // By value: the server may still answer a request the engine dropped after the test ends.
  srv.Handle("/p.bin", [v1, v2, oldTag](const HttpRequest& r) {
    HttpResponse resp;
    if (r.Range() == "bytes=0-0") {
      resp.status = 206;
      resp.headers = {{"Content-Range", "bytes 0-0/" + std::to_string(v1.size())}, {"ETag", oldTag}};
      resp.body = v1.substr(0, 1);
      return resp;
    }
    if (r.HasHeader("If-Range")) {
      resp.headers = {{"ETag", "\"new\""}};
      resp.body = v2;  // If-Range names the old version: the whole new file
      return resp;
    }
    int64_t s = 0, e = -1;
    std::sscanf(r.Range().c_str(), "bytes=%ld-%ld", &s, &e);
    if (e < s) e = static_cast<int64_t>(v2.size()) - 1;  // "bytes=s-"
    resp.status = 206;
    resp.headers = {{"Content-Range", "bytes " + std::to_string(s) + "-" + std::to_string(e) + "/" +
                                          std::to_string(v2.size())},
                    {"ETag", "\"new\""}};
    resp.body = v2.substr(s, e - s + 1);
    return resp;
  });
  auto saved = LoadMeta(MetaPath(JoinPath(dir.path(), j.Filename))).value();
  ASSERT_TRUE(saved.has_value());
  saved->ETag = oldTag;
  ASSERT_FALSE(SaveMeta(MetaPath(JoinPath(dir.path(), j.Filename)), *saved));
  Job again = job(srv.URL("/p.bin"));
  Error err = Download(Context::Background(), again, nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(again.Filename, j.Filename);
  EXPECT_EQ(fileSha256(JoinPath(dir.path(), again.Filename)), sha256(v2));
}

// A server that answers every range with a valid head and no body is not asked again and again:
// each empty answer is a failed attempt with its back-off, and the attempts run out.
TEST_F(IntegrityTest, EmptyPartialAnswersAreFailedAttempts) {
  srv.AddFile("/e.bin", RandomBytes(MiB, 11), {.emptyPartial = true});
  Job j = job(srv.URL("/e.bin"));
  SetMaxSegments(1);
  Error err = Download(Context::Background(), j, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("exhausted retries"), std::string::npos) << err.message();
  EXPECT_LE(srv.RequestCount("/e.bin"), 1 + 5);
}

// The probe gives up on a body trickling in and on a server that never answers, and honours
// the job's token at once.
TEST_F(IntegrityTest, TheProbeCanBeStopped) {
  srv.Handle("/slow", [](const HttpRequest&) {
    HttpResponse r;
    r.body = std::string(64 * 1024, 'x');
    r.rateLimit = 20;  // bytes per second
    return r;
  });
  srv.AddFile("/silent", "abc", {.headerDelay = 60s});
  {
    auto start = Clock::now();
    auto p = DoProbe(srv.URL("/slow"), {});
    EXPECT_TRUE(p.ok());  // the head was enough
    EXPECT_LT(Clock::now() - start, 10s);
  }
  {
    auto p = DoProbe(srv.URL("/silent"), {});
    ASSERT_FALSE(p.ok());
    EXPECT_NE(p.error().message().find("connection stalled"), std::string::npos) << p.error().message();
  }
  {
    EngineDelays longStall(10ms, 60s);
    Context ctx = Context::Background().WithCancel();
    std::thread stopper([&] {
      srv.WaitForRequests("/silent", 2);
      ctx.Cancel();
    });
    auto start = Clock::now();
    Job j = job(srv.URL("/silent"));
    Error err = Download(ctx, j, nullptr);
    stopper.join();
    EXPECT_TRUE(err.Is(ErrCanceled)) << err.message();
    EXPECT_LT(Clock::now() - start, 10s);
  }
}

// Authorization and Cookie reach only the host of the link the user added: not a host that a
// redirect leads to, for the probe and every range request, and not a stream's segments or
// keys on another host.
TEST_F(IntegrityTest, CredentialsStayOnTheLinksHost) {
  const std::string data = RandomBytes(3 * MiB, 13);
  srv.AddFile("/real.bin", data);
  srv.AddRedirect("/dl", srv.OtherHostURL("/real.bin"));
  Job j = job(srv.URL("/dl"));
  j.Headers = {{"Authorization", {"Bearer secret"}}, {"Cookie", {"sid=1"}}, {"X-Keep", {"yes"}}};
  SetMaxSegments(3);
  ASSERT_FALSE(Download(Context::Background(), j, nullptr));
  EXPECT_EQ(fileSha256(JoinPath(dir.path(), j.Filename)), sha256(data));
  auto reqs = srv.Requests("/real.bin");
  ASSERT_GE(reqs.size(), 4u);
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.Range());
    EXPECT_FALSE(r.HasHeader("Authorization"));
    EXPECT_FALSE(r.HasHeader("Cookie"));
    EXPECT_EQ(r.Header("X-Keep"), "yes");
  }
  for (const auto& r : srv.Requests("/dl")) EXPECT_EQ(r.Header("Authorization"), "Bearer secret");

  // A stream whose playlist is on the link's host, with a key and a segment on another host.
  srv.AddFile("/k.key", "0123456789abcdef");
  srv.AddFile("/s0.ts", std::string(188, 'G'));
  std::atomic<int64_t> inflight{0};
  Header hdr = {{"Authorization", {"Bearer secret"}}, {"Cookie", {"sid=1"}}};
  ASSERT_TRUE(fetchSegment(Context::Background(), srv.OtherHostURL("/s0.ts"), hdr, inflight, srv.URL("/list.m3u8")).ok());
  ASSERT_TRUE(fetchSmall(Context::Background(), srv.OtherHostURL("/k.key"), hdr, srv.URL("/list.m3u8")).ok());
  ASSERT_TRUE(fetchSmall(Context::Background(), srv.URL("/k.key"), hdr, srv.URL("/list.m3u8")).ok());
  for (const std::string path : {"/s0.ts", "/k.key"}) {
    auto all = srv.Requests(path);
    ASSERT_FALSE(all.empty());
    EXPECT_FALSE(all.front().HasHeader("Authorization")) << path;
    EXPECT_FALSE(all.front().HasHeader("Cookie")) << path;
  }
  EXPECT_EQ(srv.Requests("/k.key").back().Header("Authorization"), "Bearer secret");  // same host
}

// Answers held in memory are capped with an error, never cut off silently or grown without end.
TEST_F(IntegrityTest, BodiesHeldInMemoryAreCapped) {
  // The test server builds a 64 MiB answer first, which takes a while under the sanitizers.
  EngineDelays patient(10ms, 30s);
  srv.Handle("/endless.ts", [](const HttpRequest&) {
    HttpResponse r;
    r.body = std::string(maxSegmentBody + 1, 'x');
    r.chunked = true;
    return r;
  });
  srv.AddFile("/big.m3u8", "#EXTM3U\n" + std::string(maxSmallBody, '#'));
  std::atomic<int64_t> inflight{0};
  for (const std::string path : {"/endless.ts"}) {
    auto seg = fetchSegmentOnce(Context::Background(), srv.URL(path), {}, inflight);
    ASSERT_TRUE(seg.err) << path;
    EXPECT_TRUE(seg.permanent);
    EXPECT_NE(seg.err.message().find("more than"), std::string::npos) << seg.err.message();
  }
  auto list = fetchSmall(Context::Background(), srv.URL("/big.m3u8"), {});
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(IsPermanent(list.error()));
  EXPECT_NE(list.error().message().find("larger than 16 MiB"), std::string::npos) << list.error().message();
  EXPECT_EQ(inflight.load(), 0);
}

// Partial data is always found again by the same job: stopped before the first checkpoint,
// after a write error, and when the name was taken by another file at the first start.
TEST_F(IntegrityTest, TheSameJobFindsItsPartialFile) {
  const std::string data = RandomBytes(3 * MiB, 17);
  srv.AddFile("/name.bin", data, {.rateLimit = 512 * 1024});
  ASSERT_FALSE(WriteFileAtomic(JoinPath(dir.path(), "name.bin"), "someone else's file"));
  Job j = job(srv.URL("/name.bin"));
  SetMaxSegments(2);
  Context ctx = Context::Background().WithCancel();
  std::thread stopper([&] {
    srv.WaitForRequests("/name.bin", 3);  // the probe, the first range beside it, the second range
    // The side file is there before any byte lands.
    EXPECT_TRUE(exists(MetaPath(JoinPath(dir.path(), "name (1).bin"))));
    ctx.Cancel();
  });
  ASSERT_TRUE(Download(ctx, j, nullptr));
  stopper.join();
  EXPECT_EQ(j.Filename, "name (1).bin");

  srv.Update("/name.bin", [](FileOptions& o) { o.rateLimit = 0; });
  Job again = job(srv.URL("/name.bin"));  // the same command: no name of its own yet
  ASSERT_FALSE(Download(Context::Background(), again, nullptr));
  EXPECT_EQ(again.Filename, "name (1).bin");
  EXPECT_EQ(fileSha256(JoinPath(dir.path(), "name (1).bin")), sha256(data));
  EXPECT_FALSE(exists(JoinPath(dir.path(), "name (2).bin")));
  EXPECT_EQ(ReadFile(JoinPath(dir.path(), "name.bin")).value_or(""), "someone else's file");

  // Another link's partial file under a numbered name is not taken over.
  srv.AddFile("/other/name.bin", data);
  Job other = job(srv.URL("/other/name.bin"));
  ::unlink(JoinPath(dir.path(), "name (1).bin").c_str());
  ASSERT_FALSE(WriteFileAtomic(JoinPath(dir.path(), "name (1).bin"), std::string(data.size(), '\0')));
  ASSERT_FALSE(SaveMeta(MetaPath(JoinPath(dir.path(), "name (1).bin")),
                        Meta{srv.URL("/name.bin"), {}, static_cast<int64_t>(data.size()), srv.ETag("/name.bin"),
                             srv.LastModified("/name.bin"), {SegMeta{0, 0, static_cast<int64_t>(data.size()) - 1}}}));
  ASSERT_FALSE(Download(Context::Background(), other, nullptr));
  EXPECT_EQ(other.Filename, "name (2).bin");
}

// A server answering the one-byte probe of an empty file with 416 and "bytes */0" gives an
// empty file, done; so does a plain empty answer.
TEST_F(IntegrityTest, EmptyFilesAreDone) {
  srv.AddFile("/empty.txt", "");  // 416 with "bytes */0" to any range
  srv.Handle("/empty200.txt", [](const HttpRequest&) { return HttpResponse{}; });
  for (const std::string path : {"/empty.txt", "/empty200.txt"}) {
    SCOPED_TRACE(path);
    Job j = job(srv.URL(path));
    ASSERT_FALSE(Download(Context::Background(), j, nullptr));
    EXPECT_EQ(j.Status, "done");
    EXPECT_EQ(j.Size, 0);
    EXPECT_EQ(ReadFile(JoinPath(dir.path(), j.Filename)).value_or("x"), "");
    EXPECT_TRUE(markedComplete(JoinPath(dir.path(), j.Filename)));
  }
  auto p = DoProbe(srv.URL("/empty.txt"), {});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Size, 0);
}

// A head too large to take is said to be that, not a connection failure or lack of memory.
TEST_F(IntegrityTest, AHugeHeaderIsSaidToBeOne) {
  srv.Handle("/h", [](const HttpRequest&) {
    HttpResponse r;
    r.headers = {{"X-Huge", std::string(MiB, 'a')}};
    r.body = "x";
    return r;
  });
  auto p = DoProbe(srv.URL("/h"), {});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "the server's answer header was too large");
}

}  // namespace
