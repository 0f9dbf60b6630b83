#include "core/limit.h"

#include <gtest/gtest.h>

#include "core/job.h"

#include <algorithm>
#include <thread>
#include <vector>

using namespace corvel;
using namespace corvel::core;
using namespace std::chrono_literals;

namespace {

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

TEST(Limiter, UnlimitedReturnsAtOnceEvenWhenCancelled) {
  limiter l;
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto t0 = Clock::now();
  EXPECT_FALSE(l.wait(ctx, int64_t(1) << 40));
  l.setRate(1024);
  EXPECT_FALSE(l.wait(ctx, 0));  // nothing to pace
  EXPECT_LT(secondsSince(t0), 0.5);
}

// Concurrent callers queue behind one another: rate 1 MiB/s, four writers of 256 KiB at once
// are released about 0.25, 0.5, 0.75 and 1.0 s later.
TEST(Limiter, ConcurrentCallersAreReleasedOneAfterAnother) {
  limiter l;
  l.setRate(1048576);
  auto t0 = Clock::now();
  std::vector<double> released(4);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&, i] {
      EXPECT_FALSE(l.wait(Context::Background(), 262144));
      released[i] = secondsSince(t0);
    });
  for (auto& t : ts) t.join();
  std::sort(released.begin(), released.end());
  for (int i = 0; i < 4; i++) {
    EXPECT_GE(released[i], 0.25 * (i + 1) - 0.02) << "writer " << i;
    EXPECT_LE(released[i], 0.25 * (i + 1) + 1.0) << "writer " << i;
  }
}

TEST(Limiter, RaisingTheRateKeepsTimeAlreadyReserved) {
  limiter l;
  l.setRate(1048576);
  auto t0 = Clock::now();
  std::thread first([&] { EXPECT_FALSE(l.wait(Context::Background(), 524288)); });  // reserves 0.5 s
  std::this_thread::sleep_for(50ms);
  l.setRate(int64_t(1) << 40);
  EXPECT_FALSE(l.wait(Context::Background(), 1024));  // queued behind the first reservation
  EXPECT_GE(secondsSince(t0), 0.48);
  first.join();
}

TEST(Limiter, LoweringTheRateToZeroReleasesLaterCalls) {
  limiter l;
  l.setRate(1024);
  Context ctx = Context::Background().WithCancel();
  std::thread sleeper([&] { EXPECT_EQ(l.wait(ctx, 1 << 20), ErrCanceled); });  // ~1024 s reserved
  std::this_thread::sleep_for(50ms);
  l.setRate(0);
  auto t0 = Clock::now();
  EXPECT_FALSE(l.wait(Context::Background(), 1 << 20));
  EXPECT_LT(secondsSince(t0), 0.5);
  ctx.Cancel();
  sleeper.join();
}

TEST(Limiter, CancellationEndsTheSleepAtOnce) {
  limiter l;
  l.setRate(1024);
  Context ctx = Context::Background().WithCancel();
  auto t0 = Clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  Error err = l.wait(ctx, 1 << 20);
  canceller.join();
  EXPECT_TRUE(err.Is(ErrCanceled)) << err.message();
  EXPECT_LT(secondsSince(t0), 5.0);
}

TEST(Limiter, ReadSizeFollowsTheRate) {
  struct {
    int64_t rate, want;
  } cases[] = {
      {0, 1048576},          // unlimited: the whole buffer
      {-5, 1048576},         // negative counts as unlimited
      {65536, 16384},        // an eighth would be 8 KiB: at least 16 KiB
      {131072, 16384},       // exactly the floor
      {1048576, 131072},     // an eighth of the rate
      {8388608, 1048576},    // 8 MiB/s: the whole buffer
      {int64_t(1) << 40, 1048576},  // never more than the buffer
  };
  for (auto c : cases) EXPECT_EQ(readSize(c.rate, 1048576), c.want) << "rate " << c.rate;
}

TEST(Limiter, ProcessWideLimiterTakesSetRateLimit) {
  SetRateLimit(4096);
  EXPECT_EQ(speedLimiter.rate(), 4096);
  SetRateLimit(0);
  EXPECT_EQ(speedLimiter.rate(), 0);
}

// A job's control takes the record's values until they are changed through it; from then on
// the change holds, even against a copy of the record taken before it.
TEST(DownloadControl, RecordValuesUntilChangedThroughTheControl) {
  Job job;
  job.ID = "control-test";
  job.SpeedLimit = 1000;
  job.Connections = 3;
  auto c = ControlOf(job);
  EXPECT_EQ(c->Rate.rate(), 1000);
  EXPECT_EQ(c->Connections.load(), 3);
  job.SpeedLimit = 2000;  // a record changed without the control: taken at the next run
  EXPECT_EQ(ControlOf(job).get(), c.get());
  EXPECT_EQ(c->Rate.rate(), 2000);

  SetJobSpeedLimit("control-test", 5000);
  SetJobConnections("control-test", 2);
  EXPECT_EQ(c->Rate.rate(), 5000);  // the running download's limiter itself
  EXPECT_EQ(ControlOf(job)->Rate.rate(), 5000);
  EXPECT_EQ(ControlOf(job)->Connections.load(), 2);

  ForgetJobControl("control-test");
  EXPECT_EQ(ControlOf(job)->Rate.rate(), 2000);
  ForgetJobControl("control-test");

  Job anonymous;  // no id: a control of its own each time
  anonymous.SpeedLimit = 7;
  EXPECT_NE(ControlOf(anonymous).get(), ControlOf(anonymous).get());
}

// A download's own limiter and the total one both hold: the smaller rate decides, the two
// waits do not add up.
TEST(DownloadControl, PacingChainsTheOwnLimitWithTheTotal) {
  struct Case {
    int64_t own, total;
    double seconds;  // for 1 MiB
  };
  for (Case c : {Case{4 << 20, 0, 0.25}, Case{2 << 20, 1 << 20, 1.0}, Case{1 << 20, 2 << 20, 1.0},
                 Case{0, 4 << 20, 0.25}}) {
    SCOPED_TRACE(c.own);
    limiter own;
    own.setRate(c.own);
    SetRateLimit(c.total);
    EXPECT_EQ(effectiveRate(&own), std::min(c.own > 0 ? c.own : c.total, c.total > 0 ? c.total : c.own));
    auto t0 = Clock::now();
    for (int i = 0; i < 8; i++) EXPECT_FALSE(pace(Context::Background(), &own, 128 << 10));
    EXPECT_GE(secondsSince(t0), c.seconds - 0.02);
    EXPECT_LE(secondsSince(t0), c.seconds + 0.35);  // one wait after the other: 1.5 s
  }
  SetRateLimit(0);
}

}  // namespace
