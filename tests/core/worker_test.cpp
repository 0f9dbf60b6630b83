/*
 * Runs a Worker, and finally the stall guard alone, against a loopback server told to stall, drop,
 * misanswer or slow down. A test registers a file with such options, takes the fixture's one
 * worker from worker(), calls Run, then checks the target with written(), the requests with
 * ranges() and the worker's counters. Cur is the next byte to fetch and End the last one wanted,
 * so a finished range has Cur at End + 1. A test that calls worker() in a loop must close fd_
 * itself and set it to -1 before the next round.
 */
#include "core/worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "core/limit.h"
#include "core/stall.h"
#include "support/engine_delays.h"
#include "support/http_server.h"
#include "support/tempdir.h"

using namespace corvel;
using namespace corvel::core;
using namespace std::chrono_literals;

namespace {

// Short fixed delays so retries run in milliseconds; the stall limit stays long enough for a
// loaded machine except in the tests about stalls.
class WorkerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // -1 means that a test has closed the file already; closing the old number again could hit a
    // descriptor opened since.
    if (fd_ >= 0) close(fd_);
  }

  // A worker for the whole of path, writing into a fresh target file.
  Worker& worker(const std::string& path, int64_t total, bool single = true) {
    target_ = JoinPath(dir_.path(), "target.bin");
    // Rounds of a loop share this path, so O_TRUNC removes what the previous round wrote.
    fd_ = open(target_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    // The extended file reads as zeros, which lets tests see bytes that were not touched. With an
    // unknown size it starts empty and grows with the writes.
    if (total > 0) {
      EXPECT_EQ(ftruncate(fd_, total), 0);
    }
    // Sets the range and target anew on the same object. Written is left alone, so it keeps adding
    // up over several rounds.
    w_.File = fd_;
    w_.Start = 0;
    w_.Cur = 0;
    // The end is inclusive: a total of 100000 gives 99999. An unknown total uses openEnd until the
    // data ends.
    w_.End = total > 0 ? total - 1 : openEnd;
    w_.Reserved = -1;
    w_.Total = total;
    w_.URL = srv_.URL(path);
    w_.SingleStream = single;
    return w_;
  }
  // The fallback text can't equal a test's body, so an unreadable file fails the comparison.
  std::string written() { return ReadFile(target_).value_or("<unreadable>"); }
  std::vector<std::string> ranges(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : srv_.Requests(path)) out.push_back(r.Range());
    return out;
  }

  // The first retry wait is 20 ms and the stall limit 5 s; the tests about stalls set their own
  // limit.
  EngineDelays delays_{20ms, 5s};
  HttpServer srv_;
  TempDir dir_;
  std::string target_;
  int fd_ = -1;
  Worker w_;
};

TEST_F(WorkerTest, WholeRangeIsAskedForOnceAndTheNextRangeReusesTheConnection) {
  // Every further request would wait one round trip: a large range is one request.
  std::string body = RandomBytes(9000000, 3);
  srv_.AddFile("/f", body);
  Worker& w = worker("/f", 9000000);
  // Leaves the second half of the file for the next range.
  w.End = 4499999;
  ASSERT_FALSE(w.Run(Context::Background()));
  EXPECT_EQ(ranges("/f"), (std::vector<std::string>{"bytes=0-4499999"}));
  // After a run Reserved stands at the last byte that was asked for.
  EXPECT_EQ(w.Reserved.load(), 4499999);
  // A range taken over later goes out on the same keep-alive connection.
  w.setRange(4500000, 8999999);
  ASSERT_FALSE(w.Run(Context::Background()));
  EXPECT_EQ(ranges("/f"), (std::vector<std::string>{"bytes=0-4499999", "bytes=4500000-8999999"}));
  auto reqs = srv_.Requests("/f");
  EXPECT_EQ(reqs[0].connectionId, reqs[1].connectionId);
  EXPECT_EQ(written(), body);
  EXPECT_EQ(w.Cur.load(), 9000000);
  // Written sums both runs, while Cur is simply one past the second range.
  EXPECT_EQ(w.Written.load(), 9000000);
  EXPECT_EQ(w.Reserved.load(), 8999999);
}

TEST_F(WorkerTest, EndLoweredDuringTheRequestStopsItAndNothingPastTheNewEndIsWritten) {
  constexpr int64_t size = 6 << 20;
  std::string body = RandomBytes(size, 6);
  // 6 MiB at 2 MiB/s take about three seconds, long enough to lower the end while data is still
  // coming.
  srv_.AddFile("/f", body, FileOptions{.rateLimit = 2 << 20});
  Worker& w = worker("/f", size, false);
  // Fills the target with 'x', so a byte written past the new end shows up even if it is zero.
  ASSERT_EQ(pwrite(fd_, std::string(size, 'x').data(), size, 0), size);

  Error err;
  // Lets the wait below finish if Run returns early; otherwise a failure before 256 KiB would
  // leave it looping forever.
  std::atomic<bool> ended{false};
  std::thread run([&] {
    err = w.Run(Context::Background());
    ended = true;
  });
  while (w.Cur.load() < (256 << 10) && !ended) std::this_thread::sleep_for(5ms);
  int64_t newEnd;
  {  // what a take-over does to the worker's range
    // Under the lock the worker can't move past the new end between reading Cur and storing End.
    // With Cur at 262144 the new end is 786432, still ahead of the writes.
    std::lock_guard lk(w.RangeMu);
    newEnd = w.Cur.load() + (512 << 10);
    w.End.store(newEnd);
  }
  // err is a plain variable set by the thread, so it may be read only after the join.
  run.join();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(w.Cur.load(), newEnd + 1);
  // Bytes 0 to newEnd inclusive, hence one more than newEnd.
  EXPECT_EQ(w.Written.load(), newEnd + 1);
  std::string got = written();
  ASSERT_EQ(got.size(), static_cast<size_t>(size));
  EXPECT_EQ(got.substr(0, newEnd + 1), body.substr(0, newEnd + 1));
  EXPECT_EQ(got.find_first_not_of('x', newEnd + 1), std::string::npos) << "written past the new end";
  EXPECT_EQ(ranges("/f"), (std::vector<std::string>{"bytes=0-6291455"}));  // one request, cut short
  // Its connection was left mid-answer: closed, not reused.
  w.setRange(newEnd + 1, newEnd + 1000);
  ASSERT_FALSE(w.Run(Context::Background()));
  auto reqs = srv_.Requests("/f");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].connectionId, reqs[1].connectionId);
}

TEST_F(WorkerTest, RangeInTheMiddleTouchesNothingElse) {
  std::string body = RandomBytes(100000, 4);
  srv_.AddFile("/f", body);
  Worker& w = worker("/f", 100000, false);
  // Both move together: Cur decides where the request begins, Start where the range does.
  w.Start = w.Cur = 1000;
  w.End = 1999;
  ASSERT_FALSE(w.Run(Context::Background()));
  EXPECT_EQ(ranges("/f"), std::vector<std::string>{"bytes=1000-1999"});
  std::string got = written();
  EXPECT_EQ(got.substr(1000, 1000), body.substr(1000, 1000));
  // Zeros on both sides are what ftruncate left there, so nothing was written outside the 1000
  // bytes asked for.
  EXPECT_EQ(got.substr(0, 1000), std::string(1000, '\0'));
  EXPECT_EQ(got.substr(2000), std::string(98000, '\0'));
}

TEST_F(WorkerTest, SingleStreamTakesAWholeFileAnswerAndEndsWhereTheDataEnds) {
  std::string body = RandomBytes(300000, 5);
  for (bool knownSize : {true, false}) {
    SCOPED_TRACE(knownSize ? "known size" : "unknown size");
    // In the unknown round the answer is chunked and announces no length, so only its end tells
    // the worker how much there is.
    srv_.AddFile("/f", body, {.ignoreRanges = true, .chunked = !knownSize});
    Worker& w = worker("/f", knownSize ? 300000 : -1);
    w.Start = w.Cur = 0;
    ASSERT_FALSE(w.Run(Context::Background()));
    EXPECT_EQ(written(), body);
    // The open end has been replaced by the last byte received: 300000 bytes give 299999.
    EXPECT_EQ(w.End.load(), 299999);
    EXPECT_EQ(srv_.RequestCount("/f"), 1);
    // worker() overwrites fd_ without closing it, so the round closes its own file here.
    close(fd_);
    fd_ = -1;
    srv_.ClearRequests();
  }
}

TEST_F(WorkerTest, RangeOfUnknownEndStopsWhenTheServerHasNoMore) {
  std::string body = RandomBytes(5000000, 6);
  srv_.AddFile("/f", body, {.unknownTotal = true});
  Worker& w = worker("/f", -1);
  ASSERT_FALSE(w.Run(Context::Background()));
  EXPECT_EQ(written(), body);
  // The worker started with an open end and no total; 5000000 bytes received settle it at 4999999.
  EXPECT_EQ(w.End.load(), 4999999);
}

TEST_F(WorkerTest, WholeFileAnswerToOneOfSeveralWorkersFailsAtOnce) {
  const std::string stopped =
      "the download link stopped working (expired or needs sign-in) (got %s, %d bytes): the partial file is kept "
      "— get a fresh link (or Resume) to continue";
  // total is the size the worker expects, while the server holds 200000 bytes. A match, or no
  // announced length, counts as a server that ignores ranges; another size or an HTML page counts
  // as a dead link.
  struct {
    const char* name;
    FileOptions opts;
    int64_t total;
    bool rangeIgnored;
    std::string message;
  } cases[] = {
      {"same file", {.ignoreRanges = true}, 200000, true, "server ignored Range, returned 200"},
      {"same file, length not announced", {.ignoreRanges = true, .chunked = true}, 200000, true,
       "server ignored Range, returned 200"},
      {"other size", {.ignoreRanges = true}, 999999, false, Sprintf(stopped, "application/octet-stream", 200000)},
      {"html page", {.html = true}, 200000, false, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.AddFile("/f", RandomBytes(200000, 7), c.opts);
    srv_.ClearRequests();
    Worker& w = worker("/f", c.total, false);
    // The worker starts mid-file, where a whole answer beginning at byte 0 is of no use to it.
    w.Start = w.Cur = 100000;
    Error err = w.Run(Context::Background());
    EXPECT_TRUE(IsPermanent(err));
    EXPECT_EQ(err.Is(errRangeIgnored), c.rangeIgnored);
    // Exactly one of the two errors is expected, so a caller can tell them apart.
    EXPECT_EQ(err.Is(errLinkStopped), !c.rangeIgnored);
    if (!c.message.empty()) {
      EXPECT_EQ(err.message(), c.message);
    }
    // The message also carries the length of the generated page, so only the part with the content
    // type is compared.
    if (c.opts.html) {
      EXPECT_TRUE(err.message().find("(got text/html") != std::string::npos) << err.message();
    }
    EXPECT_EQ(srv_.RequestCount("/f"), 1);  // no retries
    close(fd_);
    fd_ = -1;
  }
}

TEST_F(WorkerTest, PartialAnswerStartingElsewhereFailsWithoutRetries) {
  srv_.AddFile("/f", RandomBytes(100000, 8), {.contentRangeShift = 10});
  Worker& w = worker("/f", 100000);
  // Only Cur moves, which shows that the request starts there and not at Start. The server then
  // claims 510, and writing its data at 500 would put it ten bytes off.
  w.Cur = 500;
  Error err = w.Run(Context::Background());
  EXPECT_EQ(err.message(), "Content-Range start 510 != requested 500");
  EXPECT_TRUE(IsPermanent(err));
  EXPECT_EQ(srv_.RequestCount("/f"), 1);
}

TEST_F(WorkerTest, StatusesDecideBetweenRetryAndFailure) {
  // failTimes is the number of failures before the file is served, with -1 for no end to them.
  // Five attempts are the limit: a 500 sent four times still succeeds on the fifth.
  struct {
    int status;
    int failTimes;
    int wantRequests;
    std::string want;  // "" = success
    bool permanent;
  } cases[] = {
      {503, -1, 5, "worker 0: exhausted retries: unexpected status 503 Service Unavailable", false},
      {408, -1, 5, "worker 0: exhausted retries: unexpected status 408 Request Timeout", false},
      {429, 2, 3, "", false},
      {500, 4, 5, "", false},
      {404, -1, 1, "unexpected status 404 Not Found", true},
      {403, -1, 1, "unexpected status 403 Forbidden", true},
  };
  std::string body = RandomBytes(50000, 9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    srv_.AddFile("/f", body, {.failStatus = c.status, .failTimes = c.failTimes});
    srv_.ClearRequests();
    Worker& w = worker("/f", 50000);
    auto t0 = Clock::now();
    Error err = w.Run(Context::Background());
    // A successful run has an empty message, so this one line covers both outcomes.
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(IsPermanent(err), c.permanent);
    EXPECT_EQ(srv_.RequestCount("/f"), c.wantRequests);
    if (c.want.empty()) {
      EXPECT_EQ(written(), body);
    }
    // Back-off doubles: 1, 2, 4, 8 times the first wait before attempts 2 to 5.
    int waits[] = {0, 0, 1, 3, 7, 15};
    // Indexed by the number of requests: five mean waits of 1+2+4+8 = 15 units, or 300 ms, and
    // three mean 60 ms. Only a lower bound holds, since a loaded machine may take longer.
    EXPECT_GE(Clock::now() - t0, waits[c.wantRequests] * 20ms);
    close(fd_);
    fd_ = -1;
  }
}

TEST_F(WorkerTest, StalledOrDroppedAnswerIsRetriedFromTheLastWrittenByte) {
  std::string body = RandomBytes(1000000, 10);
  // The failure happens once in these cases, so the second request can complete the file.
  struct {
    const char* name;
    FileOptions opts;
  } cases[] = {
      {"stall", {.stallAfterBytes = 300000, .stallTimes = 1}},
      {"clean close", {.dropAfterBytes = 300000, .dropTimes = 1}},
      {"reset", {.dropAfterBytes = 300000, .dropTimes = 1, .dropWithReset = true}},
  };
  setStallTimeoutForTest(1s);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.AddFile("/f", body, c.opts);
    srv_.ClearRequests();
    Worker& w = worker("/f", 1000000);
    ASSERT_FALSE(w.Run(Context::Background()));
    EXPECT_EQ(written(), body);
    auto r = ranges("/f");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "bytes=0-999999");
    // The retry asks for the rest only (the bytes received before the failure are kept).
    int64_t from = std::stoll(r[1].substr(6));
    EXPECT_GT(from, 0);
    // The server sent 300000 bytes before it failed. The worker may have fewer, since a reset can
    // discard data not yet read.
    EXPECT_LE(from, 300000);
    EXPECT_EQ(r[1], Sprintf("bytes=%d-999999", from));
    close(fd_);
    fd_ = -1;
  }
}

TEST_F(WorkerTest, StallMessageNamesTheStallTime) {
  setStallTimeoutForTest(300ms);
  srv_.AddFile("/f", RandomBytes(100000, 11), {.stallAfterBytes = 1000});
  Worker& w = worker("/f", 100000);
  // Makes a single attempt without the retries of Run, whose final message would have other words
  // in front.
  attempt a = w.streamRange(Context::Background(), 0, 99999);
  EXPECT_EQ(a.err.message(), "connection stalled (no data for 300ms)");
  EXPECT_FALSE(a.permanent);
  // What arrived before the stall is written and counted, so a retry could start at byte 1000.
  EXPECT_EQ(w.Cur.load(), 1000);
  EXPECT_EQ(w.Written.load(), 1000);
}

TEST_F(WorkerTest, CancellationStopsAStalledTransferAndTheRetries) {
  // Longer than the 10 s allowed below, so a quick end can only come from the cancel.
  setStallTimeoutForTest(20s);
  srv_.AddFile("/f", RandomBytes(100000, 12), {.stallAfterBytes = 5000});
  Worker& w = worker("/f", 100000);
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    srv_.WaitForRequests("/f", 1);
    // Gives the 5000 bytes time to be written, which the check of Cur relies on.
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto t0 = Clock::now();
  Error err = w.Run(ctx);
  canceller.join();
  EXPECT_TRUE(err.Is(ErrCanceled)) << err.message();
  EXPECT_FALSE(IsPermanent(err));
  EXPECT_LT(Clock::now() - t0, 10s);
  // One request: a cancelled run isn't tried again, although its error is not permanent.
  EXPECT_EQ(srv_.RequestCount("/f"), 1);
  EXPECT_EQ(w.Cur.load(), 5000);
}

TEST_F(WorkerTest, FailedWriteIsPermanent) {
  srv_.AddFile("/f", RandomBytes(10000, 13));
  Worker& w = worker("/f", 10000);
  // A write through a read-only descriptor fails with EBADF. The test closes this one itself,
  // while TearDown closes fd_.
  int ro = open(target_.c_str(), O_RDONLY);
  w.File = ro;
  Error err = w.Run(Context::Background());
  close(ro);
  EXPECT_TRUE(IsPermanent(err));
  EXPECT_EQ(err.message(), "write: bad file descriptor");
  // A failing write ends the run at once, as asking the server again could not help.
  EXPECT_EQ(srv_.RequestCount("/f"), 1);
}

TEST_F(WorkerTest, SpeedLimitPacesTheWorker) {
  std::string body = RandomBytes(256 * 1024, 14);
  srv_.AddFile("/f", body);
  Worker& w = worker("/f", 256 * 1024);
  SetRateLimit(512 * 1024);
  auto t0 = Clock::now();
  Error err = w.Run(Context::Background());
  auto took = Clock::now() - t0;
  // The limit isn't tied to this worker, so it is lifted before ASSERT_FALSE, which would leave
  // the test on failure.
  SetRateLimit(0);
  ASSERT_FALSE(err);
  EXPECT_GE(took, 400ms);  // 256 KiB at 512 KiB/s is half a second
  EXPECT_EQ(written(), body);
}

TEST(StallGuard, FiresOnlyWhenNothingHappensForTheStallTime) {
  setStallTimeoutForTest(1s);
  {
    Context ctx = Context::Background().WithCancel();
    // The guard cancels the context it is given when it fires; that is how a stalled transfer gets
    // stopped.
    stallGuard g(ctx);
    EXPECT_FALSE(g.wrap(Error()));
    for (int i = 0; i < 8; i++) {  // kicked more often than the limit: never fires
      std::this_thread::sleep_for(100ms);
      g.kick();
    }
    g.pause();  // paused (held by the limiter): does not count
    // Longer than the 1 s limit, so a guard still counting while paused would have fired.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(g.fired());
    EXPECT_FALSE(ctx.Done());
    // A kick ends the pause and starts the count again.
    g.kick();
    ctx.WaitDone();  // now it fires
    EXPECT_TRUE(g.fired());
    // Once the guard has fired, the transfer's own error is replaced, because it would only
    // describe the effect of the cancel.
    EXPECT_EQ(g.wrap(Error::New("recv failure")).message(), "connection stalled (no data for 1s)");
    // Success stays success even after the guard fired.
    EXPECT_FALSE(g.wrap(Error()));
  }
  {
    Context ctx = Context::Background().WithCancel();
    stallGuard g(ctx);
    Error other = Error::New("connection reset");
    EXPECT_EQ(g.wrap(other), other);  // not fired: unchanged
  }
  setStallTimeoutForTest(20s);
  EXPECT_EQ(formatDuration(stallTimeout()), "20s");
  EXPECT_EQ(formatDuration(1500ms), "1.5s");
}

}  // namespace
