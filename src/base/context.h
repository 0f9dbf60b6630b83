// Cancellation tokens: parent-to-child propagation, deadlines, cancellable waits and
// callbacks run on cancel. Every blocking wait in the program is a wait on a Context.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace corvel {

using Clock = std::chrono::steady_clock;

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;

// Unregisters its callback when destroyed; waits for the callback if it is running on another thread.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  friend class Context;
  struct State;
  std::shared_ptr<void> state_;  // the context's state, type-erased
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root: never cancelled.
  static Context Background();

  // A child cancelled by Cancel() or when this context is cancelled.
  Context WithCancel() const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

  // Cancels this context and its children; the first cause wins. No-op on Background().
  void Cancel(Error cause = ErrCanceled) const;

  bool Done() const;
  // ErrCanceled, ErrDeadlineExceeded or the cause given to Cancel; no error while live.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for d, or less when cancelled. True when the full time passed.
  bool Wait(Clock::duration d) const { return WaitUntil(Clock::now() + d); }
  bool WaitUntil(Clock::time_point t) const;
  // Blocks until cancelled (forever for Background()).
  void WaitDone() const;

  // Runs fn once on cancellation (at once, on this thread, if already cancelled).
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;  // null for Background()
};

}  // namespace corvel
