// The scheduler and the job runner, driven by a scripted engine and a settable clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

#include "base/strings.h"
#include "core/checksum.h"
#include "core/meta.h"
#include "fixture.h"

namespace corvel::queue::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Hashes a string in memory, for a test that needs the digest of content before the engine has
// written any file to hash.
std::string sha256Hex(const std::string& data) {
  auto h = core::newHash("sha256").value();
  h.Update(data.data(), data.size());
  return h.HexDigest();
}

// The tests drive the scheduler by hand: state is written with Prepare, a manager is opened over
// it, the engine gets its behaviour, and only then does scheduleNext or WakeAndSettle start jobs.
// Tests of the loop itself call Run on a thread of their own, and cancel its context before
// joining it.
class RunnerTest : public QueueTest {
 protected:
  // Builds a record only; it enters the queue when it is passed to Prepare before Open. The
  // defaults describe a job added at the clock's starting time that has not failed yet.
  Job Prepared(std::string id, int retries = 0, int64_t addedAt = kStartMs) {
    Job j = queuedJob(std::move(id), "http://127.0.0.1/file");
    j.Dir = downloads.path();
    j.Retries = retries;
    j.AddedAt = addedAt;
    return j;
  }
};

// How an engine failure ends a run.
TEST_F(RunnerTest, FailuresAreClassified) {
  const int64_t hour = 3600 * 1000;
  struct Case {
    const char* name;
    Error err;
    // The count the job is loaded with; wantRetries is the count after one more failure.
    int retries;
    int64_t addedAt;
    const char* status;
    int wantRetries;
    int64_t wantWait;  // RetryAt - now; 0 = no retry time
    std::string wantError;
    std::string wantKind;  // kept with the job for the interface to explain it
    // Matters because an outage and a passing failure count separately: 40 retries spent on
    // "unreachable" fall back to 1 when the server answers with a 503.
    std::string kindBefore = "";  // the kind of the job's previous failure
  };
  // One error is marked by Offline, the next carries only a telling text; both have to end in the
  // same wait for internet.
  const Error offline = Offline(Error::New("dial: no such host"));
  const Error textOffline = Error::New("lookup example.test: no such host");
  const Error refused = Error::New("connect: connection refused");
  const Error unavailable = Error::New("server returned 503 Service Unavailable");
  const std::string waitingRefused = "Waiting for the server\u2026 (connect: connection refused)";
  // Waiting for internet takes a flat 30 s and leaves the count alone (2 stays 2). Other waits
  // start at 5 s and double: after five retries 5 s × 32 = 160 s, and after ten the doubling would
  // give 5,120 s, so the cap of 300 s applies. An added time of 0 means the age is unknown, not
  // that the job is older than 48 h.
  const Case cases[] = {
      {"offline, young job", offline, 2, kStartMs - hour, "queued", 2, 30'000, "Waiting for internet\u2026 (dial: no such host)",
       "unreachable"},
      {"offline by its text", textOffline, 0, kStartMs - hour, "queued", 0, 30'000,
       "Waiting for internet\u2026 (lookup example.test: no such host)", "unreachable"},
      {"offline, no added time", offline, 0, 0, "queued", 0, 30'000, "Waiting for internet\u2026 (dial: no such host)",
       "unreachable"},
      {"offline, job older than 48 h: waited out as an outage", offline, 0, kStartMs - 49 * hour, "queued", 1, 5'000,
       "Waiting for the server\u2026 (dial: no such host)", "unreachable"},
      {"permanent", Permanent(Error::New("server returned 404 Not Found")), 1, kStartMs, "error", 1, 0,
       "server returned 404 Not Found", "not-found"},
      {"permanent wrapping offline text", Errorf("probe: %w", Permanent(Error::New("no such host"))), 0, kStartMs,
       "error", 0, 0, "probe: no such host", ""},
      {"passing", unavailable, 0, kStartMs, "queued", 1, 5'000, "server returned 503 Service Unavailable", "server"},
      {"passing, retries used up", unavailable, 5, kStartMs, "error", 5, 0, "server returned 503 Service Unavailable",
       "server"},
      {"unreachable after five retries: still waited out", Error::New("read: connection reset"), 5, kStartMs, "queued", 6,
       160'000, "Waiting for the server\u2026 (read: connection reset)", "unreachable", "unreachable"},
      {"unreachable: the wait is capped at 5 minutes", refused, 10, kStartMs, "queued", 11, 300'000, waitingRefused,
       "unreachable", "unreachable"},
      {"unreachable for a day: error", refused, 293, kStartMs, "error", 293, 0, "connect: connection refused",
       "unreachable", "unreachable"},
      {"the server answers again after an outage: five retries of its own", unavailable, 40, kStartMs, "queued", 1, 5'000,
       "server returned 503 Service Unavailable", "server", "unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job j = Prepared("job", c.retries, c.addedAt);
    // The job starts with a span so that the check for empty Segs below has something to see
    // cleared.
    j.Segs = {{1, 2}};
    j.ErrorKind = c.kindBefore;
    Prepare({j});
    Open();
    engine.Set(failWith(c.err));
    WakeAndSettle();
    Job got = Job_("job");
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.Retries, c.wantRetries);
    // RetryAt is a point in time, not a duration; a job that will not be retried holds 0 rather
    // than the current time.
    EXPECT_EQ(got.RetryAt, c.wantWait ? kStartMs + c.wantWait : 0);
    EXPECT_EQ(got.Error, c.wantError);
    EXPECT_EQ(got.ErrorKind, c.wantKind);
    EXPECT_TRUE(got.Segs.empty());
    EXPECT_EQ(*Load(state.path()), std::vector<Job>{got}) << "the outcome is written";
    const bool finished = std::string(c.status) == "error";
    // A job put back in the queue has not finished, so only the "error" cases may give a finish
    // notice.
    EXPECT_EQ(recorder->finished().size(), finished ? 1u : 0u);
    // The recorder outlives the case; without this the notices of earlier cases would be counted
    // again.
    recorder->Clear();
  }
}

// Steps the clock through the whole back-off of a passing failure: each wait is twice the one
// before, and the failure after the fifth retry is final.
TEST_F(RunnerTest, RetriesBackOffThenFail) {
  Prepare({Prepared("job")});
  Open();
  engine.Set(failWith(Error::New("server returned 500 Internal Server Error")));
  for (int64_t wait : {5'000, 10'000, 20'000, 40'000, 80'000}) {
    SCOPED_TRACE(wait);
    WakeAndSettle();
    Job j = Job_("job");
    ASSERT_EQ(j.Status, "queued");
    EXPECT_EQ(j.RetryAt - clock->load(), wait);
    m->scheduleNext(root);  // too early: passed over
    EXPECT_EQ(Job_("job").Status, "queued");
    // The clock lands exactly on RetryAt, so the next wake also proves that a job is due at that
    // millisecond and not one later.
    clock->store(j.RetryAt);
  }
  WakeAndSettle();
  Job j = Job_("job");
  EXPECT_EQ(j.Status, "error");
  EXPECT_EQ(j.Retries, 5);
  EXPECT_EQ(j.Error, "server returned 500 Internal Server Error");
  // The first run plus five retries; the wakes that came too early add none.
  EXPECT_EQ(engine.calls(), 6);
  EXPECT_EQ(recorder->finished().size(), 1u);
}

// A server that cannot be reached is asked again at least every 5 minutes for a day, shown as
// waiting for it, and only then is the job an error.
TEST_F(RunnerTest, AnOutageIsWaitedOutForADay) {
  Prepare({Prepared("job")});
  Open();
  engine.Set(failWith(Error::New("connect: connection refused")));
  // Sums the waits the job was given, which equals the time passed on the settable clock, as
  // nothing else moves it.
  int64_t waited = 0;
  for (;;) {
    WakeAndSettle();
    Job j = Job_("job");
    if (j.Status != "queued") break;
    ASSERT_EQ(j.Error, "Waiting for the server\u2026 (connect: connection refused)");
    ASSERT_LE(j.RetryAt - clock->load(), 5 * 60'000);
    waited += j.RetryAt - clock->load();
    clock->store(j.RetryAt);
  }
  EXPECT_EQ(Job_("job").Status, "error");
  EXPECT_EQ(Job_("job").Error, "connect: connection refused");
  // The first six waits are 5, 10, 20, 40, 80 and 160 s, 315 s together, and the rest 300 s each.
  // After 293 waits that is 315 + 287 × 300 = 86,415 s, the first total past the 86,400 s of a
  // day. The overshoot therefore stays below one capped wait, which is the upper bound checked
  // next.
  EXPECT_GE(waited, 24 * 3600'000LL);
  EXPECT_LT(waited, 24 * 3600'000LL + 5 * 60'000);
  EXPECT_EQ(recorder->finished().size(), 1u);
}

// A job whose retry time lies even 1 ms ahead must not block the queue: the same wake goes on to
// the job behind it.
TEST_F(RunnerTest, WaitingJobIsPassedOverForALaterOne) {
  Job waiting = Prepared("waiting");
  waiting.RetryAt = kStartMs + 1;
  Prepare({waiting, Prepared("next")});
  Open();
  engine.Set(finishWith("x"));
  m->scheduleNext(root);
  m->waitRunners();
  EXPECT_EQ(Job_("waiting").Status, "queued");
  EXPECT_EQ(Job_("next").Status, "done");
}

TEST_F(RunnerTest, SuccessWithChecksum) {
  const std::string content = "hello, queue";
  // The digest comes from a probe file with the same 12 bytes the engine will deliver, so the
  // expected value needs no literal.
  const std::string digest = *core::HashFile(downloads.Write("probe", content), "sha256");
  struct Case {
    const char* name;
    std::string checksum;
    const char* status;
    const char* verified;
    std::string error;  // prefix
    // A digest that differs uses up all five retries at once, while a checksum that cannot be
    // checked leaves the count at 0.
    int retries;
    // One file and its 12 bytes for a success; a failed verification adds nothing to the totals.
    Stats stats;
  };
  // A bare digest is accepted in upper case too. Fifty hex digits fit the length of none of the
  // supported types, which gives the format error, and a prefix that names no known type gives an
  // error of its own.
  const Case cases[] = {
      {"none", "", "done", "", "", 0, {1, 12}},
      {"matches", "sha256:" + digest, "done", "ok", "", 0, {1, 12}},
      {"bare upper-case digest", corvel::ToUpper(digest), "done", "ok", "", 0, {1, 12}},
      {"differs", "sha256:" + std::string(64, '0'), "error", "mismatch",
       "checksum mismatch \u2014 file is corrupt or not the expected one (got " + digest + ")", 5, {}},
      {"cannot be checked", std::string(50, 'a'), "error", "mismatch",
       "couldn't verify checksum: checksum must look like sha256:<hex>", 0, {}},
      {"unknown algorithm", "crc:1234", "error", "mismatch",
       "couldn't verify checksum: unsupported checksum type \"crc\" (use md5, sha1, sha256 or sha512)", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The totals are kept on disk across managers, so a leftover stats.json would add one case's
    // file to the next. Removing file.bin makes the later check for it prove that this run wrote
    // it.
    fs::remove(state.path() + "/stats.json");
    fs::remove(downloads.path() + "/file.bin");
    Prepare({});
    Open();
    AddOptions o;
    o.Checksum = c.checksum;
    std::string id = Add("http://127.0.0.1/file", o);
    engine.Set(finishWith(content));
    // Drops whatever was published while adding, so that the status sequence compared below begins
    // with the run.
    recorder->Clear();
    WakeAndSettle();
    Job j = Job_(id);
    EXPECT_EQ(j.Status, c.status);
    EXPECT_EQ(j.Verified, c.verified);
    EXPECT_EQ(j.Error, c.error);
    // The kind "checksum" is kept for a digest that was computed and differs. The two checksums
    // that could not be checked are also "mismatch" but have no kind; their retry count of 0 tells
    // them apart here.
    EXPECT_EQ(j.ErrorKind, j.Verified == "mismatch" && c.retries ? "checksum" : "");
    EXPECT_EQ(j.Retries, c.retries);
    // The clock still stands at kStartMs, so the extra millisecond cannot be the manager's own
    // time.
    EXPECT_EQ(j.FinishedAt, kStartMs + 1) << "as the engine set it";
    EXPECT_EQ(j.Filename, "file.bin") << "the engine's name reaches the record";
    EXPECT_EQ(j.Size, 12);
    EXPECT_TRUE(fs::exists(downloads.path() + "/file.bin")) << "the file stays in every case";
    // The totals in memory and those in stats.json have to agree as soon as the run is over.
    EXPECT_EQ(m->Stats(), c.stats);
    EXPECT_EQ(loadStats(state.path()), c.stats);
    std::vector<std::string> want = {"probing", "downloading"};
    // A job with a checksum passes through "verifying" even when the checksum turns out to be
    // unusable; one without goes straight from "downloading" to its end.
    if (!c.checksum.empty()) want.push_back("verifying");
    want.push_back(c.status);
    EXPECT_EQ(recorder->statusesOf(id), want);
    ASSERT_EQ(recorder->finished().size(), 1u);
    EXPECT_EQ(recorder->finished()[0], j);
  }
}

TEST_F(RunnerTest, EngineFieldsReachTheRecordAtTheNextTick) {
  Prepare({Prepared("job")});
  Open();
  // The engine changes a job of its own, so nothing it sets is visible in the list until a
  // progress report carries it in Fields.
  engine.Set([](const Context& ctx, Job& job, core::ProgressQueue& q) {
    job.Filename = "probed.bin";  // the engine's own copy
    job.Size = 1000;
    job.Resumable = true;
    job.ResolvedURL = "http://127.0.0.1/final";
    core::Progress p;
    p.Done = 100;
    p.Speed = 50;
    p.Segs = {{100, 499}, {600, 999}};
    p.Conns = 2;
    p.Fields = core::FieldsOf(job);
    while (!q.Offer(p) && !ctx.Done()) ctx.Wait(std::chrono::milliseconds(1));
    // Holds the run open until it is cancelled, so that the fields must arrive through the report
    // and not with the outcome.
    ctx.WaitDone();
    return ctx.Err();
  });
  m->scheduleNext(root);
  // Publishing happens at the runner's own tick, so the test polls for the update instead of
  // expecting it at once.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& u : recorder->updates())
      if (u.Filename == "probed.bin" && u.Status == "downloading") return true;
    return false;
  })) << "a published update carries the engine's fields while it runs";
  Job live = Job_("job");
  EXPECT_EQ(live.Size, 1000);
  EXPECT_TRUE(live.Resumable);
  EXPECT_EQ(live.ResolvedURL, "http://127.0.0.1/final");
  EXPECT_EQ(live.Conns, 2);
  EXPECT_TRUE(Eventually([&] { return QueueFile().find("\"filename\": \"probed.bin\"") != std::string::npos; }))
      << "and the file is rewritten at the tick";

  ASSERT_FALSE(m->Pause("job"));
  // The runner has to end before the record is read; until then its own outcome may still be on
  // the way.
  m->waitRunners();
  Job paused = Job_("job");
  EXPECT_EQ(paused.Status, "paused");
  EXPECT_EQ(paused.Segs, (std::vector<core::Span>{{100, 499}, {600, 999}})) << "a paused job keeps its spans";
  // The last report said speed 50 and two connections; a job that no longer runs must not go on
  // showing them.
  EXPECT_EQ(paused.Speed, 0);
  EXPECT_EQ(paused.Conns, 0);
  EXPECT_EQ(paused.Filename, "probed.bin");
  // A pause is not an end, so it gives no finish notice.
  EXPECT_TRUE(recorder->finished().empty());
}

// The address may change only while no runner works on the job: the refused call must leave the
// URL as it was, and the same call succeeds once the paused runner has ended.
TEST_F(RunnerTest, ChangeURLRefusedWhileARunnerIsActive) {
  Prepare({Prepared("job")});
  Open();
  engine.Set(runUntilCancelled());
  m->scheduleNext(root);
  EXPECT_EQ(m->ChangeURL("job", "http://127.0.0.1/other").message(),
            "pause the download before changing its address");
  EXPECT_EQ(Job_("job").URL, "http://127.0.0.1/file");
  ASSERT_FALSE(m->Pause("job"));
  m->waitRunners();
  EXPECT_FALSE(m->ChangeURL("job", "http://127.0.0.1/other"));
}

// Whether the cancellation reaches the runner before or after it has called the engine is left to
// chance; the job must end as "paused" both ways.
TEST_F(RunnerTest, PauseRightAfterThePickStopsTheJob) {
  Prepare({Prepared("job")});
  Open();
  engine.Set(runUntilCancelled());
  m->scheduleNext(root);  // "probing": its runner may not have started yet
  ASSERT_FALSE(m->Pause("job"));
  m->waitRunners();
  EXPECT_EQ(Job_("job").Status, "paused");
}

TEST_F(RunnerTest, RemovedJobGetsNoFurtherEventWriteOrFinish) {
  Prepare({Prepared("gone"), Prepared("stays")});
  Open();
  // The engine ignores cancellation for a while and keeps reporting, as a slow one might.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // The closure holds its own reference to the flag, since the engine goes on running after the
  // runner that called it has ended.
  engine.Set([release](const Context&, Job& job, core::ProgressQueue& q) {
    while (!*release) {
      core::Progress p;
      p.Done = 1;
      q.Offer(p);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The late outcome claims success on purpose: for a removed job it must reach neither the list
    // nor the totals.
    job.Status = std::string(core::StatusDone);
    return Error{};
  });
  m->SetMaxConcurrent(1);  // "stays" waits
  m->scheduleNext(root);
  // Waits until a progress report has been saved, so that the removal falls in the middle of a run
  // that is already writing.
  ASSERT_TRUE(Eventually([&] { return QueueFile().find("\"done\": 1") != std::string::npos; }));
  m->Remove("gone");
  // Counted after Remove has returned, so an update published by the removal itself is included
  // and any later growth comes from the abandoned run.
  const size_t events = recorder->updates().size();
  m->waitRunners();  // the runner ends without waiting for the engine
  // The engine keeps offering a report about every 2 ms, so dozens of them arrive for the removed
  // job in this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  *release = true;
  engine.WaitIdle();
  // Once the engine has returned its outcome, this leaves time for a wrong event or write to show
  // up before the checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(recorder->updates().size(), events);
  EXPECT_TRUE(recorder->finished().empty());
  EXPECT_THAT(QueueFile(), ::testing::Not(HasSubstr("gone")));
  EXPECT_EQ(m->Stats(), Stats{});
}

TEST_F(RunnerTest, AWakeStartsAsManyAsThereAreFreeSlots) {
  std::vector<Job> jobs;
  for (const char* id : {"j1", "j2", "j3", "j4", "j5"}) jobs.push_back(Prepared(id));
  jobs[1].RetryAt = kStartMs + 1;  // waits for a retry: passed over
  Prepare(jobs);
  Open();
  engine.Set(runUntilCancelled());
  // Walks the list, so the result is in queue order and not in the order in which the runners
  // started.
  auto active = [&] {
    std::vector<std::string> out;
    for (const auto& j : m->List())
      if (j.Status == "probing" || j.Status == "downloading") out.push_back(j.ID);
    return out;
  };
  // One wake fills all three slots, and j2 is skipped because its retry time is 1 ms ahead.
  m->scheduleNext(root);
  EXPECT_EQ(active(), (std::vector<std::string>{"j1", "j3", "j4"}));
  m->scheduleNext(root);
  EXPECT_EQ(active(), (std::vector<std::string>{"j1", "j3", "j4"})) << "no free slot";
  clock->store(kStartMs + 1);
  // The order becomes j5, j1, j2, j3, j4. With j1 still running and two slots freed by the pauses,
  // the next wake has to take j5 and j2, which is due now that the clock has moved.
  ASSERT_FALSE(m->Move("j5", "top"));
  ASSERT_FALSE(m->Pause("j3"));
  ASSERT_FALSE(m->Pause("j4"));
  // A slot is free only when its runner has ended, so both pauses must have taken effect before
  // the next wake.
  ASSERT_TRUE(Eventually([&] { return Job_("j3").Status == "paused" && Job_("j4").Status == "paused"; }));
  m->scheduleNext(root);
  EXPECT_EQ(active(), (std::vector<std::string>{"j5", "j1", "j2"})) << "the queue order is the start order";
}

// The loop wakes at once when a job is added, resumed or ends, not only at its period.
TEST_F(RunnerTest, TheSchedulerWakesAtOnceWhenAJobIsAddedResumedOrEnds) {
  Options o = options();
  // With a period of an hour, any start seen within the test must come from a wake caused by an
  // event.
  o.timing.wake = std::chrono::hours(1);
  Open(o);
  m->SetMaxConcurrent(1);
  auto release = std::make_shared<std::atomic<bool>>(false);
  engine.Set([release](const Context& ctx, Job& job, core::ProgressQueue& q) {
    while (!*release && !ctx.Done()) ctx.Wait(std::chrono::milliseconds(1));
    return ctx.Done() ? ctx.Err() : finishWith("x")(ctx, job, q);
  });
  std::thread loop([&] { m->Run(root); });
  const std::string first = Add("http://127.0.0.1/a");
  EXPECT_TRUE(Eventually([&] { return Job_(first).Status == "downloading"; })) << "added";
  AddOptions paused;
  paused.Paused = true;
  const std::string second = Add("http://127.0.0.1/b", paused);
  // The first job still holds the only slot, so the resumed one has to wait; it can start only
  // through the wake that the first job's end brings.
  ASSERT_FALSE(m->Resume(second));
  *release = true;
  EXPECT_TRUE(Eventually([&] { return Job_(first).Status == "done"; }));
  EXPECT_TRUE(Eventually([&] { return Job_(second).Status == "done"; })) << "resumed, started when the first ended";
  // Run returns only after its context is cancelled; joining first would hang.
  root.Cancel();
  loop.join();
}

TEST_F(RunnerTest, NothingStartsWhileNotAllowed) {
  Prepare({Prepared("job")});
  Open();
  auto allowed = std::make_shared<std::atomic<bool>>(false);
  // The permission is asked for at each wake, so setting the flag later is enough and the manager
  // need not be opened again.
  m->CanStart = [allowed] { return allowed->load(); };
  engine.Set(finishWith("x"));
  // Repeated wakes with a job held back must neither start it nor count as idle: work is still
  // queued.
  for (int i = 0; i < 3; ++i) m->scheduleNext(root);
  EXPECT_EQ(Job_("job").Status, "queued");
  EXPECT_EQ(*idles, 0);
  *allowed = true;
  WakeAndSettle();
  EXPECT_EQ(Job_("job").Status, "done");
}

TEST_F(RunnerTest, IdleFiresOncePerBusyEdgeAndNotWithAPausedJob) {
  Open();
  engine.Set(finishWith("x"));
  m->scheduleNext(root);  // nothing to do at start: no idle
  EXPECT_EQ(*idles, 0);

  Add("http://127.0.0.1/a");
  WakeAndSettle();  // busy, starts and finishes
  // Further wakes on an idle queue must not repeat the notice, which belongs to the change from
  // busy to idle and not to the state.
  m->scheduleNext(root);
  m->scheduleNext(root);
  EXPECT_TRUE(Eventually([&] { return *idles == 1; }));

  AddOptions paused;
  paused.Paused = true;
  Add("http://127.0.0.1/p", paused);
  Add("http://127.0.0.1/b");
  WakeAndSettle();
  m->scheduleNext(root);
  // A notice that must not come cannot be polled for, so a wrong one is given a little time to
  // arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(*idles, 1) << "a paused job keeps the idle notice back";

  // The list holds the jobs in the order they were added, a, p, b, so index 1 is the paused one.
  m->Remove(m->List()[1].ID);  // the paused one
  Add("http://127.0.0.1/c");
  WakeAndSettle();
  m->scheduleNext(root);
  EXPECT_TRUE(Eventually([&] { return *idles == 2; })) << "fires again after the next busy period";
}

TEST_F(RunnerTest, QuittingLeavesRunningJobsPaused) {
  Prepare({Prepared("a"), Prepared("b"), Prepared("c")});
  Open();
  engine.Set(runUntilCancelled());
  // Two slots for three jobs: c never gets a runner and so must still be "queued" after the quit,
  // not paused with the others.
  m->SetMaxConcurrent(2);
  std::thread loop([&] { m->Run(root); });
  ASSERT_TRUE(Eventually([&] { return Job_("b").Status == "downloading"; }));
  root.Cancel();
  // The statuses are read right after the join, so Run must not return before its runners have
  // recorded their outcomes.
  loop.join();
  EXPECT_EQ(Job_("a").Status, "paused");
  EXPECT_EQ(Job_("b").Status, "paused");
  EXPECT_EQ(Job_("c").Status, "queued");
  // The quit folds the journal into queue.json: the file alone holds the whole list.
  auto whole = decodeQueue(ReadFile(state.path() + "/queue.json").value_or(""));
  EXPECT_TRUE(whole.problems.empty());
  EXPECT_EQ(whole.jobs, m->List());
  const std::string journal = ReadFile(state.path() + "/queue.journal").value_or("");
  EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 1) << "only the line naming queue.json: " << journal;
  // The first manager is destroyed before another is opened on the same state directory, so that
  // the second reads only what was saved.
  m.reset();
  Open();
  EXPECT_EQ(Job_("a").Status, "paused") << "as written at quit";
  EXPECT_EQ(Job_("a").Segs, (std::vector<core::Span>{{0, 99}}));
}

// What was running when the program ended, by a quit or a crash, is queued again at the next
// start when unfinished downloads are resumed at start, and paused otherwise; what the user
// paused stays paused.
TEST_F(RunnerTest, ResumeAtStartQueuesWhatAQuitOrACrashStopped) {
  // A crash is imitated by a record saved as "downloading" that has no runner behind it.
  Job crashed = Prepared("crashed");
  crashed.Status = "downloading";
  crashed.Done = 10;
  Prepare({Prepared("a"), Prepared("b"), Prepared("mine"), crashed});
  Open();
  EXPECT_EQ(Job_("crashed").Status, "paused") << "left running by a crash: paused without the setting";
  ASSERT_FALSE(m->Resume("crashed"));
  engine.Set(runUntilCancelled());
  m->SetMaxConcurrent(4);
  std::thread loop([&] { m->Run(root); });
  for (const char* id : {"a", "b", "mine", "crashed"})
    ASSERT_TRUE(Eventually([&] { return Job_(id).Status == "downloading"; })) << id;
  // Gives one job a pause by the user, to be told apart from the pauses that the quit causes.
  ASSERT_FALSE(m->Pause("mine"));
  ASSERT_TRUE(Eventually([&] { return Job_("mine").Status == "paused"; }));
  root.Cancel();
  loop.join();
  // All four read "paused" here, yet the next start must treat "mine" differently; the saved state
  // therefore has to hold more than the status.
  for (const char* id : {"a", "b", "mine", "crashed"}) EXPECT_EQ(Job_(id).Status, "paused") << id;

  // Both cases open the same state in turn with no run between them, so having been queued at the
  // first start must not keep the jobs from being "paused" at the second.
  const std::pair<bool, const char*> cases[] = {{true, "queued"}, {false, "paused"}};
  for (const auto& [resume, stopped] : cases) {
    SCOPED_TRACE(resume ? "resumed at start" : "not resumed at start");
    m.reset();
    Options o = options();
    o.resumeUnfinished = resume;
    Open(o);
    for (const char* id : {"a", "b", "crashed"}) EXPECT_EQ(Job_(id).Status, stopped) << id;
    EXPECT_EQ(Job_("mine").Status, "paused") << "paused by the user before the quit";
    EXPECT_EQ(Job_("a").Segs, (std::vector<core::Span>{{0, 99}})) << "the progress is kept";
  }
}

// A job the program left "verifying" (it ended while the checksum was computed) is verified
// again at the next start: it becomes "done" only with a matching digest.
TEST_F(RunnerTest, AJobLoadedAsVerifyingIsVerifiedAgain) {
  const std::string content = "hello, queue";
  const std::string digest = *core::HashFile(downloads.Write("probe", content), "sha256");
  struct Case {
    const char* name;
    std::string checksum;
    // Whether the downloaded file is still on disk when the program starts again.
    bool file;
    const char* status;
    const char* verified;
    std::string error;  // prefix
    Stats stats;
  } cases[] = {
      {"digest matches", "sha256:" + digest, true, "done", "ok", "", {1, 12}},
      {"digest differs", "sha256:" + std::string(64, '0'), true, "error", "mismatch", "checksum mismatch", {}},
      {"file gone", "sha256:" + digest, false, "error", "mismatch", "couldn't verify checksum: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state.path() + "/stats.json");
    fs::remove(downloads.path() + "/file.bin");
    if (c.file) downloads.Write("file.bin", content);
    Job j = Prepared("v");
    j.Status = "verifying";
    j.Filename = "file.bin";
    // All 12 bytes are already downloaded, so only the verification is left to do.
    j.Size = j.Done = 12;
    j.Checksum = c.checksum;
    Prepare({j});
    recorder->Clear();
    Open();
    // Opening alone does not verify anything; the job keeps its status until the loop runs.
    EXPECT_EQ(Job_("v").Status, "verifying");
    // Each case cancels a child context. Cancelling root would also end the loops of the cases
    // that follow.
    Context loop = root.WithCancel();
    std::thread run([&] { m->Run(loop); });
    EXPECT_TRUE(Eventually([&] { return Job_("v").Status != "verifying"; }));
    loop.Cancel();
    run.join();
    EXPECT_EQ(engine.calls(), 0) << "nothing is downloaded again";
    Job got = Job_("v");
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.Verified, c.verified);
    // Only the start of the message is fixed: a mismatch goes on with the computed digest and a
    // missing file with the reason it could not be read.
    EXPECT_THAT(got.Error, StartsWith(c.error));
    EXPECT_EQ(m->Stats(), c.stats);
    EXPECT_EQ(*Load(state.path()), std::vector<Job>{got}) << "the outcome is written";
    ASSERT_EQ(recorder->finished().size(), 1u);
    m.reset();
  }
}

// While the checksum is computed the file says "verifying", so that a program that ends then
// verifies the job again at its next start instead of taking it as done.
TEST_F(RunnerTest, VerifyingIsOnDiskWhileTheChecksumIsComputed) {
  Prepare({});
  Open();
  // Atomic because the callback may set it on a runner's thread while the test's thread reads it.
  std::atomic<bool> seen{false};
  // Reads the file from inside the notification, which demands an order: "verifying" has to be
  // saved before it is published. A check made after the run would find only the final status.
  m->OnUpdate = [&](const Job& j) {
    if (j.Status == "verifying") {
      auto saved = parseQueue(QueueFile());
      seen = saved.size() == 1 && saved[0].Status == "verifying";
    }
  };
  AddOptions o;
  o.Checksum = "sha256:" + std::string(64, '0');
  Add("http://127.0.0.1/file", o);
  engine.Set(finishWith("content"));
  WakeAndSettle();
  EXPECT_TRUE(seen);
}

// The engine leaves a finished file's side file marked complete; the runner removes it once
// "done" is on disk, and never before.
Behaviour finishMarkingComplete(std::string content) {
  return [content, finish = finishWith(content)](const Context& ctx, Job& job, core::ProgressQueue& q) {
    // The wrapped behaviour runs first because it sets the job's Filename, from which the side
    // file's path is made; if it fails, no side file is written.
    if (Error e = finish(ctx, job, q)) return e;
    const int64_t size = static_cast<int64_t>(content.size());
    // One segment covering the whole file. For the 7 bytes of "content" it is start 0, 7 bytes
    // done and last byte 6, as the end is inclusive.
    core::Meta m{job.URL, {}, size, "", "", {core::SegMeta{0, size, size - 1}}, true};
    return core::SaveMeta(core::MetaPath(JoinPath(job.Dir, job.Filename)), m);
  };
}

TEST_F(RunnerTest, AFinishedFilesSideFileGoesOnceDoneIsSaved) {
  const std::string side = downloads.path() + "/file.bin" + std::string(core::kMetaExt);
  struct Case {
    const char* name;
    std::string checksum;
    bool saveFails;
    const char* status;
    bool sideFileStays;
  } cases[] = {
      {"done", "", false, "done", false},
      {"done, verified", "sha256:" + sha256Hex("content"), false, "done", false},
      {"done but queue.json cannot be written", "", true, "done", true},
      {"checksum differs", "sha256:" + std::string(64, '0'), false, "error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(downloads.path() + "/file.bin");
    // Lifts the block that the failing case leaves behind; otherwise Prepare could not write the
    // state for the next one.
    UnblockStateWrites();
    Prepare({});
    Open();
    AddOptions o;
    o.Checksum = c.checksum;
    std::string id = Add("http://127.0.0.1/file", o);
    engine.Set(finishMarkingComplete("content"));
    // Turns false if the side file is already missing when "done" is announced, which would mean
    // that it went before the status was saved.
    bool sideFileGoneWithDoneSaved = true;
    m->OnUpdate = [&](const Job& j) {
      if (j.Status == "done" && !fs::exists(side)) sideFileGoneWithDoneSaved = false;  // emitted before the write
    };
    // Blocked only after the job was added, so the adding is saved and just the outcome fails to
    // reach the disk. The job is still "done" in memory, but its side file has to stay.
    if (c.saveFails) BlockStateWrites();
    WakeAndSettle();
    EXPECT_EQ(Job_(id).Status, c.status);
    EXPECT_EQ(fs::exists(side), c.sideFileStays);
    EXPECT_TRUE(sideFileGoneWithDoneSaved);
    EXPECT_TRUE(fs::exists(downloads.path() + "/file.bin"));
  }
}

// Side files left marked complete (the program ended before it removed one, or the job went
// off the list meanwhile) go when nothing can need them any more; a partial download keeps its own.
TEST_F(RunnerTest, LeftoverCompleteSideFilesAreSettled) {
  auto sideOf = [&](const std::string& name) { return downloads.path() + "/" + name + std::string(core::kMetaExt); };
  // Writes a 7-byte file together with its side file; a partial one records 3 of the 7 bytes as
  // done.
  auto leave = [&](const std::string& name, const std::string& url, bool complete) {
    downloads.Write(name, "content");
    core::Meta m{url, {}, 7, "", "", {core::SegMeta{0, complete ? 7 : 3, 6}}, complete};
    ASSERT_FALSE(core::SaveMeta(sideOf(name), m));
  };
  // Derives the URL from the name, so the job matches a side file from leave only when that was
  // given the same URL.
  auto job = [&](const std::string& id, const std::string& name, const char* status) {
    Job j = Prepared(id);
    j.URL = "http://127.0.0.1/" + name;
    j.Filename = name;
    j.Status = status;
    return j;
  };
  leave("done.bin", "http://127.0.0.1/done.bin", true);
  leave("reused.bin", "http://127.0.0.1/other-link", false);  // another job's partial download
  leave("removed.bin", "http://127.0.0.1/removed.bin", true);
  leave("restarted.bin", "http://127.0.0.1/restarted.bin", true);
  leave("paused.bin", "http://127.0.0.1/paused.bin", false);
  // Job "u" is done, but the side file beside its file names another URL and is partial, so it
  // must be left alone.
  Prepare({job("d", "done.bin", "done"), job("u", "reused.bin", "done"), job("r", "removed.bin", "verifying"),
           job("s", "restarted.bin", "done"), job("p", "paused.bin", "paused")});
  Open();
  EXPECT_FALSE(fs::exists(sideOf("done.bin"))) << "done is on disk: the side file goes at the start";
  EXPECT_TRUE(fs::exists(sideOf("reused.bin"))) << "not this job's";
  EXPECT_TRUE(fs::exists(sideOf("removed.bin"))) << "not done yet";
  // Removing the job ends the last need for a side file marked complete, even though the job never
  // became "done".
  m->Remove("r");
  EXPECT_FALSE(fs::exists(sideOf("removed.bin")));
  ASSERT_FALSE(m->Restart("s"));
  EXPECT_FALSE(fs::exists(sideOf("restarted.bin")));
  m->Remove("p");
  EXPECT_TRUE(fs::exists(sideOf("paused.bin"))) << "a partial download keeps its side file, as Remove keeps files";
  // Settling concerns the side files only. Even Restart leaves a finished file in place, whereas
  // the partial file of a stopped run is deleted in the test below.
  for (const char* name : {"done.bin", "removed.bin", "restarted.bin", "paused.bin"}) {
    EXPECT_TRUE(fs::exists(downloads.path() + "/" + name)) << name;
  }
}

TEST_F(RunnerTest, CancelAndRestartWaitForTheRunner) {
  Prepare({Prepared("cancel"), Prepared("restart")});
  Open();
  // Writes a partial file, reports its name, and keeps it open until cancelled.
  engine.Set([](const Context& ctx, Job& job, core::ProgressQueue& q) {
    // Each job gets a file name of its own, so the checks can tell whose partial file was deleted.
    job.Filename = job.ID + ".part.bin";
    (void)WriteFileAtomic(JoinPath(job.Dir, job.Filename), "partial");
    core::Progress p;
    p.Fields = core::FieldsOf(job);
    while (!q.Offer(p) && !ctx.Done()) ctx.Wait(std::chrono::milliseconds(1));
    ctx.WaitDone();
    return ctx.Err();
  });
  m->scheduleNext(root);
  m->scheduleNext(root);
  // The names must have reached the list first: Cancel and Restart can only delete a file that the
  // record names.
  ASSERT_TRUE(Eventually([&] { return Job_("restart").Filename == "restart.part.bin"; }));
  ASSERT_TRUE(Eventually([&] { return Job_("cancel").Filename == "cancel.part.bin"; }));

  // The job and its file are checked without any wait, so Cancel may return only when the runner
  // has ended and both are gone.
  ASSERT_FALSE(m->Cancel("cancel"));
  EXPECT_FALSE(m->Get("cancel").has_value());
  EXPECT_FALSE(fs::exists(downloads.path() + "/cancel.part.bin"));

  ASSERT_FALSE(m->Restart("restart"));
  Job r = Job_("restart");
  EXPECT_EQ(r.Status, "queued") << "the runner's own outcome came first";
  EXPECT_EQ(r.Filename, "");
  EXPECT_FALSE(fs::exists(downloads.path() + "/restart.part.bin"));
  // Gives a late outcome of the old run the chance to appear; it must not replace the new "queued"
  // with "paused".
  m->waitRunners();
  EXPECT_EQ(Job_("restart").Status, "queued");
}

// Counts the queue's saves: each one ends by closing the journal after writing it (a whole save
// starts a new one, written as queue.journal.tmp). Closes alternate with opens, so the kernel
// merges none of them.
class QueueRewrites {
 public:
  // The descriptor is non-blocking so that Take can read until nothing is left and return. The
  // checks are EXPECT because a fatal assertion cannot be used in a constructor.
  explicit QueueRewrites(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_CLOSE_WRITE), 0);
  }
  ~QueueRewrites() { ::close(fd_); }
  // Returns the saves since the previous call and consumes them, so successive calls measure
  // separate stretches of time.
  int Take() {
    int n = 0;
    // The bytes are read as inotify_event records, so the buffer needs their alignment. One read
    // may return several records.
    alignas(inotify_event) char buf[16384];
    // With no events left the read returns -1, which ends the loop.
    for (ssize_t got; (got = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + got;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // An event about the directory itself carries no name and has a length of 0.
        const std::string_view name = ev->len ? ev->name : "";
        if ((ev->mask & IN_CLOSE_WRITE) && (name == "queue.journal" || name == "queue.journal.tmp")) ++n;
        // Records vary in size: len covers the name with its padding, so it has to be added to the
        // fixed part to reach the next one.
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return n;
  }

 private:
  int fd_;
};

TEST_F(RunnerTest, RunningJobsShareProgressRewrites) {
  std::vector<Job> jobs;
  for (int i = 0; i < 4; ++i) jobs.push_back(Prepared("j" + std::to_string(i)));
  Prepare(jobs);
  Options o = options();
  // Publishing is made 40 times as frequent as saving, so a save at every tick would go far beyond
  // the limit checked below.
  o.timing.publish = 5ms;
  o.timing.progressSave = 200ms;
  Open(o);
  engine.Set([](const Context& ctx, Job&, core::ProgressQueue& q) {
    // Wait returns false once the context is cancelled, which ends the loop; until then there is a
    // report about every millisecond.
    for (int64_t done = 1; ctx.Wait(1ms); ++done) {
      core::Progress p;
      p.Done = done;
      p.Conns = 1;
      q.Offer(p);
    }
    return ctx.Err();
  });
  m->SetMaxConcurrent(4);
  for (int i = 0; i < 4; ++i) m->scheduleNext(root);
  auto savedDone = [&] {
    int64_t sum = 0;
    // Sums what is on disk, not the live counters; a load that fails counts as nothing saved.
    for (const Job& j : Load(state.path()).value_or(std::vector<Job>{})) sum += j.Done;
    return sum;
  };
  ASSERT_TRUE(Eventually([&] { return savedDone() > 0; })) << "ticks write the counters";

  // Watching begins after the first progress save, so the writes made by opening and starting the
  // jobs are not counted.
  QueueRewrites rewrites(state.path());
  const int64_t before = savedDone();
  std::this_thread::sleep_for(1s);  // 4 runners × 200 ticks
  // One second holds five periods of 200 ms, and one more save may fall at the edge. Four runners
  // saving separately could reach about 20.
  EXPECT_LE(rewrites.Take(), 6) << "at most one progress rewrite per 200 ms, whatever the number of runners";
  EXPECT_TRUE(Eventually([&] { return savedDone() > before; })) << "the saved counters keep moving";

  // The outcomes come close together and are each written, none skipped.
  root.Cancel();
  m->waitRunners();
  const std::string text = QueueFile();
  size_t paused = 0;
  // Moves one character past each match, so that the search does not find the same one again.
  for (size_t at = 0; (at = text.find("\"status\": \"paused\"", at)) != std::string::npos; ++at) ++paused;
  EXPECT_EQ(paused, 4u) << text;
}

// A bulk operation changes every job it concerns and writes the state once, however many.
TEST_F(RunnerTest, BulkOperationsWriteTheStateOnce) {
  std::vector<Job> jobs;
  for (int i = 0; i < 20; ++i) {
    Job j = Prepared("j" + std::to_string(i));
    // Of the 20 jobs, 5 are "done", 5 "error" and 10 "paused", which gives the 15 that ResumeAll
    // can queue.
    j.Status = i % 4 == 0 ? "done" : i % 4 == 1 ? "error" : "paused";
    jobs.push_back(j);
  }
  Prepare(jobs);
  Open();
  // Keeps the queued jobs from starting, since a run would add saves of its own to the count.
  m->CanStart = [] { return false; };
  QueueRewrites rewrites(state.path());
  // Counts in the saved state. Load may be called between two Takes because only the closing of a
  // file opened for writing is counted.
  auto count = [&](const char* status) {
    int n = 0;
    const auto saved = Load(state.path());
    for (const Job& j : *saved) n += j.Status == status;
    return n;
  };

  m->ResumeAll();
  EXPECT_EQ(rewrites.Take(), 1);
  EXPECT_EQ(count("queued"), 15);
  // The saves are merged but the updates are not: each changed job is announced.
  EXPECT_EQ(recorder->updates().size(), 15u);

  m->PauseAll();
  EXPECT_EQ(rewrites.Take(), 1);
  EXPECT_EQ(count("paused"), 15);

  m->ClearCompleted();
  EXPECT_EQ(rewrites.Take(), 1);
  EXPECT_EQ(Load(state.path())->size(), 15u);
  EXPECT_EQ(m->List().size(), 15u);
  // The second call finds no finished job, and an operation that changes nothing must not write.
  m->ClearCompleted();
  EXPECT_EQ(rewrites.Take(), 0) << "nothing finished: nothing written";
}

// Many jobs reporting at once while the interface reads and changes the queue: run under TSan.
TEST_F(RunnerTest, ConcurrentRunsAndOperations) {
  std::vector<Job> jobs;
  for (int i = 0; i < 6; ++i) jobs.push_back(Prepared("j" + std::to_string(i)));
  Prepare(jobs);
  Open();
  engine.Set([](const Context& ctx, Job& job, core::ProgressQueue& q) {
    job.Filename = job.ID + ".bin";
    // Reports 0, 10, 20 and so on up to 300 and then finishes, so a run lasts roughly 10 ms and
    // the operations below hit jobs in every phase.
    for (int64_t done = 0; !ctx.Done(); done += 10) {
      core::Progress p;
      p.Done = done;
      p.Segs = {{done, 1000}};
      p.Conns = 1;
      p.Fields = core::FieldsOf(job);
      // The result is ignored: a report that is not taken is made up for by the next one.
      q.Offer(p);
      if (done >= 300) return finishWith("abc")(ctx, job, q);
      ctx.Wait(std::chrono::microseconds(300));
    }
    return ctx.Err();
  });
  m->SetMaxConcurrent(4);
  std::thread loop([&] { m->Run(root); });
  std::thread ui([&] {
    for (int i = 0; i < 200; ++i) {
      auto list = m->List();
      if (list.empty()) continue;
      // The list has six jobs and there are five operations, so every 30 steps each position meets
      // each operation once.
      const std::string id = list[static_cast<size_t>(i) % list.size()].ID;
      switch (i % 5) {
        case 0: m->Move(id, "up"); break;
        // Whether a pause or resume is accepted depends on how far the job has got, so the results
        // are not checked.
        case 1: m->Pause(id); break;
        case 2: m->Resume(id); break;
        case 3: (void)m->Get(id); break;
        case 4: (void)m->HasURL("http://127.0.0.1/file"); break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ui.join();
  // The last operations may have left jobs paused, and those would never finish by themselves.
  m->ResumeAll();
  EXPECT_TRUE(Eventually([&] {
    for (const auto& j : m->List())
      if (j.Status != "done") return false;
    return true;
  }));
  root.Cancel();
  loop.join();
  // Pauses and resumes may have run a job several times, yet each of the six is counted once.
  EXPECT_EQ(m->Stats().Files, 6);
  EXPECT_EQ(Load(state.path())->size(), 6u);
}

}  // namespace
}  // namespace corvel::queue::testing
