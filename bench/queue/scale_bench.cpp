// The queue at scale: adds N paused jobs one by one through the manager, then resumes them all
// at once and pauses them all at once (nothing starts: CanStart says no), times Get of one job
// alone and while bulk operations run, then drains --small jobs through an engine that finishes
// each at once (20 at a time, as small files from a fast server), and reports for each step the
// time taken and the bytes written (the process's own write_bytes and wchar). The state folder
// is a temporary folder under TMPDIR (or --dir), removed at the end. With --churn S, it then
// keeps 20 small jobs running for S seconds (each run holding a 1 MiB buffer, as a transfer's
// receive buffer) and prints the resident memory after each tenth of them (run it with and
// without MALLOC_ARENA_MAX=2 to compare). Prints one Markdown table.
//
//   corvel-queue-scale-bench [--jobs 10000] [--small 1000] [--churn 0] [--dir FOLDER]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/context.h"
#include "queue/manager.h"

namespace {

using namespace corvel;
namespace fs = std::filesystem;

struct ProcIO {
  int64_t wchar = 0, writeBytes = 0;
};

ProcIO readProcIO() {
  ProcIO io;
  std::ifstream in("/proc/self/io");
  std::string key;
  int64_t v;
  while (in >> key >> v) {
    if (key == "wchar:") io.wchar = v;
    else if (key == "write_bytes:") io.writeBytes = v;
  }
  return io;
}

// Times fn and prints one row with what it wrote.
template <class F>
void row(const char* what, F&& fn) {
  const ProcIO before = readProcIO();
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const ProcIO after = readProcIO();
  std::printf("| %s | %.2f | %.1f | %.1f |\n", what, secs, (after.writeBytes - before.writeBytes) / 1048576.0,
              (after.wchar - before.wchar) / 1048576.0);
  std::fflush(stdout);
}

// Times Gets of jobs spread over the list, n of them and until more() says no: the median and
// the 99th percentile in µs.
std::pair<double, double> getLatency(queue::Manager& m, const std::vector<std::string>& ids, int n,
                                     const std::function<bool()>& more = [] { return false; }) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n || more(); ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)m.Get(ids[static_cast<size_t>(i) * 7919 % ids.size()]);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

int64_t rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

// Steady churn: 20 small jobs at a time, each finished job taken off the list and replaced.
void churnFor(const fs::path& state, const std::string& downloads, int seconds) {
  queue::Options o;
  o.download = [](const Context&, core::Job& job, core::ProgressQueue&) {
    std::vector<char> buffer(1 << 20);
    for (size_t i = 0; i < buffer.size(); i += 4096) buffer[i] = static_cast<char>(i);
    if (job.Filename.empty()) job.Filename = job.ID + ".bin";
    job.Size = job.Done = 8192 + buffer[4096];
    job.Status = std::string(core::StatusDone);
    job.FinishedAt = 1;
    return Error{};
  };
  fs::create_directories(state);
  auto m = queue::Manager::New(state.string(), std::move(o));
  if (!m.ok()) return;
  (*m)->SetMaxConcurrent(20);
  queue::AddOptions add;
  add.Dir = downloads;
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  (*m)->OnFinish = [&](const core::Job& j) {
    (*m)->Remove(j.ID);
    std::lock_guard lk(mu);
    ++finished;
    cv.notify_all();
  };
  Context root = Context::Background().WithCancel();
  std::thread loop([&] { (*m)->Run(root); });
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  int added = 0, reported = 0;
  // RSS is sampled four times a second and reported per tenth of the run as its least, median
  // and most: one sample moves by the buffers of the jobs running at that moment.
  std::vector<long long> window;
  auto nextSample = start;
  std::printf("| churn: RSS at start %lld KiB | | | |\n", static_cast<long long>(rssKiB()));
  while (std::chrono::steady_clock::now() < end) {
    int missing = 0;
    {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return added - finished < 40; });
      missing = 40 - (added - finished);
    }
    // Only the jobs missing now: jobs finishing as fast as they are added would otherwise keep
    // this loop from ever looking at the clock.
    for (; missing > 0; --missing) {
      (void)(*m)->AddWith("http://127.0.0.1:1/churn-" + std::to_string(added), {}, add);
      ++added;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextSample) {
      window.push_back(static_cast<long long>(rssKiB()));
      nextSample += std::chrono::milliseconds(250);
    }
    const int tenth = static_cast<int>((now - start) * 10 / std::chrono::seconds(seconds));
    if (tenth > reported && !window.empty()) {
      reported = tenth;
      int run = 0;
      {
        std::lock_guard lk(mu);
        run = finished;
      }
      std::sort(window.begin(), window.end());
      std::printf("| churn: %d jobs run by %d min, RSS least / median / most %lld / %lld / %lld KiB | | | |\n",
                  run, static_cast<int>((now - start) / std::chrono::minutes(1)), window.front(),
                  window[window.size() / 2], window.back());
      std::fflush(stdout);
      window.clear();
    }
  }
  root.Cancel();
  loop.join();
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = 10000, small = 1000, churn = 0;
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--jobs") jobs = std::atoi(argv[i + 1]);
    else if (k == "--small") small = std::atoi(argv[i + 1]);
    else if (k == "--churn") churn = std::atoi(argv[i + 1]);
    else if (k == "--dir") base = argv[i + 1];
  }
  if (jobs <= 0) {
    std::fprintf(stderr, "usage: corvel-queue-scale-bench [--jobs N] [--dir FOLDER]\n");
    return 2;
  }
  const fs::path dir = fs::path(base) / ("corvel-scale-" + std::to_string(::getpid()));
  fs::create_directories(dir / "state");
  fs::create_directories(dir / "downloads");
  {
    auto m = queue::Manager::New((dir / "state").string());
    if (!m.ok()) {
      std::fprintf(stderr, "%s\n", m.error().message().c_str());
      return 1;
    }
    (*m)->CanStart = [] { return false; };
    Context root = Context::Background().WithCancel();
    std::thread loop([&] { (*m)->Run(root); });
    std::printf("| %d jobs | seconds | write_bytes MiB | wchar MiB |\n|---|---|---|---|\n", jobs);
    row("add, paused, one by one", [&] {
      queue::AddOptions o;
      o.Dir = (dir / "downloads").string();
      o.Paused = true;
      for (int i = 0; i < jobs; ++i) {
        auto id = (*m)->AddWith("http://127.0.0.1:1/file-" + std::to_string(i) + ".bin", {}, o);
        if (!id.ok()) {
          std::fprintf(stderr, "add: %s\n", id.error().message().c_str());
          std::exit(1);
        }
      }
    });
    row("resume all", [&] { (*m)->ResumeAll(); });
    row("pause all", [&] { (*m)->PauseAll(); });
    std::vector<std::string> ids;
    for (const auto& j : (*m)->List()) ids.push_back(j.ID);
    row("tellStatus-like Get x1000", [&] {
      for (int i = 0; i < 1000; ++i) (void)(*m)->Get(ids[static_cast<size_t>(i) % ids.size()]);
    });
    auto [p50, p99] = getLatency(**m, ids, 10000);
    std::printf("| Get alone: p50 %.1f µs, p99 %.1f µs | | | |\n", p50, p99);
    std::atomic<bool> stop{false};
    std::atomic<int> bulk{0};
    std::thread churn([&] {
      for (int i = 0; !stop; ++i, ++bulk) i % 2 ? (*m)->PauseAll() : (*m)->ResumeAll();
    });
    std::tie(p50, p99) = getLatency(**m, ids, 10000, [&] { return bulk < 20; });
    stop = true;
    churn.join();
    std::printf("| Get during %d bulk operations: p50 %.1f µs, p99 %.1f µs | | | |\n", bulk.load(), p50, p99);
    root.Cancel();
    loop.join();
  }
  if (small > 0) {
    // Small files: each run reports progress once and finishes at once.
    queue::Options o;
    o.download = [](const Context&, core::Job& job, core::ProgressQueue& progress) {
      core::Progress p;
      p.JobID = job.ID;
      p.Done = p.Size = 8192;
      progress.Offer(p);
      if (job.Filename.empty()) job.Filename = job.ID + ".bin";
      job.Size = job.Done = 8192;
      job.Status = std::string(core::StatusDone);
      job.FinishedAt = 1;
      return Error{};
    };
    fs::create_directories(dir / "small");
    auto m = queue::Manager::New((dir / "small").string(), std::move(o));
    if (!m.ok()) {
      std::fprintf(stderr, "%s\n", m.error().message().c_str());
      return 1;
    }
    (*m)->SetMaxConcurrent(20);
    std::mutex mu;
    std::condition_variable cv;
    int finished = 0;
    (*m)->OnFinish = [&](const core::Job&) {
      std::lock_guard lk(mu);
      ++finished;
      cv.notify_all();
    };
    queue::AddOptions add;
    add.Dir = (dir / "downloads").string();
    add.Paused = true;
    for (int i = 0; i < small; ++i) (void)(*m)->AddWith("http://127.0.0.1:1/small-" + std::to_string(i), {}, add);
    Context root = Context::Background().WithCancel();
    std::thread loop([&] { (*m)->Run(root); });
    const ProcIO before = readProcIO();
    row("drain small jobs, 20 at a time", [&] {
      (*m)->ResumeAll();
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return finished == small; });
    });
    const ProcIO after = readProcIO();
    std::printf("| state written per finished small job: %.1f KiB (write_bytes) | | | |\n",
                (after.writeBytes - before.writeBytes) / 1024.0 / small);
    root.Cancel();
    loop.join();
  }
  if (churn > 0) churnFor(dir / "churn", (dir / "downloads").string(), churn);
  fs::remove_all(dir);
  return 0;
}
