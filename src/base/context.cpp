/*
 * Implements cancellation as a tree of shared states. A child holds its parent strongly and the
 * parent holds its children weakly, so dropping the last user of a child frees it. Cancelling
 * marks a state, wakes its waiters, runs its callbacks and then moves on to its children.
 * Deadlines are enforced by one timer thread, and also by waits and queries that notice the time
 * has passed. No state's mutex is held while callbacks run or children are cancelled.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace corvel {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  // Goes from false to true once, together with err; both are guarded by mu.
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  // Ordered by id, so callbacks run in the order they were registered.
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextID = 1;
  // Zero means none, which is why ids start at 1.
  uint64_t running = 0;  // id of the callback now running
  std::thread::id runningThread;
  std::shared_ptr<State> parent;  // keeps the chain alive for deadline lookups

  // The first caller sets the cause. A later one returns at once, possibly while the first is
  // still running callbacks.
  void cancel(const Error& cause) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::unique_lock lk(mu);
      if (done) return;
      done = true;
      err = cause;
      kids.swap(children);
      cv.notify_all();
      // Takes the first entry afresh each turn, because Reset may erase others while the lock is
      // released.
      while (!callbacks.empty()) {
        auto it = callbacks.begin();
        auto fn = std::move(it->second);
        running = it->first;
        runningThread = std::this_thread::get_id();
        callbacks.erase(it);
        // Unlocked so that the callback can use this context, for example call Err() or reset its
        // own registration.
        lk.unlock();
        fn();
        lk.lock();
        running = 0;
        // Wakes a Reset that is waiting for this callback to finish.
        cv.notify_all();
      }
    }
    for (auto& w : kids)
      if (auto k = w.lock()) k->cancel(cause);
  }

  // Past its deadline but not yet marked (the timer thread may lag): mark it now.
  bool checkDone() {
    {
      std::lock_guard lk(mu);
      if (done) return true;
      if (!deadline || Clock::now() < *deadline) return false;
    }
    // If another thread cancelled in between, this does nothing and the earlier cause stays.
    cancel(ErrDeadlineExceeded);
    return true;
  }
};

namespace {

// One process-wide thread cancels contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static auto* t = new DeadlineTimer();  // lives until exit; its thread is detached
    return *t;
  }
  void add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard lk(mu_);
    // The thread needs waking only when the new deadline is earlier than the one it sleeps for.
    bool first = queue_.empty() || when < queue_.begin()->first;
    queue_.emplace(when, std::move(s));
    if (first) cv_.notify_one();
  }

 private:
  DeadlineTimer() { std::thread([this] { loop(); }).detach(); }
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto when = queue_.begin()->first;
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        // Looks at the queue again after each wake, since an earlier deadline may have been added.
        continue;
      }
      auto s = queue_.begin()->second.lock();
      queue_.erase(queue_.begin());
      // cancel runs callbacks, and one that creates a deadline calls add, which needs mu_.
      lk.unlock();
      if (s) s->cancel(ErrDeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> queue_;
};

}  // namespace

Context Context::Background() { return Context(nullptr); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  if (s_) {
    child->parent = s_;
    {
      // Testing done and adding the child happen under one lock, so a cancel of the parent cannot
      // miss the child.
      std::lock_guard lk(s_->mu);
      child->deadline = s_->deadline;
      if (!s_->done) {
        // Drop entries of children that are gone so long-lived parents do not grow.
        std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
        s_->children.push_back(child);
        return Context(child);
      }
    }
    // The parent was already done, so its err no longer changes and can be read without the lock.
    child->cancel(s_->err);
  }
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  {
    std::lock_guard lk(c.s_->mu);
    // With 5 seconds left on the parent, asking for 10 keeps the 5.
    if (c.s_->deadline && *c.s_->deadline <= deadline) return c;  // the parent's is sooner
    c.s_->deadline = deadline;
  }
  if (Clock::now() >= deadline) c.s_->cancel(ErrDeadlineExceeded);
  else DeadlineTimer::get().add(deadline, c.s_);
  return c;
}

void Context::Cancel(Error cause) const {
  // An empty cause is replaced, so a cancelled context does not report "no error".
  if (s_) s_->cancel(cause ? cause : ErrCanceled);
}

bool Context::Done() const { return s_ && s_->checkDone(); }

Error Context::Err() const {
  // Done() comes first because it marks a deadline that has just passed, which sets err.
  if (!Done()) return {};
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::WaitUntil(Clock::time_point t) const {
  if (!s_) {
    std::this_thread::sleep_until(t);
    return true;
  }
  std::unique_lock lk(s_->mu);
  // Waiting 10 seconds with 3 left until the deadline wakes after 3, marks the context and returns
  // false.
  auto until = s_->deadline && *s_->deadline < t ? *s_->deadline : t;
  s_->cv.wait_until(lk, until, [&] { return s_->done; });
  if (s_->done) return false;
  // checkDone locks mu itself, and the mutex is not recursive.
  lk.unlock();
  if (until < t) return !s_->checkDone();  // our deadline came first
  return true;
}

void Context::WaitDone() const {
  if (!s_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(s_->mu);
  while (!s_->done) {
    if (s_->deadline) {
      // False means the deadline passed with nobody having marked the context, so this thread does
      // it.
      if (!s_->cv.wait_until(lk, *s_->deadline, [&] { return s_->done; })) {
        lk.unlock();
        s_->checkDone();
        lk.lock();
      }
    } else {
      s_->cv.wait(lk);
    }
  }
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  CancelRegistration r;
  if (!s_) return r;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done) {
      r.id_ = s_->nextID++;
      s_->callbacks.emplace(r.id_, std::move(fn));
      r.state_ = s_;
      return r;
    }
  }
  // Already cancelled: fn runs outside the lock, and the returned registration is empty.
  fn();
  return r;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    // Gives up the callback held so far, waiting for it if needed, before taking over the other.
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (!state_) return;
  auto s = std::static_pointer_cast<Context::State>(state_);
  std::unique_lock lk(s->mu);
  s->callbacks.erase(id_);
  // After this the callback is not running on another thread, so what it refers to may be
  // destroyed. Called from within the callback itself, it does not wait, as that would never end.
  s->cv.wait(lk, [&] { return s->running != id_ || s->runningThread == std::this_thread::get_id(); });
  lk.unlock();
  state_.reset();
  id_ = 0;
}

}  // namespace corvel
