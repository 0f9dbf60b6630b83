#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/files.h"
#include "core/checksum.h"
#include "core/download.h"
#include "core/meta.h"
#include "support/engine_delays.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/nginx.h"
#include "support/sha256.h"
#include "support/tempdir.h"

using namespace corvel;
using namespace corvel::core;
using namespace std::chrono_literals;

namespace {

using corvel::testsupport::fileSha256;
using corvel::testsupport::sha256;

constexpr int64_t MiB = 1 << 20;

struct ByteRange {
  int64_t start = 0, end = 0;
  bool open = false;  // "bytes=a-": to the end of the file (end is -1)
};

// "bytes=a-b" or "bytes=a-" of a request; nothing when absent or of another form.
std::optional<ByteRange> requestedRange(const HttpRequest& r) {
  std::string h = r.Range();
  ByteRange out;
  int used = 0;
  if (std::sscanf(h.c_str(), "bytes=%ld-%ld", &out.start, &out.end) == 2) return out;
  if (std::sscanf(h.c_str(), "bytes=%ld-%n", &out.start, &used) == 1 && used == static_cast<int>(h.size()))
    return ByteRange{out.start, -1, true};
  return std::nullopt;
}

// Bytes asked for by requests with an end. The request for a new file's first range names
// none; it is dropped whenever the download resumes.
int64_t closedBytes(const std::vector<ByteRange>& reqs) {
  int64_t asked = 0;
  for (const auto& r : reqs)
    if (!r.open) asked += r.end - r.start + 1;
  return asked;
}

// The ranges of all range requests for path except the one-byte probes.
std::vector<ByteRange> rangeRequests(const HttpServer& srv, const std::string& path) {
  std::vector<ByteRange> out;
  for (const auto& r : srv.Requests(path))
    if (auto rg = requestedRange(r); rg && !(rg->start == 0 && rg->end == 0)) out.push_back(*rg);
  return out;
}

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// A finished download's side file stays, marked complete, until the queue settles it.
bool markedComplete(const std::string& target) {
  auto m = LoadMeta(MetaPath(target));
  return m && m->has_value() && (*m)->Complete;
}

// A handler that serves data with ranges like a plain file server; slow(range) may pace an
// answer (bytes per second) and status(range) may replace it with another status.
HttpHandler rangedFile(std::string data, std::function<int64_t(const ByteRange&)> slow = nullptr,
                       std::function<int(const ByteRange&)> status = nullptr) {
  auto shared = std::make_shared<const std::string>(std::move(data));
  return [shared, slow, status](const HttpRequest& r) {
    const std::string& d = *shared;
    HttpResponse resp;
    resp.headers = {{"Content-Type", "application/octet-stream"}, {"ETag", "\"v1\""}};
    auto rg = requestedRange(r);
    if (!rg) {
      resp.body = d;
      return resp;
    }
    if (status && status(*rg) != 0) {
      resp.status = status(*rg);
      resp.body = "no";
      return resp;
    }
    int64_t end = static_cast<int64_t>(d.size()) - 1;
    if (!rg->open) end = std::min(rg->end, end);
    resp.status = 206;
    resp.headers.push_back({"Content-Range", "bytes " + std::to_string(rg->start) + "-" + std::to_string(end) + "/" +
                                                 std::to_string(d.size())});
    resp.body = d.substr(static_cast<size_t>(rg->start), static_cast<size_t>(end - rg->start + 1));
    if (slow) resp.rateLimit = slow(*rg);
    return resp;
  };
}

// Wraps a handler so that the probe's answer waits for the request for a new file's first range
// (sent beside it), and a little longer. On a busy machine the probe could otherwise come back
// before that request was sent (it is not sent then) or before its answer's head could arrive
// within the probe's time (the patience it gets), and the first range would be asked twice.
HttpHandler probeAfterEarlyRequest(HttpHandler inner) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool earlySeen = false;
  };
  auto gate = std::make_shared<Gate>();
  return [gate, inner = std::move(inner)](const HttpRequest& q) {
    if (q.Range() == "bytes=0-") {
      std::lock_guard lk(gate->mu);
      gate->earlySeen = true;
      gate->cv.notify_all();
    } else if (q.Range() == "bytes=0-0") {
      std::unique_lock lk(gate->mu);
      if (gate->cv.wait_for(lk, 5s, [&] { return gate->earlySeen; })) {
        lk.unlock();
        std::this_thread::sleep_for(150ms);
      }
    }
    return inner(q);
  };
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { SetMaxSegments(0); }
  void TearDown() override { SetMaxSegments(0); }
  EngineDelays delays{20ms};

  Job newJob(const std::string& path) {
    Job j;
    j.ID = "j1";
    j.URL = srv.URL(path);
    j.Dir = dir.path();
    j.Size = -1;
    j.Status = "downloading";
    return j;
  }

  // Runs Download with a progress queue drained as reports arrive; each report also goes to
  // onReport, which may cancel.
  Error run(const Context& ctx, Job& job, std::vector<Progress>* reports = nullptr,
            std::function<void(const Progress&)> onReport = nullptr) {
    ProgressQueue q;
    Error result;
    std::thread engine([&] {
      result = Download(ctx, job, &q);
      q.Close();
    });
    Progress p;
    while (q.PopUntil(Clock::now() + 60s, p) == ProgressQueue::Pop::report) {
      if (onReport) onReport(p);
      if (reports) reports->push_back(p);
    }
    engine.join();
    return result;
  }
  Error run(Job& job) { return run(Context::Background(), job); }

  TempDir dir;
  HttpServer srv;
};

}  // namespace

TEST(Plan, RangeCountFollowsSizeSettingAndRangeSupport) {
  struct Case {
    int64_t size;
    bool ranges;
    int setting;
    int want;
  };
  std::vector<Case> cases = {
      {100 * MiB, true, 8, 8},       {100 * MiB, true, 0, 8},   {100 * MiB, true, -3, 8},
      {100 * MiB, true, 16, 16},     {7 * MiB / 2, true, 8, 3}, {500 * 1024, true, 8, 1},
      {100 * MiB, false, 8, 1},      {-1, true, 8, 1},          {0, true, 8, 1},
      {100 * MiB, true, 1, 1},       {MiB, true, 8, 1},         {2 * MiB - 1, true, 8, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rangesToPlan(c.size, c.ranges, c.setting), c.want) << c.size << " " << c.ranges << " " << c.setting;
}

TEST(Plan, EqualRangesLastTakesRemainderUnknownSizeIsOpenEnded) {
  auto eight = planInitialSegments(100 * MiB, 8);
  ASSERT_EQ(eight.size(), 8u);
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(eight[i].Start, 13107200LL * i);
    EXPECT_EQ(eight[i].Cur, eight[i].Start);
    EXPECT_EQ(eight[i].End, 13107200LL * (i + 1) - 1);
  }
  auto odd = planInitialSegments(10, 3);
  EXPECT_EQ(odd, (std::vector<SegMeta>{{0, 0, 2}, {3, 3, 5}, {6, 6, 9}}));
  EXPECT_EQ(planInitialSegments(5000, 1), (std::vector<SegMeta>{{0, 0, 4999}}));
  EXPECT_EQ(planInitialSegments(-1, 8), (std::vector<SegMeta>{{0, 0, 4611686018427387903LL}}));
  EXPECT_EQ(planInitialSegments(0, 8), (std::vector<SegMeta>{{0, 0, 4611686018427387903LL}}));
}

TEST(Speed, AverageOfLastFiveQuarterSecondSamples) {
  speedRing ring;
  // 1000 bytes per tick = 4000 B/s per sample; the average climbs over five ticks then holds.
  std::vector<int64_t> want = {800, 1600, 2400, 3200, 4000, 4000};
  for (int64_t w : want) EXPECT_EQ(ring.add(1000), w);
  // Five idle ticks push every sample out.
  for (int i = 0; i < 5; i++) ring.add(0);
  EXPECT_EQ(ring.add(0), 0);
}

TEST(Steal, TakesUpperHalfOfLargestUnwrittenRangeOnlyAboveThreshold) {
  // cur: next byte to write; reserved: end of the chunk in flight.
  auto make = [](int id, int64_t cur, int64_t end, int64_t reserved = -2) {
    auto w = std::make_unique<Worker>();
    w->ID = id;
    w->Cur.store(cur);
    w->Reserved.store(reserved == -2 ? cur - 1 : reserved);
    w->End.store(end);
    return w;
  };
  WorkerList ws;
  ws.push_back(make(0, 100, 99 + 10 * MiB));    // 10 MiB left
  ws.push_back(make(1, 1, 30 * MiB));           // the caller: never its own range
  ws.push_back(make(2, 1000, 999 + 10 * MiB));  // tie with 0: the earlier one wins
  ws.push_back(make(3, 5001, 5000 + MiB));

  StolenRange r = steal(ws, 1);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.start, 99 + 5 * MiB + 1);
  EXPECT_EQ(r.end, 99 + 10 * MiB);
  EXPECT_EQ(ws[0]->End.load(), 99 + 5 * MiB);  // victim keeps the lower half

  // A chunk in flight does not protect its unwritten bytes: 5 MiB left, 4 MiB of them asked for.
  WorkerList inFlight;
  inFlight.push_back(make(0, 0, 5 * MiB - 1, 4 * MiB - 1));
  inFlight.push_back(make(1, 1, 0));
  r = steal(inFlight, 1);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.start, 5 * MiB / 2);
  EXPECT_EQ(inFlight[0]->End.load(), 5 * MiB / 2 - 1);

  // With every speed known, the victim is the range due to finish last, and it is split so
  // that both workers are due to finish together.
  WorkerList speeds;
  speeds.push_back(make(0, 0, 8 * MiB - 1));  // 8 MiB at 4 MiB/s: 2 s
  speeds.push_back(make(1, 0, 4 * MiB - 1));  // 4 MiB at 1 MiB/s: 4 s
  speeds.push_back(make(2, 1, 0));            // the thief, 3 MiB/s
  speeds[0]->Speed.store(4 * MiB);
  speeds[1]->Speed.store(MiB);
  speeds[2]->Speed.store(3 * MiB);
  for (auto& w : speeds) w->SpeedTicks.store(5);  // a full ring of samples each
  r = steal(speeds, 2);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.start, MiB);  // the slow worker keeps a quarter
  EXPECT_EQ(r.end, 4 * MiB - 1);
  EXPECT_EQ(speeds[1]->End.load(), MiB - 1);
  EXPECT_EQ(speeds[0]->End.load(), 8 * MiB - 1);
  // The thief's first byte comes one request later; the victim reads on meanwhile. With 1 s of
  // latency it keeps (4 MiB + 1 s at the thief's 3 MiB/s) / 4; with 5 s of latency it finishes
  // its 4 s alone first, and nothing is taken.
  speeds[1]->End.store(4 * MiB - 1);
  speeds[2]->Latency.store(1'000'000'000);
  r = steal(speeds, 2);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.start, 7 * MiB / 4);
  speeds[1]->End.store(4 * MiB - 1);
  speeds[2]->Latency.store(5'000'000'000);
  EXPECT_FALSE(steal(speeds, 2).found);
  EXPECT_EQ(speeds[1]->End.load(), 4 * MiB - 1);
  speeds[2]->Latency.store(0);
  // While a speed is not known yet, the largest range is halved.
  speeds[0]->SpeedTicks.store(2);
  speeds[1]->SpeedTicks.store(2);
  r = steal(speeds, 2);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.start, 4 * MiB);

  // Below 2 MiB unwritten anywhere else: nothing.
  WorkerList small;
  small.push_back(make(0, 1, 2 * MiB - 1));
  small.push_back(make(1, 1, 0));
  EXPECT_FALSE(steal(small, 1).found);
  small[0]->End.store(2 * MiB);  // exactly 2 MiB left: taken
  EXPECT_TRUE(steal(small, 1).found);
  WorkerList alone;
  alone.push_back(make(0, 1, 50 * MiB));
  EXPECT_FALSE(steal(alone, 0).found);
}

TEST(Steal, DecidedByTimeDownToAFloorAndAFarSlowerRestIsRaced) {
  constexpr int64_t KiB = 1024;
  enum Want { nothing, split, race };
  struct Case {
    const char* name;
    int64_t left, speed;  // the victim's rest and speed (bytes per second)
    int ticks;            // the victim's samples (5: a full ring)
    bool raced;           // already raced by another worker
    Want want;
    int64_t keepMost;     // split: the victim keeps at most this much
  };
  // The thief: 2 MiB/s, its last answer came 100 ms after its request.
  const Case cases[] = {
      {"1 MiB at 100 KiB/s (10 s), below the old 2 MiB threshold", MiB, 100 * KiB, 5, false, split, 64 * KiB},
      {"300 KiB at 100 KiB/s (3 s): the piece is still above the floor", 300 * KiB, 100 * KiB, 5, false, split, 32 * KiB},
      {"300 KiB at 1 MiB/s (0.3 s): not clearly longer than a new request", 300 * KiB, MiB, 5, false, nothing, 0},
      {"200 KiB at 100 KiB/s (2 s), the end of a lossy download: split small", 200 * KiB, 100 * KiB, 5, false, split, 32 * KiB},
      {"60 KiB at 5 KiB/s (12 s): too small to split, far slower", 60 * KiB, 5 * KiB, 5, false, race, 0},
      {"2 MiB bringing nothing for a full ring of samples", 2 * MiB, 0, 5, false, race, 0},
      {"the same rest, raced already", 2 * MiB, 0, 5, true, nothing, 0},
      {"200 KiB at 300 KiB/s: slower, but done before a racer gains", 200 * KiB, 300 * KiB, 5, false, nothing, 0},
      {"1 MiB whose speed is not known yet: below 2 MiB, left alone", MiB, 100 * KiB, 3, false, nothing, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t from = 10 * MiB;  // the victim's next byte
    WorkerList ws;
    for (int id = 0; id < 2; id++) ws.push_back(std::make_unique<Worker>());
    Worker& victim = *ws[0];
    Worker& thief = *ws[1];
    victim.ID = 0;
    victim.Cur.store(from);
    victim.End.store(from + c.left - 1);
    victim.Speed.store(c.speed);
    victim.SpeedTicks.store(c.ticks);
    victim.Raced.store(c.raced);
    thief.ID = 1;
    thief.Cur.store(1);
    thief.End.store(0);
    thief.Speed.store(2 * MiB);
    thief.SpeedTicks.store(5);
    thief.Latency.store(100'000'000);

    StolenRange r = steal(ws, 1);
    EXPECT_EQ(r.found, c.want != nothing);
    EXPECT_EQ(r.race != nullptr, c.want == race);
    if (c.want == split) {
      // The piece is the thief's range at once, and the victim's ends right below it.
      EXPECT_GT(r.start, from);
      EXPECT_LE(r.start - from, c.keepMost);
      EXPECT_EQ(r.end, from + c.left - 1);
      EXPECT_EQ(victim.End.load(), r.start - 1);
      EXPECT_EQ(thief.Cur.load(), r.start);
      EXPECT_EQ(thief.End.load(), r.end);
    } else {
      // A race changes no range until its first bytes arrive.
      EXPECT_EQ(victim.End.load(), from + c.left - 1);
      EXPECT_GT(thief.Cur.load(), thief.End.load());
    }
    if (c.want == race) {
      EXPECT_EQ(r.race, &victim);
      EXPECT_EQ(r.start, from);
      EXPECT_EQ(r.end, from + c.left - 1);
      EXPECT_TRUE(victim.Raced.load());
      EXPECT_FALSE(steal(ws, 1).found);  // one racer at a time
    }
  }
}

TEST(Steal, ConcurrentThievesNeverShareBytes) {
  // Many idle thieves split one big range at once, and each other's pieces: the ranges the
  // workers hold afterwards must tile the original range exactly.
  constexpr int thieves = 16;
  WorkerList ws;
  auto victim = std::make_unique<Worker>();
  victim->ID = 0;
  victim->Reserved.store(-1);
  victim->End.store(1024 * MiB - 1);
  ws.push_back(std::move(victim));
  for (int i = 1; i <= thieves; i++) {
    auto w = std::make_unique<Worker>();
    w->ID = i;
    w->End.store(-1);
    w->Reserved.store(0);
    ws.push_back(std::move(w));
  }
  std::vector<std::thread> ts;
  for (int i = 1; i <= thieves; i++)
    ts.emplace_back([&, i] {
      StolenRange r = steal(ws, i);  // the thief's range becomes the piece (which others may split)
      EXPECT_TRUE(r.found);
      EXPECT_EQ(ws[i]->Cur.load(), r.start);
    });
  for (auto& t : ts) t.join();
  std::vector<ByteRange> all;
  for (const auto& w : ws)
    if (w->Cur.load() <= w->End.load()) all.push_back({w->Cur.load(), w->End.load()});
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.start < b.start; });
  EXPECT_EQ(all.size(), ws.size());
  int64_t next = 0;
  for (const auto& r : all) {
    EXPECT_EQ(r.start, next);
    next = r.end + 1;
  }
  EXPECT_EQ(next, 1024 * MiB);
}

TEST_F(DownloadTest, SplitsIntoPlannedRangesAndWritesTheExactFile) {
  struct Case {
    int64_t size;
    int ranges;
  };
  for (Case c : {Case{100 * MiB, 8}, Case{7 * MiB / 2, 3}, Case{500 * 1024, 1}}) {
    SCOPED_TRACE(c.size);
    std::string data = RandomBytes(static_cast<size_t>(c.size), 3);
    srv.AddFile("/f.bin", data);
    srv.ClearRequests();
    Job job = newJob("/f.bin");
    ASSERT_FALSE(run(job)) << "download failed";
    EXPECT_EQ(job.Status, "done");
    EXPECT_EQ(job.Size, c.size);
    EXPECT_EQ(job.Done, c.size);
    EXPECT_TRUE(job.Resumable);
    EXPECT_EQ(job.Conns, 0);
    EXPECT_TRUE(job.Segs.empty());
    EXPECT_GT(job.FinishedAt, 0);
    EXPECT_EQ(job.ResolvedURL, srv.URL("/f.bin"));
    std::string target = JoinPath(dir.path(), job.Filename);
    EXPECT_EQ(fileSha256(target), sha256(data));
    EXPECT_TRUE(markedComplete(target));

    // Every planned range was requested from its first byte, and nothing outside the file.
    // (A take-over may cut a chunk in flight, so the requests can overlap.)
    auto plan = planInitialSegments(c.size, c.ranges);
    auto reqs = rangeRequests(srv, "/f.bin");
    for (const auto& seg : plan)
      EXPECT_TRUE(std::any_of(reqs.begin(), reqs.end(), [&](auto& r) { return r.start == seg.Start; })) << seg.Start;
    for (const auto& r : reqs) EXPECT_LT(r.end, c.size);
    std::filesystem::remove(target);
  }
}

// A new file's first range is asked for beside the probe. Its answer is taken only when the
// first worker's own request could have brought it; otherwise that worker asks for itself.
TEST_F(DownloadTest, FirstRangeIsAskedForBesideTheProbe) {
  const std::string data = RandomBytes(3 * MiB, 21);
  struct Case {
    const char* name;
    std::function<void(HttpResponse&)> early;  // changes the answer to the open first range
    bool taken;
  };
  const Case cases[] = {
      {"a partial answer of the probed version", nullptr, true},
      {"another version", [](HttpResponse& r) { r.headers[1] = {"ETag", "\"v0\""}; }, false},
      {"the whole file",
       [&](HttpResponse& r) {
         r.status = 200;
         r.headers.pop_back();
         r.body = data;
       },
       false},
      {"a failure",
       [](HttpResponse& r) {
         r.status = 503;
         r.headers.pop_back();
         r.body = "busy";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.Handle("/e.bin", probeAfterEarlyRequest([&, file = rangedFile(data)](const HttpRequest& q) {
      HttpResponse r = file(q);
      if (q.Range() == "bytes=0-" && c.early) c.early(r);
      return r;
    }));
    srv.ClearRequests();
    SetMaxSegments(3);
    Job job = newJob("/e.bin");
    ASSERT_FALSE(run(job));
    std::string target = JoinPath(dir.path(), job.Filename);
    EXPECT_EQ(fileSha256(target), sha256(data));
    auto reqs = rangeRequests(srv, "/e.bin");
    EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(), [](auto& r) { return r.open; }), 1);
    // The early request alone, or the first worker's own one too.
    EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(), [](auto& r) { return r.start == 0; }), c.taken ? 1 : 2);
    std::filesystem::remove(target);
  }
}

// A server that serves one connection at a time turns the probe away while the early request
// holds its connection: the probe is asked again without it, also when the refusal comes first.
TEST_F(DownloadTest, TheOtherRangesConnectionsAreMadeWhileTheProbeIsAnswered) {
  struct Case {
    int64_t size;
    int ranges;
  };
  for (Case c : {Case{8 * MiB, 4}, Case{500 * 1024, 1}}) {
    SCOPED_TRACE(c.size);
    const std::string data = RandomBytes(static_cast<size_t>(c.size), 23);
    const std::string path = "/o.bin";
    HttpServer own;  // its connections are this case's alone
    // The probe is answered once the server has the connections of all ranges (the probe's and
    // the first range's among them), or after 3 s.
    std::atomic<int> atProbeAnswer{0};
    own.Handle(path, [&, file = rangedFile(data)](const HttpRequest& q) {
      if (q.Range() == "bytes=0-0" && atProbeAnswer.load() == 0) {
        testsupport::Eventually([&] { return own.ConnectionCount() >= 5; }, 3s);
        atProbeAnswer = own.ConnectionCount();
      }
      return file(q);
    });
    SetMaxSegments(4);
    Job job = newJob(path);
    job.URL = own.URL(path);
    ASSERT_FALSE(run(job));
    EXPECT_EQ(fileSha256(JoinPath(dir.path(), job.Filename)), sha256(data));
    EXPECT_GE(atProbeAnswer.load(), 5);
    // Each range's first request went on a connection made before the probe was answered; a
    // file of one range asks nothing on them.
    std::set<int64_t> planned, seen;
    for (const auto& seg : planInitialSegments(c.size, c.ranges)) planned.insert(seg.Start);
    for (const auto& r : own.Requests(path)) {
      auto rg = requestedRange(r);
      if (!rg || (rg->start == 0 && rg->end == 0) || !planned.count(rg->start) || !seen.insert(rg->start).second)
        continue;
      EXPECT_LE(static_cast<int>(r.connectionId), atProbeAnswer.load()) << r.Range();
    }
    EXPECT_EQ(seen, planned);
    std::filesystem::remove(JoinPath(dir.path(), job.Filename));
  }
}

TEST_F(DownloadTest, SmallFilesOfOneHostTakeOneRequestOnConnectionsKeptFromTheLastJob) {
  const std::string a = RandomBytes(256 * 1024, 24), b = RandomBytes(256 * 1024, 25);
  srv.Handle("/a.bin", rangedFile(a));
  srv.Handle("/b.bin", rangedFile(b));
  SetMaxSegments(4);
  Job first = newJob("/a.bin");
  ASSERT_FALSE(run(first));
  int connections = 0, opened = 0;
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    srv.ClearRequests();
    Job next = newJob("/b.bin");
    ASSERT_FALSE(run(next));
    EXPECT_EQ(fileSha256(JoinPath(dir.path(), next.Filename)), sha256(b));
    std::filesystem::remove(JoinPath(dir.path(), next.Filename));
    // The one range alone, its answer's head as the probe, on connections the jobs before kept
    // (after a file of one range, none are made beside it for other ranges).
    EXPECT_EQ(srv.RequestCount("/b.bin"), 1);
    if (round > 0) opened += srv.ConnectionCount() - connections;
    connections = srv.ConnectionCount();
  }
  // Without reuse every job opens at least one; a busy machine may let one kept connection go
  // back to the pool just after the next job asked for one.
  EXPECT_LE(opened, 1);
}

// After a file of one range from the site, the next new file's first answer is its probe when it
// tells all a small file needs; any other answer falls back to the probe and the ranges it plans.
TEST_F(DownloadTest, ASmallFilesFirstAnswerServesAsItsProbeOrFallsBack) {
  const std::string small = RandomBytes(300 * 1024, 26), large = RandomBytes(3 * MiB, 27);
  struct Case {
    const char* name;
    std::function<void(HttpServer&)> serve;  // serves /n.bin
    const std::string& data;                 // the file that must come, or an error when empty
    bool oneRequest;
  };
  auto asPage = [](HttpHandler inner) {
    return [inner](const HttpRequest& q) {
      HttpResponse r = inner(q);
      r.headers[0] = {"Content-Type", "text/html"};
      return r;
    };
  };
  const std::string none;
  const Case cases[] = {
      {"a partial answer", [&](HttpServer& s) { s.Handle("/n.bin", rangedFile(small)); }, small, true},
      {"the whole file from a server without ranges",
       [&](HttpServer& s) {
         s.Handle("/n.bin", [&](const HttpRequest&) {
           HttpResponse r;
           r.headers = {{"Content-Type", "application/octet-stream"}, {"ETag", "\"v1\""}};
           r.body = small;
           return r;
         });
       },
       small, true},
      {"a large file", [&](HttpServer& s) { s.Handle("/n.bin", rangedFile(large)); }, large, false},
      {"a redirect", [&](HttpServer& s) {
         s.Handle("/m.bin", rangedFile(small));
         s.AddRedirect("/n.bin", "/m.bin");
       }, small, false},
      {"a web page", [&](HttpServer& s) { s.Handle("/n.bin", asPage(rangedFile("<html>gone</html>"))); }, none, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer own;
    own.Handle("/first.bin", rangedFile(small));
    c.serve(own);
    SetMaxSegments(4);
    Job first = newJob("/first.bin");
    first.URL = own.URL("/first.bin");
    ASSERT_FALSE(run(first));
    own.ClearRequests();
    Job job = newJob("/n.bin");
    job.URL = own.URL("/n.bin");
    Error err = run(job);
    int requests = static_cast<int>(own.Requests("/n.bin").size());
    if (c.data.empty()) {
      EXPECT_NE(err.message().find("web page"), std::string::npos) << err.message();
      EXPECT_FALSE(exists(JoinPath(dir.path(), "n.bin")));
    } else {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(fileSha256(JoinPath(dir.path(), job.Filename)), sha256(c.data));
      std::filesystem::remove(JoinPath(dir.path(), job.Filename));
    }
    if (c.oneRequest) {
      EXPECT_EQ(requests, 1);
    } else {
      EXPECT_GE(requests, 2) << "the probe is asked when the first answer does not tell it";
    }
    std::filesystem::remove(JoinPath(dir.path(), first.Filename));
  }
}

TEST_F(DownloadTest, ProbeTurnedAwayBesideTheEarlyRequestIsAskedAgain) {
  const std::string data = RandomBytes(MiB, 22);
  std::mutex mu;
  std::condition_variable cv;
  bool early = false, turnedAway = false;
  srv.Handle("/one.bin", [&, file = rangedFile(data)](const HttpRequest& q) {
    std::unique_lock lk(mu);
    if (q.Range() == "bytes=0-") {
      early = true;
      cv.notify_all();
      // The refusal reaches the client before this answer's head.
      lk.unlock();
      std::this_thread::sleep_for(200ms);
    } else if (q.Range() == "bytes=0-0" && !turnedAway) {
      cv.wait_for(lk, 5s, [&] { return early; });
      turnedAway = true;
      HttpResponse busy;
      busy.status = 503;
      busy.body = "one connection at a time";
      return busy;
    }
    return file(q);
  });
  Job job = newJob("/one.bin");
  ASSERT_FALSE(run(job));
  EXPECT_TRUE(turnedAway);
  EXPECT_EQ(fileSha256(JoinPath(dir.path(), job.Filename)), sha256(data));
  auto reqs = srv.Requests("/one.bin");
  // The probe twice; a small file that came whole in one answer is not asked about again.
  EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(), [](auto& r) { return r.Range() == "bytes=0-0"; }), 2);
}

TEST_F(DownloadTest, EarlyFinishersTakeOverTheSlowRangeInsideItsChunkInFlight) {
  std::string data = RandomBytes(24 * MiB, 5);
  // The first range's answers are slow, every other answer is fast.
  srv.Handle("/s.bin", rangedFile(data, [](const ByteRange& r) { return r.start == 0 ? int64_t(2 * MiB) : 0; }));
  SetMaxSegments(4);
  Job job = newJob("/s.bin");
  ASSERT_FALSE(run(job));
  EXPECT_EQ(fileSha256(JoinPath(dir.path(), job.Filename)), sha256(data));

  // Every byte was asked for, and some request starts inside the slow worker's first chunk
  // (bytes 0 to 4 MiB - 1, asked for at once): the others took over part of it while it ran.
  auto reqs = rangeRequests(srv, "/s.bin");
  std::sort(reqs.begin(), reqs.end(), [](auto& a, auto& b) { return a.start < b.start; });
  int64_t covered = 0;
  for (const auto& r : reqs) {
    EXPECT_LE(r.start, covered) << "bytes never asked for";
    covered = std::max(covered, r.open ? 24 * MiB : r.end + 1);
  }
  EXPECT_EQ(covered, 24 * MiB);
  EXPECT_TRUE(std::any_of(reqs.begin(), reqs.end(), [](auto& r) { return r.start > 0 && r.start < 4 * MiB; }));
}

// A slow tail, with the driver's own workers: the data of a 4 MiB file in four ranges of
// 1 MiB, served at 512 KiB/s per answer, except that the first range's answer stalls after
// 800 KiB (a connection waiting out lost packets). The workers are built as the driver builds
// them, so that what each wrote can be counted.
class SlowTailTest : public DownloadTest {
 protected:
  static constexpr int64_t size = 4 * MiB;
  void SetUp() override {
    DownloadTest::SetUp();
    serve(racerRate);
    target = JoinPath(dir.path(), "t.bin");
    job = newJob("/t.bin");
    job.ID = "slow-tail";
    job.Filename = "t.bin";
    job.Size = size;
    probe.FinalURL = job.URL;
    probe.Size = size;
    probe.Ranges = true;
    probe.ETag = "\"v1\"";
    auto fd = openTarget(target, size);
    ASSERT_TRUE(fd);
    closer = *fd;
    for (const auto& seg : planInitialSegments(size, 4)) {
      auto w = std::make_unique<Worker>();
      w->ID = static_cast<int>(workers.size());
      w->Start = seg.Start;
      w->Cur.store(seg.Cur);
      w->End.store(seg.End);
      w->Reserved.store(seg.Cur - 1);
      w->File = *fd;
      w->Path = target;
      w->FileMu = std::make_shared<std::mutex>();
      w->Total = size;
      w->URL = job.URL;
      w->Site = job.URL;
      w->ETag = probe.ETag;
      w->Control = ControlOf(job);
      workers.push_back(std::move(w));
    }
  }
  void TearDown() override {
    if (closer >= 0) ::close(closer);
    ForgetJobControl(job.ID);
    DownloadTest::TearDown();
  }
  // The file as above; answers that start inside the first range after its start (a take-over
  // or a race) are paced at `rest` bytes per second.
  void serve(int64_t rest) {
    auto inner = rangedFile(data, [rest](const ByteRange& r) { return r.start > 0 && r.start < MiB ? rest : 512 << 10; });
    srv.Handle("/t.bin", [inner](const HttpRequest& q) {
      HttpResponse resp = inner(q);
      if (auto rg = requestedRange(q); rg && rg->start == 0 && rg->end != 0) resp.stallAfterBytes = 800 << 10;
      return resp;
    });
  }
  int64_t written() const {
    int64_t sum = 0;
    for (const auto& w : workers) sum += w->Written.load();
    return sum;
  }

  int64_t racerRate = 512 << 10;
  std::string data = RandomBytes(size, 77);
  std::string target;
  Job job;
  Probe probe;
  WorkerList workers;
  int closer = -1;
};

TEST_F(SlowTailTest, AStalledTailIsRacedAndNoByteIsWrittenTwice) {
  const auto started = Clock::now();
  ASSERT_FALSE(runWorkers(Context::Background(), job, workers, MetaPath(target), probe, nullptr));
  // Long before the stall limit (20 s) would have ended the stalled answer.
  EXPECT_LT(Clock::now() - started, 15s);
  EXPECT_EQ(fileSha256(target), sha256(data));
  EXPECT_EQ(written(), size);  // every byte written once
  // Another connection asked for the first range's rest, from where its stalled answer stopped.
  auto reqs = srv.Requests("/t.bin");
  const uint64_t stalledOn = [&] {
    for (const auto& q : reqs)
      if (q.Range().starts_with("bytes=0-") && q.Range() != "bytes=0-0") return q.connectionId;
    return uint64_t(0);
  }();
  EXPECT_TRUE(std::any_of(reqs.begin(), reqs.end(), [&](const HttpRequest& q) {
    auto rg = requestedRange(q);
    return rg && rg->start > 0 && rg->start <= 800 * 1024 && q.connectionId != stalledOn;
  }));
}

TEST_F(SlowTailTest, AStopAfterARaceWasWonResumesByteExactWithoutFetchingAnythingTwice) {
  serve(32 << 10);  // the racer's answer is slow: the stop comes while it runs
  Context ctx = Context::Background().WithCancel();
  Error err;
  std::thread workerRun([&] { err = runWorkers(ctx, job, workers, MetaPath(target), probe, nullptr); });
  // The race is won once the stalled range ends below its planned end, and the racer has
  // written some of the rest.
  bool won = testsupport::Eventually([&] {
    if (workers[0]->End.load() >= MiB - 1) return false;
    for (size_t i = 1; i < workers.size(); i++)
      if (workers[i]->Start >= MiB && workers[i]->Cur.load() > workers[0]->End.load() + 1 &&
          workers[i]->Cur.load() < MiB)
        return true;
    return false;
  }, 30s);
  ctx.Cancel();
  workerRun.join();
  ASSERT_TRUE(won);
  EXPECT_TRUE(err.Is(ErrCanceled)) << err.message();
  EXPECT_EQ(written(), size - [&] {
    int64_t open = 0;
    for (const auto& w : workers) open += std::max<int64_t>(w->End.load() - w->Cur.load() + 1, 0);
    return open;
  }());

  // The side file: its open ranges never overlap, and every byte it calls written is the file's.
  auto saved = LoadMeta(MetaPath(target));
  ASSERT_TRUE(saved && saved->has_value());
  std::vector<ByteRange> open;
  for (const auto& seg : (*saved)->Segments)
    if (seg.Cur <= seg.End) open.push_back({seg.Cur, seg.End});
  std::sort(open.begin(), open.end(), [](auto& a, auto& b) { return a.start < b.start; });
  int64_t openBytes = 0;
  for (size_t i = 0; i < open.size(); i++) {
    if (i > 0) {
      EXPECT_GT(open[i].start, open[i - 1].end);
    }
    openBytes += open[i].end - open[i].start + 1;
  }
  std::string onDisk = ReadFile(target).value_or("");
  ASSERT_EQ(onDisk.size(), data.size());
  int64_t at = 0;
  for (const auto& r : open) {
    EXPECT_EQ(onDisk.compare(at, r.start - at, data, at, r.start - at), 0) << "before " << r.start;
    at = r.end + 1;
  }
  EXPECT_EQ(onDisk.compare(at, size - at, data, at, size - at), 0);
  ::close(closer);
  closer = -1;

  // Resumed, it fetches exactly what the side file left open and ends with the exact file.
  srv.Handle("/t.bin", rangedFile(data));
  srv.ClearRequests();
  Job again = newJob("/t.bin");
  again.Filename = "t.bin";
  ASSERT_FALSE(run(again));
  EXPECT_EQ(again.Filename, "t.bin");
  EXPECT_EQ(fileSha256(target), sha256(data));
  EXPECT_EQ(closedBytes(rangeRequests(srv, "/t.bin")), openBytes);
}

TEST_F(DownloadTest, ProgressReportsCarryCountersSpansAndTheEngineFields) {
  std::string data = RandomBytes(8 * MiB, 9);
  srv.AddFile("/p.zip", data, FileOptions{.rateLimit = MiB});
  SetMaxSegments(4);
  Job job = newJob("/p.zip");
  job.AutoSort = true;
  std::vector<Progress> reports;
  ASSERT_FALSE(run(Context::Background(), job, &reports));
  ASSERT_GE(reports.size(), 3u);
  int64_t prev = 0;
  bool sawSpans = false;
  for (const auto& p : reports) {
    EXPECT_EQ(p.JobID, "j1");
    EXPECT_GE(p.Done, prev);
    prev = p.Done;
    EXPECT_EQ(p.Conns, static_cast<int>(p.Segs.size()));
    EXPECT_EQ(p.Size, 0);
    EXPECT_EQ(p.PartsTotal, 0);
    for (const auto& s : p.Segs) EXPECT_LE(s.Cur, s.End);
    sawSpans |= p.Conns > 1;
    ASSERT_TRUE(p.Fields.has_value());
    EXPECT_EQ(p.Fields->Filename, "p.zip");
    EXPECT_EQ(p.Fields->Size, 8 * MiB);
    EXPECT_EQ(p.Fields->Dir, JoinPath(dir.path(), "Compressed"));
    EXPECT_FALSE(p.Fields->AutoSort);
  }
  EXPECT_TRUE(sawSpans);
  EXPECT_GT(reports.back().Speed, 0);
  // The category folder was applied once and cleared.
  EXPECT_EQ(job.Dir, JoinPath(dir.path(), "Compressed"));
  EXPECT_FALSE(job.AutoSort);
  EXPECT_TRUE(exists(JoinPath(job.Dir, "p.zip")));
}

TEST_F(DownloadTest, PauseKeepsSideFileAndResumeContinuesOrStartsAfreshWhenFileChanged) {
  std::string data = RandomBytes(8 * MiB, 11);
  srv.AddFile("/r.bin", data, FileOptions{.rateLimit = 1 * MiB});
  SetMaxSegments(4);

  auto pauseMidway = [&](Job& job) {
    Context ctx = Context::Background().WithCancel();
    Error err = run(ctx, job, nullptr, [&](const Progress& p) {
      if (p.Done > MiB) ctx.Cancel();
    });
    ASSERT_TRUE(err.Is(ErrCanceled)) << err.message();
  };

  Job job = newJob("/r.bin");
  pauseMidway(job);
  std::string target = JoinPath(dir.path(), "r.bin");
  ASSERT_EQ(job.Filename, "r.bin");
  ASSERT_TRUE(exists(target));
  auto saved = LoadMeta(MetaPath(target)).value();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->URL, job.URL);
  EXPECT_EQ(saved->Size, 8 * MiB);
  EXPECT_EQ(saved->ETag, srv.ETag("/r.bin"));
  ASSERT_EQ(saved->Segments.size(), 4u);

  // Same file on the server: every range continues from its saved position.
  srv.Update("/r.bin", [](FileOptions& o) { o.rateLimit = 0; });
  srv.ClearRequests();
  Job again = job;
  ASSERT_FALSE(run(again));
  EXPECT_EQ(again.Filename, "r.bin");
  EXPECT_EQ(fileSha256(target), sha256(data));
  EXPECT_TRUE(markedComplete(target));
  auto reqs = rangeRequests(srv, "/r.bin");
  for (const auto& seg : saved->Segments) {
    if (seg.Cur > seg.End) continue;
    EXPECT_TRUE(std::any_of(reqs.begin(), reqs.end(), [&](auto& r) { return r.start == seg.Cur; })) << seg.Cur;
  }
  for (const auto& r : reqs) EXPECT_NE(r.start, 0) << "the first range started over";

  // Paused again, then the server's file changes: the new version under the job's own name,
  // and nothing of the stale partial file left.
  ASSERT_FALSE(SettleCompleted(again));
  std::filesystem::remove(target);
  srv.Update("/r.bin", [](FileOptions& o) { o.rateLimit = 1 * MiB; });
  Job third = newJob("/r.bin");
  pauseMidway(third);
  ASSERT_EQ(third.Filename, "r.bin");
  std::string newData = RandomBytes(8 * MiB, 12);
  srv.SetContent("/r.bin", newData);
  srv.Update("/r.bin", [](FileOptions& o) { o.rateLimit = 0; });
  ASSERT_FALSE(run(third));
  EXPECT_EQ(third.Filename, "r.bin");
  EXPECT_EQ(fileSha256(target), sha256(newData));
  EXPECT_FALSE(exists(JoinPath(dir.path(), "r (1).bin")));
  auto settled = LoadMeta(MetaPath(target)).value();
  ASSERT_TRUE(settled.has_value());
  EXPECT_TRUE(settled->Complete);
  EXPECT_EQ(settled->ETag, srv.ETag("/r.bin"));
}

// A side file that cannot be written is the job's error, naming the file, and no target is
// left without one; the next attempt takes the job's own name.
TEST_F(DownloadTest, NoTargetWithoutItsSideFile) {
  std::string data = RandomBytes(2 * MiB, 16);
  srv.AddFile("/s.bin", data);
  std::string target = JoinPath(dir.path(), "s.bin");
  ASSERT_EQ(::mkdir((MetaPath(target) + ".tmp").c_str(), 0755), 0);  // where the side file is written
  Job job = newJob("/s.bin");
  Error err = run(job);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("resume data for " + target), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("choose another"), std::string::npos) << err.message();
  EXPECT_FALSE(exists(target));

  ASSERT_EQ(::rmdir((MetaPath(target) + ".tmp").c_str()), 0);
  ASSERT_FALSE(run(job));
  EXPECT_EQ(job.Filename, "s.bin");
  EXPECT_EQ(fileSha256(target), sha256(data));
  EXPECT_FALSE(exists(JoinPath(dir.path(), "s (1).bin")));

  // A side file of the job's link whose target is gone is no reason for a new name either.
  ASSERT_FALSE(SettleCompleted(job));
  ASSERT_EQ(::unlink(target.c_str()), 0);
  ASSERT_FALSE(SaveMeta(MetaPath(target), Meta{job.URL, {}, 2 * MiB, srv.ETag("/s.bin"), "", {SegMeta{0, MiB, 2 * MiB - 1}}}));
  Job again = newJob("/s.bin");
  ASSERT_FALSE(run(again));
  EXPECT_EQ(again.Filename, "s.bin");
  EXPECT_EQ(fileSha256(target), sha256(data));
}

TEST_F(DownloadTest, UnusableSideFileStartsAfreshLegacySideFileIsAdopted) {
  std::string data = RandomBytes(4 * MiB, 13);
  srv.AddFile("/g.bin", data);
  SetMaxSegments(2);

  // A garbled side file next to a partial target: fresh start under a new name.
  dir.Write("g.bin", std::string(4 * MiB, 'x'));
  dir.Write("g.bin.corveldl", R"({"url":"x","size":41943)");
  Job job = newJob("/g.bin");
  job.Filename = "g.bin";
  ASSERT_FALSE(run(job));
  EXPECT_EQ(job.Filename, "g (1).bin");
  EXPECT_EQ(fileSha256(JoinPath(dir.path(), "g (1).bin")), sha256(data));

  // A legacy side file saying the first half of each range is on disk: it is moved into place
  // and only the missing halves are fetched.
  std::string partial = data;
  std::fill(partial.begin() + MiB, partial.begin() + 2 * MiB, '\0');
  std::fill(partial.begin() + 3 * MiB, partial.end(), '\0');
  dir.Write("h.bin", partial);
  Meta m;
  m.URL = srv.URL("/h.bin");
  m.Size = 4 * MiB;
  m.ETag = srv.ETag("/g.bin");
  m.Segments = {{0, MiB, 2 * MiB - 1}, {2 * MiB, 3 * MiB, 4 * MiB - 1}};
  ASSERT_FALSE(SaveMeta(LegacyMetaPath(JoinPath(dir.path(), "h.bin")), m));
  srv.AddFile("/h.bin", data);
  srv.SetETag("/h.bin", srv.ETag("/g.bin"));
  srv.ClearRequests();
  Job legacy = newJob("/h.bin");
  ASSERT_FALSE(run(legacy));
  EXPECT_EQ(legacy.Filename, "h.bin");
  std::string target = JoinPath(dir.path(), "h.bin");
  EXPECT_EQ(fileSha256(target), sha256(data));
  EXPECT_FALSE(exists(LegacyMetaPath(target)));
  EXPECT_TRUE(markedComplete(target));
  EXPECT_EQ(closedBytes(rangeRequests(srv, "/h.bin")), 2 * MiB);
}

TEST_F(DownloadTest, SideFileWithATakenOverRangeBelowItsWorkersStartResumes) {
  std::string data = RandomBytes(4 * MiB, 14);
  srv.AddFile("/k.bin", data);
  SetMaxSegments(2);
  // Worker 1 began at 2 MiB, finished, then took over the top half of worker 0's rest.
  std::string partial = data;
  std::fill(partial.begin() + MiB, partial.begin() + 2 * MiB, '\0');
  dir.Write("k.bin", partial);
  Meta m;
  m.URL = srv.URL("/k.bin");
  m.Size = 4 * MiB;
  m.ETag = srv.ETag("/k.bin");
  m.Segments = {{0, MiB, 3 * MiB / 2 - 1}, {2 * MiB, 3 * MiB / 2, 2 * MiB - 1}};
  std::string target = JoinPath(dir.path(), "k.bin");
  ASSERT_FALSE(SaveMeta(MetaPath(target), m));
  srv.ClearRequests();
  Job job = newJob("/k.bin");
  job.Filename = "k.bin";
  ASSERT_FALSE(run(job));
  EXPECT_EQ(job.Filename, "k.bin");  // resumed in place, not started afresh
  EXPECT_EQ(fileSha256(target), sha256(data));
  EXPECT_EQ(closedBytes(rangeRequests(srv, "/k.bin")), MiB);
}

TEST_F(DownloadTest, UnknownSizeDownloadsAsOneStreamAndTakesSizeFromDisk) {
  std::string data = RandomBytes(3 * MiB + 17, 17);
  srv.AddFile("/c.bin", data, FileOptions{.ignoreRanges = true, .chunked = true});
  Job job = newJob("/c.bin");
  std::vector<Progress> reports;
  ASSERT_FALSE(run(Context::Background(), job, &reports));
  EXPECT_EQ(job.Size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(job.Done, job.Size);
  EXPECT_FALSE(job.Resumable);
  EXPECT_EQ(fileSha256(JoinPath(dir.path(), "c.bin")), sha256(data));
  for (const auto& p : reports) {
    ASSERT_TRUE(p.Fields.has_value());
    EXPECT_EQ(p.Fields->Size, -1);  // unknown while running
    EXPECT_TRUE(p.Segs.empty());    // an open-ended range is not shown
  }
}

TEST_F(DownloadTest, PermanentRangeFailureStopsAllWorkersAndKeepsCheckpoint) {
  std::string data = RandomBytes(16 * MiB, 19);
  // The third range is gone (404); the others crawl so they are still running when it fails.
  srv.Handle("/e.bin", rangedFile(
                           data, [](const ByteRange&) { return int64_t(256 * 1024); },
                           [](const ByteRange& r) { return r.start == 8 * MiB ? 404 : 0; }));
  SetMaxSegments(4);
  Job job = newJob("/e.bin");
  auto began = Clock::now();
  Error err = run(job);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsPermanent(err));
  EXPECT_EQ(err.message(), "unexpected status 404 Not Found");
  EXPECT_LT(Clock::now() - began, 10s);  // the crawling ranges did not run to their end
  EXPECT_NE(job.Status, "done");
  auto saved = LoadMeta(MetaPath(JoinPath(dir.path(), "e.bin"))).value();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->Segments.size(), 4u);
  EXPECT_EQ(saved->Segments[2].Cur, 8 * MiB);
}

TEST_F(DownloadTest, ServerIgnoringRangesMakesOneRestartAsSingleStream) {
  std::string data = RandomBytes(6 * MiB, 23);
  // The one-byte probe gets a proper partial answer; real ranges get the whole file.
  srv.Handle("/i.bin", [data, probe = rangedFile(data)](const HttpRequest& r) {
    if (r.Range() == "bytes=0-0") return probe(r);
    HttpResponse resp;
    resp.headers = {{"Content-Type", "application/octet-stream"}, {"ETag", "\"v1\""}};
    resp.body = data;
    return resp;
  });
  SetMaxSegments(4);
  Job job = newJob("/i.bin");
  std::vector<Progress> reports;
  ASSERT_FALSE(run(Context::Background(), job, &reports));
  EXPECT_EQ(job.Filename, "i.bin");
  EXPECT_EQ(fileSha256(JoinPath(dir.path(), "i.bin")), sha256(data));
  EXPECT_FALSE(exists(JoinPath(dir.path(), "i (1).bin")));
  // Two probes, one per attempt, and the check of the version before the file is called done.
  int probes = 0;
  for (const auto& r : srv.Requests("/i.bin")) probes += r.Range() == "bytes=0-0";
  EXPECT_EQ(probes, 3);
  // The progress the runner sees went back to zero once.
  int drops = 0;
  for (size_t i = 1; i < reports.size(); i++) drops += reports[i].Done < reports[i - 1].Done;
  EXPECT_LE(drops, 1);
}

TEST_F(DownloadTest, FailedProbeTriesTheLastResolvedAddressOnce) {
  std::string data = RandomBytes(MiB, 29);
  srv.AddFile("/cdn.bin", data);
  srv.AddFile("/gone", "x", FileOptions{.failStatus = 404});
  Job job = newJob("/gone");
  job.Filename = "cdn.bin";
  job.ResolvedURL = srv.URL("/cdn.bin");
  ASSERT_FALSE(run(job));
  EXPECT_EQ(fileSha256(JoinPath(dir.path(), "cdn.bin")), sha256(data));

  // Both fail: the error is the first probe's.
  Job bad = newJob("/gone");
  bad.ResolvedURL = srv.URL("/also-gone");
  Error err = run(bad);
  EXPECT_EQ(err.message(), "server returned 404 Not Found");
  EXPECT_TRUE(IsPermanent(err));
}

TEST_F(DownloadTest, PlaylistsGoToTheStreamDownloaderAndFTPLinksToTheFTPSource) {
  // An empty playlist: the stream downloader's own refusal shows that it took the link.
  srv.AddFile("/live/index.m3u8", "#EXTM3U\n#EXT-X-ENDLIST\n", FileOptions{.contentType = "application/vnd.apple.mpegurl"});
  struct Case {
    std::string url, want;
  };
  std::vector<Case> cases = {
      {srv.URL("/live/index.m3u8"), "playlist has no media segments"},
      // A folder link: the FTP source's own refusal, before any connection.
      {"ftp://127.0.0.1:1/pub/", "FTP link points at a folder, not a file"},
  };
  for (const auto& c : cases) {
    Job job = newJob("/");
    job.URL = c.url;
    Error err = run(job);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(IsPermanent(err));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(DownloadTest, FolderThatCannotBeCreatedIsReported) {
  srv.AddFile("/f.bin", "abc");
  dir.Write("file", "x");
  Job job = newJob("/f.bin");
  job.Dir = JoinPath(dir.path(), "file/sub");
  Error err = run(job);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("create dir: ")) << err.message();
}

TEST(DownloadNginx, HundredMiBInEightRangesPausesAndResumes) {
  SetMaxSegments(8);
  NginxServer nginx({.limitRate = 4 * MiB});
  std::string data = RandomBytes(100 * MiB, 31);
  nginx.AddFile("big.bin", data);
  TempDir dir;
  Job job;
  job.ID = "n";
  job.URL = nginx.URL("/big.bin");
  job.Dir = dir.path();
  job.Size = -1;

  // Paused after a few MiB: the side file holds the eight planned ranges.
  Context ctx = Context::Background().WithCancel();
  ProgressQueue q;
  Error first;
  std::thread engine([&] {
    first = Download(ctx, job, &q);
    q.Close();
  });
  for (Progress p; q.PopUntil(Clock::now() + 60s, p) == ProgressQueue::Pop::report;)
    if (p.Done > 8 * MiB) ctx.Cancel();
  engine.join();
  ASSERT_TRUE(first.Is(ErrCanceled)) << first.message();
  std::string target = JoinPath(dir.path(), "big.bin");
  auto saved = LoadMeta(MetaPath(target)).value();
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->Segments.size(), 8u);
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(saved->Segments[i].Start, 13107200LL * i);
    EXPECT_GT(saved->Segments[i].Cur, saved->Segments[i].Start);
  }
  EXPECT_EQ(saved->ETag.empty(), false);

  Error second = Download(Context::Background(), job, nullptr);
  ASSERT_FALSE(second) << second.message();
  EXPECT_EQ(job.Filename, "big.bin");
  EXPECT_EQ(job.Size, 100 * MiB);
  EXPECT_EQ(fileSha256(target), sha256(data));
  EXPECT_TRUE(markedComplete(target));
  SetMaxSegments(0);
}

// A run stopped between the end of a download and the queue's record of it finds the file
// finished: no transfer, no second copy. Once settled, the side files are gone; a side file
// that says complete for a file of another size is not believed.
TEST_F(DownloadTest, AFinishedFileIsTakenAsDoneUntilTheQueueSettlesIt) {
  std::string data = RandomBytes(3 * MiB, 15);
  srv.AddFile("/c.bin", data);
  Job job = newJob("/c.bin");
  ASSERT_FALSE(run(job));
  std::string target = JoinPath(dir.path(), "c.bin");
  ASSERT_EQ(job.Filename, "c.bin");
  ASSERT_TRUE(markedComplete(target));

  // The queue had not saved "done": the same record runs again.
  srv.ClearRequests();
  Job again = job;
  again.Status = "downloading";
  again.Done = 0;
  again.FinishedAt = 0;
  ASSERT_FALSE(run(again));
  EXPECT_EQ(srv.RequestCount("/c.bin"), 0);
  EXPECT_EQ(again.Filename, "c.bin");
  EXPECT_EQ(again.Status, "done");
  EXPECT_EQ(again.Done, 3 * MiB);
  EXPECT_GT(again.FinishedAt, 0);
  EXPECT_FALSE(exists(JoinPath(dir.path(), "c (1).bin")));
  EXPECT_EQ(fileSha256(target), sha256(data));

  // Settled: both side files go; settling again is harmless.
  dir.Write("c.bin.brisko", "{}");
  ASSERT_FALSE(SettleCompleted(again));
  EXPECT_FALSE(exists(MetaPath(target)));
  EXPECT_FALSE(exists(LegacyMetaPath(target)));
  EXPECT_FALSE(SettleCompleted(again));
  EXPECT_FALSE(SettleCompleted(Job{}));

  // "Complete" over a file cut short: downloaded again, never called done as it is.
  Job cut = job;
  ASSERT_FALSE(SaveMeta(MetaPath(target), Meta{job.URL, {}, 3 * MiB, srv.ETag("/c.bin"), srv.LastModified("/c.bin"),
                                               {SegMeta{0, 3 * MiB, 3 * MiB - 1}}, true}));
  ASSERT_EQ(::truncate(target.c_str(), MiB), 0);
  srv.ClearRequests();
  ASSERT_FALSE(run(cut));
  EXPECT_GT(srv.RequestCount("/c.bin"), 0);
  EXPECT_EQ(cut.Filename, "c.bin");
  EXPECT_EQ(fileSha256(target), sha256(data));
  EXPECT_FALSE(exists(JoinPath(dir.path(), "c (1).bin")));
}

// Machines behind one address that serve the same bytes with validators of their own: the
// download never fails on them, and its file is the file.
TEST_F(DownloadTest, NodesWithValidatorsOfTheirOwnStillDeliverTheFile) {
  std::string data = RandomBytes(6 * MiB, 17);
  struct Case {
    const char* name;
    FileOptions opts;
  };
  const Case cases[] = {
      {"an ETag per node", {.nodeETags = {"\"inode-1\"", "\"inode-2\"", "\"inode-3\""}}},
      {"a Last-Modified per node", {.nodeETags = {""}, .nodeLastModified = {1700000000, 1700000100}}},
  };
  SetMaxSegments(4);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/n" + std::to_string(n++) + ".bin";
    srv.AddFile(path, data, c.opts);
    Job job = newJob(path);
    Error err = run(job);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(fileSha256(JoinPath(dir.path(), job.Filename)), sha256(data));
    EXPECT_FALSE(exists(JoinPath(dir.path(), "n" + std::to_string(n - 1) + " (1).bin")));
  }
}

// A file rewritten in place while its ranges are read comes with the validators the answers
// began with; asked once more before it is called done, the server names the new version, and
// the download starts over instead of keeping bytes of two versions.
TEST_F(DownloadTest, AFileRewrittenInPlaceIsFetchedAgainNotCalledDone) {
  std::string v1 = RandomBytes(4 * MiB, 18), v2 = RandomBytes(4 * MiB, 19);
  srv.AddFile("/w.bin", v1, {.rateLimit = 2 * MiB});
  SetMaxSegments(2);
  std::thread writer([&] {
    srv.WaitForRequests("/w.bin", 3);  // the probe, the first range beside it, the second range
    ASSERT_TRUE(srv.WaitForRequests("/w.bin", 3));
    std::this_thread::sleep_for(300ms);
    srv.RewriteInPlace("/w.bin", v2);
    srv.Update("/w.bin", [](FileOptions& o) { o.rateLimit = 0; });
  });
  Job job = newJob("/w.bin");
  Error err = run(job);
  writer.join();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(job.Filename, "w.bin");
  EXPECT_EQ(fileSha256(JoinPath(dir.path(), "w.bin")), sha256(v2));
  EXPECT_FALSE(exists(JoinPath(dir.path(), "w (1).bin")));
}

// A server that allows two connections and refuses the others: the refused ranges go to the
// working connections, and the job keeps to two from then on (a resumed run asks no more).
TEST_F(DownloadTest, RefusedConnectionsGiveTheirRangesToTheWorkingOnes) {
  std::string data = RandomBytes(8 * MiB, 20);
  srv.AddFile("/l.bin", data, {.rateLimit = 2 * MiB, .maxConnections = 2});
  SetMaxSegments(4);
  Job job = newJob("/l.bin");
  job.ID = "limited";
  Context ctx = Context::Background().WithCancel();
  Error err = run(ctx, job, nullptr, [&](const Progress& p) {
    if (p.Done > 3 * MiB) ctx.Cancel();
  });
  ASSERT_TRUE(err.Is(ErrCanceled)) << err.message();
  auto refused = [&] {
    auto reqs = srv.Requests("/l.bin");
    return std::count_if(reqs.begin(), reqs.end(), [](auto& r) { return r.status == 503; });
  };
  EXPECT_GE(refused(), 1);
  EXPECT_LE(srv.PeakConnections("/l.bin"), 2);

  // The stopped run's answers end on the server's side too before the resumed run asks.
  ASSERT_TRUE(srv.WaitForAnswers("/l.bin", srv.RequestCount("/l.bin")));
  srv.ClearRequests();
  srv.Update("/l.bin", [](FileOptions& o) { o.rateLimit = 4 * MiB; });
  ASSERT_FALSE(run(job));
  EXPECT_EQ(fileSha256(JoinPath(dir.path(), job.Filename)), sha256(data));
  EXPECT_EQ(refused(), 0) << "the resumed run asked for more connections than the server allows";

  // With one connection left to refuse, the download fails only after its retries.
  srv.AddFile("/none.bin", data, {.faultsSpareProbe = true, .failStatus = 503});
  Job none = newJob("/none.bin");
  Error failed = run(none);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed.message().find("exhausted retries: unexpected status 503"), std::string::npos) << failed.message();
}

// Per-download values: each test uses job ids of its own, since a job's control outlives its
// run, and forgets them at the end.
class DownloadOptionsTest : public DownloadTest {
 protected:
  void TearDown() override {
    SetRateLimit(0);
    for (const auto& id : ids) ForgetJobControl(id);
    DownloadTest::TearDown();
  }
  Job optionsJob(const std::string& path, const std::string& id) {
    ids.push_back(id);
    Job j = newJob(path);
    j.ID = id;
    return j;
  }
  static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
  std::vector<std::string> ids;
};

TEST_F(DownloadOptionsTest, TheJobsConnectionCountReplacesTheSetting) {
  struct Case {
    int setting, own, seen;
  };
  std::string data = RandomBytes(12 * MiB, 31);
  // Paced, so that every range runs at once and none ends early enough to be taken over.
  int n = 0;
  for (Case c : {Case{8, 3, 3}, Case{2, 0, 2}, Case{2, 5, 5}}) {
    SCOPED_TRACE(c.own);
    srv.Handle("/c.bin", probeAfterEarlyRequest(rangedFile(data, [](const ByteRange&) { return 4 * MiB; })));
    SetMaxSegments(c.setting);
    srv.ClearRequests();
    Job job = optionsJob("/c.bin", "conns-" + std::to_string(n++));
    job.Connections = c.own;
    std::vector<Progress> reports;
    ASSERT_FALSE(run(Context::Background(), job, &reports));
    EXPECT_EQ(fileSha256(JoinPath(dir.path(), job.Filename)), sha256(data));
    // The server saw as many connections carry the file's ranges (the probe's aside).
    std::set<uint64_t> conns;
    for (const auto& r : srv.Requests("/c.bin"))
      if (r.Range() != "bytes=0-0") conns.insert(r.connectionId);
    EXPECT_EQ(static_cast<int>(conns.size()), c.seen);
    int most = 0;
    for (const auto& p : reports) most = std::max(most, p.Conns);
    EXPECT_EQ(most, c.seen);
    std::filesystem::remove(JoinPath(dir.path(), job.Filename));
  }
}

TEST_F(DownloadOptionsTest, FewerConnectionsAskedForWhileRunningEndAtTheNextTakeOver) {
  std::string data = RandomBytes(12 * MiB, 32);
  // The first range's answers are slow: without the change the others would take over part
  // of it when they finish.
  srv.Handle("/t.bin", rangedFile(data, [](const ByteRange& r) { return r.start == 0 ? MiB : 8 * MiB; }));
  Job job = optionsJob("/t.bin", "fewer");
  job.Connections = 4;
  bool changed = false;
  ASSERT_FALSE(run(Context::Background(), job, nullptr, [&](const Progress& p) {
    if (!changed && p.Conns == 4) {
      SetJobConnections("fewer", 1);
      changed = true;
    }
  }));
  ASSERT_TRUE(changed);
  EXPECT_EQ(fileSha256(JoinPath(dir.path(), job.Filename)), sha256(data));
  auto reqs = rangeRequests(srv, "/t.bin");
  EXPECT_FALSE(std::any_of(reqs.begin(), reqs.end(), [](auto& r) { return r.start > 0 && r.start < 3 * MiB; }))
      << "a finished connection took over work after fewer were asked for";
}

// Each download within its own limit and all together within the total, measured over the
// transfer. The bounds are wide: many tests run at once under sanitizers.
TEST_F(DownloadOptionsTest, OwnLimitAndTotalLimitHoldTogether) {
  struct Case {
    int64_t total;     // process-wide limit, 0 = none
    int64_t own;       // the limited job's own limit
    int64_t limited;   // its size
    int64_t other;     // the unlimited job's size
  };
  int n = 0;
  for (Case c : {Case{0, MiB, 2 * MiB, 8 * MiB}, Case{2 * MiB, MiB, 2 * MiB, 4 * MiB}}) {
    SCOPED_TRACE(c.total);
    SetRateLimit(c.total);
    SetMaxSegments(4);
    std::string a = RandomBytes(static_cast<size_t>(c.limited), 33), b = RandomBytes(static_cast<size_t>(c.other), 34);
    srv.AddFile("/a.bin", a);
    srv.AddFile("/b.bin", b);
    Job limited = optionsJob("/a.bin", "own-limit-" + std::to_string(n));
    limited.SpeedLimit = c.own;
    Job free = optionsJob("/b.bin", "no-limit-" + std::to_string(n++));
    Clock::duration tookLimited{}, tookFree{};
    const auto start = Clock::now();
    std::thread other([&] {
      EXPECT_FALSE(run(free));
      tookFree = Clock::now() - start;
    });
    EXPECT_FALSE(run(limited));
    tookLimited = Clock::now() - start;
    other.join();
    EXPECT_EQ(fileSha256(JoinPath(dir.path(), limited.Filename)), sha256(a));
    EXPECT_EQ(fileSha256(JoinPath(dir.path(), free.Filename)), sha256(b));

    const double ownRate = static_cast<double>(c.limited) / seconds(tookLimited);
    EXPECT_LT(ownRate, 1.15 * static_cast<double>(c.own)) << "over its own limit";
    EXPECT_GT(ownRate, 0.4 * static_cast<double>(c.own)) << "far below its own limit";
    if (c.total > 0) {
      const double all = static_cast<double>(c.limited + c.other) / seconds(std::max(tookLimited, tookFree));
      EXPECT_LT(all, 1.15 * static_cast<double>(c.total)) << "over the total limit";
      EXPECT_GT(all, 0.4 * static_cast<double>(c.total)) << "far below the total limit";
    } else {
      EXPECT_LT(tookFree, tookLimited) << "the job without a limit of its own was held back";
    }
    std::filesystem::remove(JoinPath(dir.path(), limited.Filename));
    std::filesystem::remove(JoinPath(dir.path(), free.Filename));
  }
}

TEST_F(DownloadOptionsTest, ALimitChangedWhileRunningTakesEffectAtOnce) {
  std::string data = RandomBytes(4 * MiB, 35);
  srv.AddFile("/l.bin", data);
  SetMaxSegments(2);
  Job job = optionsJob("/l.bin", "changed-limit");
  job.SpeedLimit = 256 * 1024;  // 16 s for the whole file
  const auto start = Clock::now();
  std::optional<Clock::time_point> lifted;
  int64_t doneAtLift = 0;
  ASSERT_FALSE(run(Context::Background(), job, nullptr, [&](const Progress& p) {
    if (!lifted && Clock::now() - start >= 1500ms) {
      doneAtLift = p.Done;
      SetJobSpeedLimit("changed-limit", 0);
      lifted = Clock::now();
    }
  }));
  ASSERT_TRUE(lifted.has_value());
  EXPECT_EQ(fileSha256(JoinPath(dir.path(), job.Filename)), sha256(data));
  // Held to its limit before the change (a piece in flight on each connection aside)...
  EXPECT_LT(static_cast<double>(doneAtLift) / seconds(*lifted - start), 1.3 * 256 * 1024 + 2 * 64 * 1024);
  // ...and far faster after it: the rest would have taken 10 s more.
  EXPECT_LT(Clock::now() - *lifted, 6s);
}

// The ranges of one server's requests for path, probes left out.
std::vector<ByteRange> transferRequests(const HttpServer& s, const std::string& path) {
  return rangeRequests(s, path);
}

TEST_F(DownloadOptionsTest, MirrorsShareTheRangesAndOnlyTheSameFileIsUsed) {
  std::string data = RandomBytes(8 * MiB, 36);
  HttpServer same, other, silent;
  srv.AddFile("/m.bin", data, {.rateLimit = 4 * MiB});
  same.AddFile("/m.bin", data, {.rateLimit = 4 * MiB});
  other.AddFile("/m.bin", RandomBytes(8 * MiB, 37));  // another version, the same size
  silent.AddFile("/m.bin", data, {.headerDelay = 60s});  // too slow to answer: not waited for
  SetMaxSegments(4);
  Job job = optionsJob("/m.bin", "mirrors");
  job.Headers = {{"Cookie", {"session=secret"}}};
  // On another host than the link: the mirror is asked without the link's credentials.
  job.Mirrors = {same.OtherHostURL("/m.bin"), other.URL("/m.bin"), same.URL("/missing.bin"), silent.URL("/m.bin")};
  const auto start = Clock::now();
  ASSERT_FALSE(run(job));
  EXPECT_LT(Clock::now() - start, 30s) << "the download waited for a mirror that does not answer";
  EXPECT_EQ(fileSha256(JoinPath(dir.path(), job.Filename)), sha256(data));

  EXPECT_FALSE(transferRequests(same, "/m.bin").empty()) << "the mirror got no ranges";
  EXPECT_TRUE(transferRequests(other, "/m.bin").empty()) << "a mirror of another version was used";
  EXPECT_EQ(other.RequestCount("/m.bin"), 1) << "only its probe";
  EXPECT_EQ(silent.RequestCount("/m.bin"), 1) << "only its probe";
  for (const auto& r : same.Requests("/m.bin")) EXPECT_FALSE(r.HasHeader("Cookie")) << r.Range();
  for (const auto& r : srv.Requests("/m.bin")) EXPECT_EQ(r.Header("Cookie"), "session=secret");
}

TEST_F(DownloadOptionsTest, AMirrorThatFailsGivesItsRangesBackAndResumeChecksItAgain) {
  std::string data = RandomBytes(8 * MiB, 38);
  HttpServer mirror;
  srv.AddFile("/d.bin", data, {.rateLimit = 2 * MiB});
  // The mirror drops every transfer after 256 KiB.
  mirror.AddFile("/d.bin", data, {.faultsSpareProbe = true, .dropAfterBytes = 256 * 1024, .rateLimit = 2 * MiB});
  SetMaxSegments(4);
  Job job = optionsJob("/d.bin", "failing-mirror");
  job.Mirrors = {mirror.URL("/d.bin")};

  // Stopped half-way, then resumed from the side file.
  Context ctx = Context::Background().WithCancel();
  Error err = run(ctx, job, nullptr, [&](const Progress& p) {
    if (p.Done > 3 * MiB) ctx.Cancel();
  });
  ASSERT_TRUE(err.Is(ErrCanceled)) << err.message();
  const auto firstRun = transferRequests(mirror, "/d.bin").size();
  EXPECT_GE(firstRun, 1u);
  EXPECT_LE(firstRun, 2u) << "a failed mirror was asked again";
  ASSERT_TRUE(exists(MetaPath(JoinPath(dir.path(), job.Filename))));

  mirror.ClearRequests();
  ASSERT_FALSE(run(job));
  EXPECT_EQ(fileSha256(JoinPath(dir.path(), job.Filename)), sha256(data));
  EXPECT_GE(mirror.RequestCount("/d.bin"), 1) << "the resumed run did not check its mirror";
}
