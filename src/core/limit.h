// The process-wide bandwidth limiter: a reservation clock without burst allowance that paces
// every worker of every running job, so the cap applies to the sum of all transfers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace corvel::core {

class limiter {
 public:
  // Bytes per second; <= 0 means unlimited. Takes effect at the next wait and read-size choice.
  void setRate(int64_t bytesPerSecond) { rate_.store(bytesPerSecond, std::memory_order_relaxed); }
  int64_t rate() const { return rate_.load(std::memory_order_relaxed); }

  // Paces n bytes just written: sleeps until they fit into the rate. Returns the context's
  // error when it is cancelled during the sleep.
  Error wait(const Context& ctx, int64_t n);
  // Reserves the transmission time of n bytes without sleeping: when they may go on. The zero
  // time when unlimited.
  Clock::time_point reserve(int64_t n);

 private:
  std::atomic<int64_t> rate_{0};
  std::mutex mu_;           // guards next_, held only for the arithmetic
  Clock::time_point next_;  // end of the transmission time reserved so far
};

// The one limiter of the process; unlimited at start.
extern limiter speedLimiter;

// Stores the process-wide speed limit (bytes per second; <= 0 = unlimited).
void SetRateLimit(int64_t bytesPerSecond);

// What may change of one download while it runs: its own speed limit, paced before the total
// one (so it never exceeds its own and all together never exceed the total), and its number of
// connections (0: the setting), which a running download reads at each take-over. One per job
// id, shared by the engine and whoever changes the job's values; thread-safe.
struct DownloadControl {
  limiter Rate;
  std::atomic<int> Connections{0};
  // Changed through SetJobSpeedLimit / SetJobConnections: that value wins over the record's
  // (a run may have started from a copy of the record taken just before the change).
  bool rateGiven = false, connectionsGiven = false;  // guarded by the registry's lock
};

struct Job;
// The control of the job with this id, taking the record's SpeedLimit and Connections for each
// value not changed through the calls below. A job without an id gets a control of its own.
std::shared_ptr<DownloadControl> ControlOf(const Job& job);
// Change a job's own speed limit (bytes per second, <= 0: none) at once, and its connection
// count (1 to 32, 0: the setting) from the next take-over, whether it runs or not. Whoever
// changes these values in a job's record calls these as well.
void SetJobSpeedLimit(const std::string& jobID, int64_t bytesPerSecond);
void SetJobConnections(const std::string& jobID, int n);
// Forgets a removed job's control.
void ForgetJobControl(const std::string& jobID);

// Paces n bytes through the job's own limiter (when it has one) and the total one: reserves
// their time on both clocks at once and sleeps until the later, so the smaller rate decides
// (one clock after the other would add their times up).
Error pace(const Context& ctx, limiter* own, int64_t n);
// The rate the read size follows: the smaller of the job's own and the total, where set.
int64_t effectiveRate(const limiter* own);

// The read size under a rate: the whole buffer when unlimited, else an eighth of a second's
// worth at the rate, at least 16 KiB and at most the buffer.
int64_t readSize(int64_t rate, int64_t bufferSize);

}  // namespace corvel::core
