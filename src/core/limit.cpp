/*
 * Each caller books its bytes' transmission time on one shared clock under the mutex, then sleeps
 * unlocked until its own booking ends.
 */
#include "core/limit.h"

#include <algorithm>

namespace corvel::core {

limiter speedLimiter;

void SetRateLimit(int64_t bytesPerSecond) { speedLimiter.setRate(bytesPerSecond); }

Error limiter::wait(const Context& ctx, int64_t n) {
  int64_t r = rate();
  if (r <= 0 || n <= 0) return {};
  Clock::time_point now, until;
  {
    std::lock_guard lk(mu_);
    now = Clock::now();
    if (next_ < now) next_ = now;  // idle time is not saved up
    next_ += std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(n) / static_cast<double>(r) * 1e9));
    until = next_;
  }
  if (until > now && !ctx.WaitUntil(until)) return ctx.Err();
  return {};
}

int64_t readSize(int64_t rate, int64_t bufferSize) {
  if (rate <= 0) return bufferSize;
  // With a 65536-byte buffer, a rate of 80000 gives 10000, raised to 16384; 1000000 gives 125000,
  // cut to 65536.
  return std::min(std::max<int64_t>(rate / 8, 16384), bufferSize);
}

}  // namespace corvel::core
