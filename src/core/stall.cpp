/*
 * Cancels a context when its guard has not been kicked for the stall timeout. A stallGuard shares
 * a State with one background thread, which sleeps until the earliest queued deadline and then
 * reads the guard's current one. Kicking and pausing store an atomic and leave the queue alone.
 * After a firing, wrap turns the resulting error into one that names the stall.
 */
#include "core/stall.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace corvel::core {

namespace {

std::atomic<int64_t> stallNanos{std::chrono::nanoseconds(std::chrono::seconds(20)).count()};

// Special values of State::deadline. The loop tests them before comparing with the clock, where
// they would look like expired deadlines.
constexpr int64_t paused = 0;
constexpr int64_t stopped = -1;

int64_t nowNanos() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

}  // namespace

Clock::duration stallTimeout() { return std::chrono::nanoseconds(stallNanos.load(std::memory_order_relaxed)); }

// Affects guards made afterwards; existing ones keep the timeout they copied.
void setStallTimeoutForTest(Clock::duration d) {
  stallNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

std::string formatDuration(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  // Adding 1000 keeps leading zeros: 1050 ms gives "1050", then "050", then "05", so "1.05s".
  std::string frac = std::to_string(ms % 1000 + 1000).substr(1);  // three digits
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

struct stallGuard::State {
  Context toCancel = Context::Background();
  Clock::duration timeout;
  std::atomic<int64_t> deadline;  // steady-clock nanoseconds; paused or stopped
  std::atomic<bool> fired{false};
};

namespace {

// One task serves every guard. Re-arming only moves a guard's deadline (one atomic store);
// the task looks at a guard when its last known deadline comes and re-queues it if it moved.
class guardTimer {
 public:
  static guardTimer& get() {
    static auto* t = new guardTimer();  // lives until exit; its thread is detached
    return *t;
  }
  void add(const std::shared_ptr<stallGuard::State>& s, int64_t when) {
    std::lock_guard lk(mu_);
    bool first = queue_.empty() || when < queue_.begin()->first;
    queue_.emplace(when, s);
    // A later entry needs no wake-up, as the thread already wakes before it is due.
    if (first) cv_.notify_one();
  }

 private:
  guardTimer() { std::thread([this] { loop(); }).detach(); }
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      // Copies the entry, so it stays usable after the erase.
      auto [when, weak] = *queue_.begin();
      int64_t now = nowNanos();
      if (now < when) {
        cv_.wait_for(lk, std::chrono::nanoseconds(when - now));
        continue;
      }
      queue_.erase(queue_.begin());
      auto s = weak.lock();
      if (!s) continue;
      int64_t d = s->deadline.load();
      if (d == stopped) continue;
      if (d == paused) {  // look again one period later
        queue_.emplace(now + std::chrono::nanoseconds(s->timeout).count(), s);
        continue;
      }
      // Armed at 0 with 20 s and kicked at 15, a guard is looked at at 20, found due at 35 and
      // queued again.
      if (d > now) {
        queue_.emplace(d, s);
        continue;
      }
      // Set before Cancel, so code woken by the cancellation already sees fired(). The lock is
      // released meanwhile because that code may create a guard, which needs mu_.
      s->fired.store(true);
      lk.unlock();
      s->toCancel.Cancel();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<int64_t, std::weak_ptr<stallGuard::State>> queue_;
};

}  // namespace

stallGuard::stallGuard(Context toCancel) : s_(std::make_shared<State>()) {
  s_->toCancel = std::move(toCancel);
  s_->timeout = stallTimeout();
  int64_t when = nowNanos() + std::chrono::nanoseconds(s_->timeout).count();
  s_->deadline.store(when);
  // Comes last, since the thread may read the state as soon as it is queued.
  guardTimer::get().add(s_, when);
}

// The queue entry stays until its time comes and is then dropped.
stallGuard::~stallGuard() { s_->deadline.store(stopped); }

void stallGuard::pause() { s_->deadline.store(paused, std::memory_order_relaxed); }

// Also ends a pause.
void stallGuard::kick() {
  s_->deadline.store(nowNanos() + std::chrono::nanoseconds(s_->timeout).count(), std::memory_order_relaxed);
}

bool stallGuard::fired() const { return s_->fired.load(); }

Error stallGuard::wrap(const Error& err) const {
  if (!err || !fired()) return err;
  return Errorf("connection stalled (no data for %s)", formatDuration(s_->timeout));
}

}  // namespace corvel::core
