// The stall guard: aborts a request when no data arrives for stallTimeout (20 seconds).
#pragma once

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace corvel::core {

// The stall limit in force: 20 seconds in the program; tests may shorten it.
Clock::duration stallTimeout();
// Tests only: replaces the stall limit (and with it the stall message's duration).
void setStallTimeoutForTest(Clock::duration d);

// "20s", "1.5s", "300ms": a duration as the stall message writes it.
std::string formatDuration(Clock::duration d);

// One request's guard. Armed at construction for stallTimeout(); when it fires it sets fired()
// and cancels the context it was given (the request's own). The timer runs on a shared task.
class stallGuard {
 public:
  explicit stallGuard(Context toCancel);
  ~stallGuard();  // stops the timer
  stallGuard(const stallGuard&) = delete;
  stallGuard& operator=(const stallGuard&) = delete;

  void pause();  // stops the timer (for example while the limiter holds the worker)
  void kick();   // re-arms it for another stallTimeout()
  bool fired() const;
  // err turned into "connection stalled (no data for 20s)" when the guard fired; else err.
  Error wrap(const Error& err) const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace corvel::core
