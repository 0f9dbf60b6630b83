// Whole stream downloads of real streams made with ffmpeg, served on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "base/files.h"
#include "core/download.h"
#include "core/hls_download.h"
#include "core/stall.h"
#include "core/worker.h"
#include "support/engine_delays.h"
#include "support/eventually.h"
#include "support/hls_fixture.h"
#include "support/http_server.h"
#include "support/tempdir.h"

using namespace corvel;
using namespace corvel::core;
using namespace std::chrono_literals;
using corvel::testsupport::Eventually;
namespace fs = std::filesystem;

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The segments of a stream folder joined in order (what a clear download must produce).
std::string joinedSegments(const std::string& folder, const std::string& ext, int n, bool init = false) {
  std::string out = init ? ReadAll(folder + "/init.mp4") : "";
  for (int i = 0; i < n; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "/seg%03d%s", i, ext.c_str());
    out += ReadAll(folder + name);
  }
  return out;
}

// Collects the progress reports of one download.
class Reports {
 public:
  Reports() : t_([this] {
      Progress p;
      for (;;) {
        auto r = q_.PopUntil(Clock::now() + 50ms, p);
        if (r == ProgressQueue::Pop::closed) return;
        if (r == ProgressQueue::Pop::report) {
          std::lock_guard lock(mu_);
          got_.push_back(p);
        }
      }
    }) {}
  ~Reports() { stop(); }
  ProgressQueue* queue() { return &q_; }
  std::vector<Progress> stop() {
    q_.Close();
    if (t_.joinable()) t_.join();
    return got_;
  }

 private:
  ProgressQueue q_{64};
  std::mutex mu_;
  std::vector<Progress> got_;
  std::thread t_;
};

class HlsDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    streams_ = &MakeHlsStreams();
    ASSERT_TRUE(streams_->ok) << streams_->error;
    const char* p = std::getenv("PATH");
    oldPath_ = p ? p : "";
    SetMaxSegments(0);
    lookupFFmpeg = [] { return Result<std::string>(Error::New("no ffmpeg in this test")); };
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    lookupFFmpeg = lookupFFmpegOnPath;
    SetMaxSegments(0);
  }

  Job job(const std::string& filename = "") {
    Job j;
    j.ID = "job-1";
    j.Dir = dir_.path() + "/out";
    j.Filename = filename;
    return j;
  }
  // A fake ffmpeg first on PATH running body.
  void fakeFFmpeg(const std::string& body) {
    std::string bin = dir_.path() + "/fakebin";
    fs::create_directories(bin);
    ASSERT_FALSE(WriteFileAtomic(bin + "/ffmpeg", "#!/bin/sh\n" + body + "\n", 0755));
    setenv("PATH", (bin + ":" + oldPath_).c_str(), 1);
    lookupFFmpeg = lookupFFmpegOnPath;
  }

  const HlsStreams* streams_ = nullptr;
  HttpServer srv_;
  TempDir dir_;
  std::string oldPath_;
  EngineDelays delays_{20ms};
};

}  // namespace

TEST_F(HlsDownloadTest, TransportStreamIsRemuxedIntoMp4) {
  lookupFFmpeg = lookupFFmpegOnPath;  // the real ffmpeg
  ServeFolder(srv_, streams_->clear, "/show/ep1");
  Job j = job();
  Reports reports;
  Error err = downloadHLS(Context::Background(), j, reports.queue(), srv_.URL("/show/ep1/index.m3u8"));
  ASSERT_FALSE(err) << err.message();
  std::string out = j.Dir + "/ep1.mp4";
  EXPECT_EQ(j.Filename, "ep1.mp4");
  EXPECT_EQ(listDir(j.Dir), std::vector<std::string>{"ep1.mp4"});  // no .ts, .parts or .joining left

  MediaInfo info = ProbeMedia(out);
  ASSERT_TRUE(info.ok) << info.error;
  EXPECT_NE(info.format.find("mp4"), std::string::npos) << info.format;
  EXPECT_EQ(info.streams, (std::vector<std::string>{"video", "audio"}));
  EXPECT_NEAR(info.duration, streams_->seconds, 0.5);

  EXPECT_EQ(j.Kind, "hls");
  EXPECT_EQ(j.Status, "done");
  EXPECT_TRUE(j.Resumable);
  EXPECT_EQ(j.PartsTotal, streams_->segments);
  EXPECT_EQ(j.PartsDone, streams_->segments);
  EXPECT_EQ(j.Size, static_cast<int64_t>(fs::file_size(out)));
  EXPECT_EQ(j.Done, j.Size);
  EXPECT_EQ(j.Speed, 0);
  EXPECT_GT(j.FinishedAt, 0);
}

TEST_F(HlsDownloadTest, NamesAndContainers) {
  ServeFolder(srv_, streams_->clear, "/v/ep1");
  ServeFolder(srv_, streams_->fmp4, "/f/ep1");
  struct Case {
    std::string filename, path, want, format;
    std::string content;  // expected bytes
  };
  const std::string ts = joinedSegments(streams_->clear, ".ts", streams_->segments);
  const std::string mp4 = joinedSegments(streams_->fmp4, ".m4s", streams_->segments, true);
  const std::vector<Case> cases = {
      {"", "/v/ep1/index.m3u8", "ep1.ts", "mpegts", ts},
      {"", "/f/ep1/index.m3u8", "ep1.mp4", "mp4", mp4},
      {"clip", "/v/ep1/index.m3u8", "clip.ts", "mpegts", ts},
      {"clip.mkv", "/v/ep1/index.m3u8", "clip.mkv", "mpegts", ts},
      {"", "/v/ep1/index.m3u8", "ep1 (1).ts", "mpegts", ts},  // a fresh start never overwrites
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Job j = job(c.filename);
    Error err = downloadHLS(Context::Background(), j, nullptr, srv_.URL(c.path));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(j.Filename, c.want);
    EXPECT_TRUE(ReadAll(j.Dir + "/" + c.want) == c.content);
    MediaInfo info = ProbeMedia(j.Dir + "/" + c.want);
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_NE(info.format.find(c.format), std::string::npos) << info.format;
    EXPECT_NEAR(info.duration, streams_->seconds, 0.5);
  }
}

TEST_F(HlsDownloadTest, EncryptedStreams) {
  struct Case {
    std::string name, folder;
    bool sameBytesAsClear;
  };
  const std::vector<Case> cases = {
      {"ffmpeg key info, IV in the playlist", streams_->aes, false},
      {"ffmpeg key info with an explicit IV", streams_->aesIV, false},
      {"IV from the sequence number", streams_->aesSeq, true},
  };
  SetMaxSegments(1);  // segments one after the other: the key is fetched once
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string prefix = "/" + fs::path(c.folder).filename().string();
    ServeFolder(srv_, c.folder, prefix);
    Job j = job();
    Error err = downloadHLS(Context::Background(), j, nullptr, srv_.URL(prefix + "/index.m3u8"));
    ASSERT_FALSE(err) << err.message();
    std::string out = j.Dir + "/" + j.Filename;
    MediaInfo info = ProbeMedia(out);
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_EQ(info.format, "mpegts");
    EXPECT_EQ(info.streams, (std::vector<std::string>{"video", "audio"}));
    EXPECT_NEAR(info.duration, streams_->seconds, 0.5);
    if (c.sameBytesAsClear) {
      EXPECT_TRUE(ReadAll(out) == joinedSegments(streams_->clear, ".ts", streams_->segments));
    }
    EXPECT_EQ(srv_.RequestCount(prefix + "/key.bin"), 1);  // one key for every segment
  }
}

TEST_F(HlsDownloadTest, MasterPlaylistDownloadsOnlyTheBestVariant) {
  ServeFolder(srv_, streams_->clear, "/m/low");
  ServeFolder(srv_, streams_->clear, "/m/high");
  srv_.AddFile("/m/master.m3u8",
               "#EXTM3U\n"
               "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=160x120\nlow/index.m3u8\n"
               "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=160x120\nhigh/index.m3u8\n",
               {.contentType = "application/vnd.apple.mpegurl"});
  Job j = job();
  Error err = downloadHLS(Context::Background(), j, nullptr, srv_.URL("/m/master.m3u8"));
  ASSERT_FALSE(err) << err.message();
  for (const auto& r : srv_.Requests()) EXPECT_FALSE(r.path.starts_with("/m/low/")) << r.path;
  EXPECT_EQ(srv_.RequestCount("/m/high/index.m3u8"), 1);
  EXPECT_EQ(srv_.RequestCount("/m/high/seg003.ts"), 1);
  EXPECT_EQ(j.Filename, "m.ts");  // named after the master playlist's address
}

TEST_F(HlsDownloadTest, RefusalsWriteNothing) {
  std::string clear = ReadAll(streams_->clear + "/index.m3u8");
  std::string live = clear.substr(0, clear.find("#EXT-X-ENDLIST"));
  ASSERT_NE(live, clear);
  ServeFolder(srv_, streams_->clear, "/s");
  srv_.AddFile("/s/live.m3u8", live);
  srv_.AddFile("/s/drm.m3u8", "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://x\"\n#EXTINF:1,\nseg000.ts\n#EXT-X-ENDLIST\n");
  srv_.AddFile("/s/page.m3u8", "<html>sign in</html>");
  srv_.AddFile("/s/gone.m3u8", "", {.failStatus = 404});
  struct Case {
    std::string path, message;
    bool permanent;
  };
  const std::vector<Case> cases = {
      {"/s/live.m3u8", "this is a live stream \xE2\x80\x94 only finished videos can be downloaded", true},
      {"/s/drm.m3u8", "stream is DRM-protected (SAMPLE-AES) and can't be saved", true},
      {"/s/page.m3u8", "playlist has no media segments", true},
      {"/s/gone.m3u8", "server returned 404 Not Found", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    srv_.ClearRequests();
    Job j = job();
    j.AutoSort = true;
    Error err = downloadHLS(Context::Background(), j, nullptr, srv_.URL(c.path));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(IsPermanent(err), c.permanent);
    EXPECT_EQ(j.Kind, "hls");
    EXPECT_FALSE(exists(dir_.path() + "/out"));  // no folder, no parts
    EXPECT_EQ(srv_.RequestCount("/s/seg000.ts"), 0);
  }
}

TEST_F(HlsDownloadTest, AutoSortIntoVideoFolder) {
  ServeFolder(srv_, streams_->clear, "/show");
  Job j = job("show");
  j.AutoSort = true;
  Error err = downloadHLS(Context::Background(), j, nullptr, srv_.URL("/show/index.m3u8"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(j.Dir, dir_.path() + "/out/Video");
  EXPECT_FALSE(j.AutoSort);
  EXPECT_TRUE(exists(j.Dir + "/show.ts"));
}

TEST_F(HlsDownloadTest, SegmentFailures) {
  ServeFolder(srv_, streams_->clear, "/a");
  ServeFolder(srv_, streams_->aesSeq, "/k");
  struct Case {
    std::string name, playlist, failing;
    FileOptions fault;
    std::string keyBody;  // replaces /k/key.bin when set
    std::string message;
    bool permanent;
    int failingRequests;
  };
  const std::vector<Case> cases = {
      {"404 segment fails at once", "/a/index.m3u8", "/a/seg002.ts", {.failStatus = 404}, "",
       "segment: server returned 404 Not Found", true, 1},
      {"503 segment is tried five times", "/a/index.m3u8", "/a/seg002.ts", {.failStatus = 503}, "",
       "segment failed after retries: segment: server returned 503 Service Unavailable", false, 5},
      {"32-byte key", "/k/index.m3u8", "/k/key.bin", {}, std::string(32, 'k'),
       "decryption key is 32 bytes, want 16", true, 1},
      {"wrong key", "/k/index.m3u8", "/k/key.bin", {}, "0123456789abcdef",
       "segment decryption failed (bad padding) \xE2\x80\x94 wrong key?", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetMaxSegments(1);  // one worker: the parts before the failing one are done first
    if (!c.keyBody.empty()) srv_.SetContent(c.failing, c.keyBody);
    srv_.Update(c.failing, [&](FileOptions& o) { o = c.fault; });
    srv_.ClearRequests();
    Job j = job();
    Error err = downloadHLS(Context::Background(), j, nullptr, srv_.URL(c.playlist));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(IsPermanent(err), c.permanent);
    EXPECT_EQ(srv_.RequestCount(c.failing), c.failingRequests);
    EXPECT_FALSE(exists(j.Dir + "/" + j.Filename));
    EXPECT_FALSE(exists(j.Dir + "/" + j.Filename + ".joining"));
    fs::remove_all(j.Dir);
    srv_.Update(c.failing, [](FileOptions& o) { o = {}; });
  }
}

// Parts reach the disk beside the next requests; a part that cannot be written still ends the
// download with the write's error, and keeps the parts written before it.
TEST_F(HlsDownloadTest, PartThatCannotBeWrittenFailsTheDownload) {
  ServeFolder(srv_, streams_->clear, "/w");
  SetMaxSegments(1);  // the parts before the failing one are fetched first
  Job j = job("show.ts");
  const std::string parts = j.Dir + "/show.ts.parts";
  fs::create_directories(parts + "/000002.seg.tmp");  // a folder where the part's file must go
  Error err = downloadHLS(Context::Background(), j, nullptr, srv_.URL("/w/index.m3u8"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsPermanent(err));
  EXPECT_NE(err.message().find("000002.seg"), std::string::npos) << err.message();
  EXPECT_FALSE(exists(j.Dir + "/show.ts"));
  EXPECT_FALSE(exists(j.Dir + "/show.ts.joining"));
  EXPECT_TRUE(exists(parts + "/000000.seg"));
  EXPECT_TRUE(exists(parts + "/000001.seg"));
}

// Once nothing is left to hand out, an idle worker fetches the upper half of a segment still in
// flight with a range request, and the owner stops where that half begins. A server that does
// not answer the range request costs the segment one more attempt, fetched whole.
TEST_F(HlsDownloadTest, IdleWorkerTakesTheUpperHalfOfASegmentInFlight) {
  const std::string small = RandomBytes(256 << 10, 21), big = RandomBytes(3 << 20, 22);
  struct Case {
    std::string name;
    bool ignoreRanges;
    int bigRequests;  // the owner's, the helper's, and the owner's whole retry after a failed share
  };
  for (const Case& c : {Case{"shared", false, 2}, Case{"server ignores the range", true, 3}}) {
    SCOPED_TRACE(c.name);
    HttpServer srv;
    srv.AddFile("/v/index.m3u8",
                "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\ns0.ts\n#EXTINF:2,\ns1.ts\n#EXT-X-ENDLIST\n",
                {.contentType = "application/vnd.apple.mpegurl"});
    srv.AddFile("/v/s0.ts", small);
    srv.AddFile("/v/s1.ts", big, {.ignoreRanges = c.ignoreRanges, .rateLimit = 2 << 20});
    SetMaxSegments(2);
    Job j = job("v.ts");
    Error err = downloadHLS(Context::Background(), j, nullptr, srv.URL("/v/index.m3u8"));
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(ReadAll(j.Dir + "/v.ts") == small + big);
    auto reqs = srv.Requests("/v/s1.ts");
    EXPECT_EQ(static_cast<int>(reqs.size()), c.bigRequests);
    EXPECT_TRUE(std::any_of(reqs.begin(), reqs.end(), [&](const auto& r) {
      return r.Range().starts_with("bytes=") && !r.Range().starts_with("bytes=0-") &&
             r.Range().ends_with("-" + std::to_string(big.size() - 1));
    }));
    fs::remove_all(j.Dir);
  }
}

TEST_F(HlsDownloadTest, InterruptedDownloadResumesWithTheMissingPartsOnly) {
  ServeFolder(srv_, streams_->clear, "/r/ep1");
  SetMaxSegments(1);
  // The third segment holds the download until it is cancelled.
  srv_.Update("/r/ep1/seg002.ts", [](FileOptions& o) { o.headerDelay = 30s; });
  Job j = job();
  Context ctx = Context::Background().WithCancel();
  Error first;
  std::thread t([&] { first = downloadHLS(ctx, j, nullptr, srv_.URL("/r/ep1/index.m3u8")); });
  ASSERT_TRUE(srv_.WaitForRequests("/r/ep1/seg002.ts", 1));
  // The parts done in order are joined while later ones download (they reach the disk beside the
  // next request); the parts stay.
  const std::string out = dir_.path() + "/out";
  const std::vector<std::string> firstTwo{"000000.seg", "000001.seg"};
  EXPECT_TRUE(Eventually([&] {
    return listDir(out + "/ep1.ts.parts") == firstTwo &&
           ReadAll(out + "/ep1.ts.joining") == joinedSegments(streams_->clear, ".ts", 2);
  }));
  ctx.Cancel();
  t.join();
  EXPECT_TRUE(first.Is(ErrCanceled)) << first.message();
  EXPECT_EQ(j.Filename, "ep1.ts");
  std::string parts = j.Dir + "/ep1.ts.parts";
  EXPECT_EQ(listDir(parts), (std::vector<std::string>{"000000.seg", "000001.seg"}));
  EXPECT_EQ(listDir(j.Dir), std::vector<std::string>{"ep1.ts.parts"});  // a stopped join is dropped

  // A leftover temporary file of an interrupted write is not a part.
  ASSERT_FALSE(WriteFileAtomic(parts + "/000002.seg.tmp", "partial"));
  srv_.Update("/r/ep1/seg002.ts", [](FileOptions& o) { o.headerDelay = 0ms; o.rateLimit = 40 << 10; });
  srv_.ClearRequests();
  Reports reports;
  Error second = downloadHLS(Context::Background(), j, reports.queue(), srv_.URL("/r/ep1/index.m3u8"));
  ASSERT_FALSE(second) << second.message();
  auto got = reports.stop();
  EXPECT_EQ(j.Filename, "ep1.ts");  // the same name, not a second unique one
  EXPECT_EQ(srv_.RequestCount("/r/ep1/seg000.ts"), 0);
  EXPECT_EQ(srv_.RequestCount("/r/ep1/seg001.ts"), 0);
  EXPECT_EQ(srv_.RequestCount("/r/ep1/seg002.ts"), 1);
  EXPECT_EQ(srv_.RequestCount("/r/ep1/seg003.ts"), 1);
  EXPECT_TRUE(ReadAll(j.Dir + "/ep1.ts") == joinedSegments(streams_->clear, ".ts", streams_->segments));
  EXPECT_EQ(listDir(j.Dir), std::vector<std::string>{"ep1.ts"});

  ASSERT_FALSE(got.empty());
  for (const auto& p : got) {
    EXPECT_GE(p.PartsDone, 2);  // the parts on disk count from the start
    EXPECT_EQ(p.PartsTotal, streams_->segments);
    EXPECT_GE(p.Size, p.Done);  // the estimate is never below what arrived
    EXPECT_EQ(p.Conns, 1);
    ASSERT_TRUE(p.Fields.has_value());
    EXPECT_EQ(p.Fields->Filename, "ep1.ts");
  }
}

TEST_F(HlsDownloadTest, EstimateIsUnknownUntilTheFirstPart) {
  ServeFolder(srv_, streams_->clear, "/e");
  SetMaxSegments(1);
  srv_.UpdateAll([](FileOptions& o) { o.rateLimit = 40 << 10; });
  Job j = job();
  Reports reports;
  Error err = downloadHLS(Context::Background(), j, reports.queue(), srv_.URL("/e/index.m3u8"));
  ASSERT_FALSE(err) << err.message();
  auto got = reports.stop();
  ASSERT_FALSE(got.empty());
  bool sawUnknown = false, sawEstimate = false;
  for (const auto& p : got) {
    if (p.PartsDone < 1) {
      EXPECT_EQ(p.Size, -1);
      sawUnknown = true;
    } else {
      EXPECT_GE(p.Size, p.Done);
      sawEstimate = true;
    }
  }
  EXPECT_TRUE(sawUnknown);
  EXPECT_TRUE(sawEstimate);
}

// The part that completes the set goes into the joined file from memory; when it sits in the
// middle, the later parts waiting on disk follow it in order.
TEST_F(HlsDownloadTest, PartArrivingLastInTheMiddleJoinsInOrder) {
  ServeFolder(srv_, streams_->clear, "/m");
  SetMaxSegments(streams_->segments);
  srv_.Update("/m/seg001.ts", [](FileOptions& o) { o.headerDelay = 300ms; });
  Job j = job("mid.ts");
  Error err;
  std::thread t([&] { err = downloadHLS(Context::Background(), j, nullptr, srv_.URL("/m/index.m3u8")); });
  // Every other part reaches the disk while the second one is held; only the first is joined.
  std::vector<std::string> others;
  for (int i = 0; i < streams_->segments; i++)
    if (i != 1) others.push_back(partName(i));
  EXPECT_TRUE(Eventually([&] {
    return listDir(j.Dir + "/mid.ts.parts") == others &&
           ReadAll(j.Dir + "/mid.ts.joining") == joinedSegments(streams_->clear, ".ts", 1);
  }));
  t.join();
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(ReadAll(j.Dir + "/mid.ts") == joinedSegments(streams_->clear, ".ts", streams_->segments));
  EXPECT_EQ(listDir(j.Dir), std::vector<std::string>{"mid.ts"});
}

TEST_F(HlsDownloadTest, AllPartsOnDiskJoinWithoutSegmentRequests) {
  ServeFolder(srv_, streams_->clear, "/d");
  Job j = job("done.ts");
  std::string parts = j.Dir + "/done.ts.parts";
  fs::create_directories(parts);
  for (int i = 0; i < streams_->segments; i++) {
    char seg[32];
    std::snprintf(seg, sizeof seg, "/seg%03d.ts", i);
    ASSERT_FALSE(WriteFileAtomic(parts + "/" + partName(i), ReadAll(streams_->clear + seg)));
  }
  Error err = downloadHLS(Context::Background(), j, nullptr, srv_.URL("/d/index.m3u8"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(srv_.RequestCount(), 1);  // the playlist only
  EXPECT_TRUE(ReadAll(j.Dir + "/done.ts") == joinedSegments(streams_->clear, ".ts", streams_->segments));
  EXPECT_FALSE(exists(parts));
}

TEST_F(HlsDownloadTest, RemuxOutcomes) {
  ServeFolder(srv_, streams_->clear, "/x/show");
  const std::string ts = joinedSegments(streams_->clear, ".ts", streams_->segments);
  struct Case {
    std::string name;
    std::string script;  // fake ffmpeg; "" = the real one
    std::vector<std::string> before;
    std::string want;
    std::vector<std::string> after;
  };
  // The fake writes junk to its output (the last argument) before failing.
  const std::string failing = "for a in \"$@\"; do out=$a; done; echo junk > \"$out\"; exit 1";
  const std::vector<Case> cases = {
      {"failing ffmpeg keeps the stream", failing, {}, "show.ts", {"show.ts"}},
      {"killed ffmpeg keeps the stream", "kill -9 $$", {}, "show.ts", {"show.ts"}},
      {"taken name gets a unique one", "", {"show.mp4"}, "show (1).mp4", {"show (1).mp4", "show.mp4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() + "/out");
    fs::create_directories(dir_.path() + "/out");
    for (const auto& f : c.before) ASSERT_FALSE(WriteFileAtomic(dir_.path() + "/out/" + f, "mine"));
    if (c.script.empty()) {
      setenv("PATH", oldPath_.c_str(), 1);
      lookupFFmpeg = lookupFFmpegOnPath;
    } else {
      fakeFFmpeg(c.script);
    }
    Job j = job();
    Error err = downloadHLS(Context::Background(), j, nullptr, srv_.URL("/x/show/index.m3u8"));
    ASSERT_FALSE(err) << err.message();  // a failed remux is not a failed download
    EXPECT_EQ(j.Filename, c.want);
    EXPECT_EQ(listDir(j.Dir), c.after);
    EXPECT_EQ(j.Size, static_cast<int64_t>(fs::file_size(j.Dir + "/" + c.want)));
    if (c.want.ends_with(".ts")) {
      EXPECT_TRUE(ReadAll(j.Dir + "/" + c.want) == ts);
    }
    for (const auto& f : c.before) EXPECT_EQ(ReadAll(j.Dir + "/" + f), "mine");
  }
}

TEST_F(HlsDownloadTest, FFmpegSeesPathsThatCannotReadAsOptions) {
  ServeFolder(srv_, streams_->clear, "/y");
  std::string argsFile = dir_.path() + "/args.txt";
  fakeFFmpeg("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + argsFile + "\"; exit 1");
  Job j = job("-vf.ts");
  j.Dir = "rel-out";  // relative to the working folder
  std::string cwd = fs::current_path().string();
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  Error err = downloadHLS(Context::Background(), j, nullptr, srv_.URL("/y/index.m3u8"));
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadAll(argsFile),
            "-y\n-loglevel\nerror\n-i\n./rel-out/-vf.ts\n-c\ncopy\n-movflags\n+faststart\n./rel-out/-vf.mp4\n");
}

TEST_F(HlsDownloadTest, DriverHandsPlaylistsToTheStreamDownloader) {
  ServeFolder(srv_, streams_->clear, "/drv/ep1");
  // Recognised by its content type even where the address does not say so.
  srv_.AddFile("/drv/ep1/watch", ReadAll(streams_->clear + "/index.m3u8"), {.contentType = "application/x-mpegURL"});
  for (const std::string path : {"/drv/ep1/index.m3u8", "/drv/ep1/watch"}) {
    SCOPED_TRACE(path);
    Job j = job();
    j.URL = srv_.URL(path);
    Error err = Download(Context::Background(), j, nullptr);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(j.Kind, "hls");
    EXPECT_EQ(j.Status, "done");
    EXPECT_EQ(j.PartsTotal, streams_->segments);
    EXPECT_TRUE(ReadAll(j.Dir + "/" + j.Filename) == joinedSegments(streams_->clear, ".ts", streams_->segments));
  }
}

TEST_F(HlsDownloadTest, TheJobsOwnLimitAndConnectionsPaceTheSegments) {
  ServeFolder(srv_, streams_->clear, "/own/ep1");
  int64_t bytes = 0;
  for (const auto& e : fs::directory_iterator(streams_->clear))
    if (e.path().extension() == ".ts") bytes += static_cast<int64_t>(e.file_size());
  Job j = job();
  j.ID = "hls-own-limit";
  j.SpeedLimit = std::max<int64_t>(bytes / 2, 16 << 10);  // about two seconds
  j.Connections = 2;
  const auto start = Clock::now();
  Error err = downloadHLS(Context::Background(), j, nullptr, srv_.URL("/own/ep1/index.m3u8"));
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  ForgetJobControl(j.ID);
  ASSERT_FALSE(err) << err.message();
  EXPECT_LT(static_cast<double>(bytes) / took, 1.15 * static_cast<double>(j.SpeedLimit)) << "over its own limit";
  std::set<uint64_t> conns;
  for (const auto& r : srv_.Requests())
    if (r.path.ends_with(".ts")) conns.insert(r.connectionId);
  EXPECT_LE(conns.size(), 2u) << "more connections than the job's own count";
}
