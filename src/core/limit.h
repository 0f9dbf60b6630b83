// The process-wide bandwidth limiter: a reservation clock without burst allowance that paces
// every worker of every running job, so the cap applies to the sum of all transfers.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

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

 private:
  std::atomic<int64_t> rate_{0};
  std::mutex mu_;           // guards next_, held only for the arithmetic
  Clock::time_point next_;  // end of the transmission time reserved so far
};

// The one limiter of the process; unlimited at start.
extern limiter speedLimiter;

// Stores the process-wide speed limit (bytes per second; <= 0 = unlimited).
void SetRateLimit(int64_t bytesPerSecond);

// The read size under a rate: the whole buffer when unlimited, else an eighth of a second's
// worth at the rate, at least 16 KiB and at most the buffer.
int64_t readSize(int64_t rate, int64_t bufferSize);

}  // namespace corvel::core
