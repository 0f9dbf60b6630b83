// A manager on a temporary state folder with a scripted fake engine, a settable wall clock,
// short periods and a recorder of everything the manager reports.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.h"
#include "env.h"
#include "queue/manager.h"
#include "support/tempdir.h"

namespace corvel::queue::testing {

using namespace std::chrono_literals;
using core::Job;

inline constexpr int64_t kStartMs = 1'800'000'000'000;  // the fake clock's start

// Engine behaviours.
using Behaviour = std::function<Error(const Context&, Job&, core::ProgressQueue&)>;

// Finishes at once: writes content into Dir/Filename (named "file.bin" when empty) and marks the job done.
inline Behaviour finishWith(std::string content) {
  return [content](const Context&, Job& job, core::ProgressQueue&) {
    if (job.Filename.empty()) job.Filename = "file.bin";
    if (Error e = WriteFileAtomic(JoinPath(job.Dir, job.Filename), content)) return e;
    job.Size = job.Done = static_cast<int64_t>(content.size());
    job.Status = std::string(core::StatusDone);
    job.FinishedAt = kStartMs + 1;
    return Error{};
  };
}

inline Behaviour failWith(Error err) {
  return [err](const Context&, Job&, core::ProgressQueue&) { return err; };
}

// Offers one report with the given spans and then runs until cancelled.
inline Behaviour runUntilCancelled(std::vector<core::Span> segs = {{0, 99}}) {
  return [segs](const Context& ctx, Job& job, core::ProgressQueue& q) {
    core::Progress p;
    p.JobID = job.ID;
    p.Done = 10;
    p.Speed = 1000;
    p.Segs = segs;
    p.Conns = static_cast<int>(segs.size());
    q.Offer(p);
    ctx.WaitDone();
    return ctx.Err();
  };
}

// The scripted engine: each call runs the behaviour for the job's URL (or the default one).
class FakeEngine {
 public:
  void Set(Behaviour b) {
    std::lock_guard lk(mu_);
    default_ = std::move(b);
  }
  void SetFor(const std::string& url, Behaviour b) {
    std::lock_guard lk(mu_);
    byURL_[url] = std::move(b);
  }
  int calls() const { return calls_; }
  // Waits until no engine call is running (engine tasks may outlive a removed job's runner).
  void WaitIdle() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return active_ == 0; });
  }

  Engine AsEngine() {
    return [this](const Context& ctx, Job& job, core::ProgressQueue& q) {
      Behaviour b;
      {
        std::lock_guard lk(mu_);
        ++active_;
        auto it = byURL_.find(job.URL);
        b = it != byURL_.end() ? it->second : default_;
      }
      ++calls_;
      Error e = b ? b(ctx, job, q) : Error::New("no behaviour");
      std::lock_guard lk(mu_);
      --active_;
      cv_.notify_all();
      return e;
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Behaviour default_;
  std::map<std::string, Behaviour> byURL_;
  int active_ = 0;
  std::atomic<int> calls_{0};
};

// Everything the manager reported, in order.
class Recorder {
 public:
  void Update(const Job& j) {
    std::lock_guard lk(mu_);
    updates_.push_back(j);
  }
  void Finish(const Job& j) {
    std::lock_guard lk(mu_);
    finished_.push_back(j);
  }
  std::vector<Job> updates() const {
    std::lock_guard lk(mu_);
    return updates_;
  }
  std::vector<Job> finished() const {
    std::lock_guard lk(mu_);
    return finished_;
  }
  std::vector<std::string> statusesOf(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& j : updates())
      if (j.ID == id && (out.empty() || out.back() != j.Status)) out.push_back(j.Status);
    return out;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    updates_.clear();
    finished_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Job> updates_, finished_;
};

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("HOME", home.path());
    env.Set("XDG_CONFIG_HOME", std::nullopt);
    env.Set("TMPDIR", tmp.path());
  }
  void TearDown() override {
    root.Cancel();
    if (m) m->waitRunners();
    engine.WaitIdle();
  }

  Options options() {
    Options o;
    o.download = engine.AsEngine();
    o.now = [c = clock] { return c->load(); };
    o.timing.wake = 20ms;
    o.timing.publish = 20ms;
    o.timing.runnerGrace = 5s;
    o.timing.saveBackoff = 1ms;
    o.timing.progressSave = 20ms;
    return o;
  }

  // Creates the manager (after any queue.json the test prepared) and wires the recorder.
  void Open() { Open(options()); }
  void Open(Options o) {
    auto r = Manager::New(state.path(), std::move(o));
    ASSERT_TRUE(r.ok()) << r.error().message();
    m = *r;
    m->OnUpdate = [rec = recorder](const Job& j) { rec->Update(j); };
    m->OnFinish = [rec = recorder](const Job& j) { rec->Finish(j); };
    m->OnIdle = [n = idles] { ++*n; };
  }

  // Writes queue.json with these jobs before Open.
  void Prepare(const std::vector<Job>& jobs) { ASSERT_FALSE(Save(state.path(), jobs)); }

  static Job queuedJob(std::string id, std::string url) {
    Job j;
    j.ID = std::move(id);
    j.URL = std::move(url);
    j.Status = std::string(core::StatusQueued);
    j.AddedAt = kStartMs;
    j.Size = -1;
    return j;
  }

  std::string Add(const std::string& url, AddOptions o = {}) {
    if (o.Dir.empty()) o.Dir = downloads.path();
    auto id = m->AddWith(url, {}, o);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : "";
  }

  Job Job_(const std::string& id) {
    auto j = m->Get(id);
    EXPECT_TRUE(j.has_value()) << id;
    return j.value_or(Job{});
  }

  // One wake of the scheduler, then waits for every runner to record its outcome.
  void WakeAndSettle() {
    m->scheduleNext(root);
    m->waitRunners();
  }

  // Polls until pred holds (true) or 5 s pass (false).
  static bool Eventually(const std::function<bool()>& pred) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return pred();
  }

  // The saved list as queue.json would hold it whole (queue.json with the journal applied).
  std::string QueueFile() const {
    auto jobs = Load(state.path());
    return jobs.ok() ? QueueWriter().Text(*jobs) : "";
  }
  // Whether anything was saved since DropQueueFile.
  bool QueueFileExists() const {
    std::string changes = ReadFile(state.path() + "/queue.journal").value_or("");
    if (changes.starts_with("{\"over\"")) changes.erase(0, changes.find('\n') + 1);  // names the queue.json it follows
    return ReadFile(state.path() + "/queue.json").ok() || !changes.empty();
  }
  void DropQueueFile() const {
    std::remove((state.path() + "/queue.json").c_str());
    std::remove((state.path() + "/queue.journal").c_str());
  }
  // Every later save fails (also for root): folders stand where the files would be written.
  void BlockStateWrites() const {
    std::remove((state.path() + "/queue.journal").c_str());
    for (const char* name : {"/queue.json.tmp", "/queue.journal"}) std::filesystem::create_directory(state.path() + name);
  }
  void UnblockStateWrites() const {
    for (const char* name : {"/queue.json.tmp", "/queue.journal"}) std::filesystem::remove(state.path() + name);
  }

  TempDir home, tmp, state, downloads;
  corvel::testing::EnvGuard env;
  FakeEngine engine;
  std::shared_ptr<std::atomic<int64_t>> clock = std::make_shared<std::atomic<int64_t>>(kStartMs);
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<std::atomic<int>> idles = std::make_shared<std::atomic<int>>(0);
  Context root = Context::Background().WithCancel();
  std::shared_ptr<Manager> m;
};

}  // namespace corvel::queue::testing
