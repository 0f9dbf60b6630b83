// Measures how the queue keeps queue.json current: the time of one whole rewrite for a queue of
// N jobs (the first after loading, then each after one job changed), and what the manager writes per second while jobs run and report progress the way the
// engine does (a report every 250 ms). Everything lives in a temporary folder that HOME, XDG_*
// and TMPDIR point at, removed at the end. Prints one Markdown table.
//
//   corvel-queue-bench [--jobs 1000,10000] [--rewrites 50] [--running 10] [--seconds 10]
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "core/job.h"
#include "queue/manager.h"
#include "queue/store.h"

namespace {

using namespace corvel;
using core::Job;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;
constexpr auto kReportPeriod = 250ms;  // how often the engine offers a report
constexpr int kSegments = 8;

struct Args {
  std::vector<int> jobs{1000, 10000};
  int rewrites = 50;
  int running = 10;
  int seconds = 10;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: corvel-queue-bench [--jobs N[,N...]] [--rewrites R] [--running K] [--seconds S]\n");
  std::exit(2);
}

Args parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (i + 1 >= argc) usage();
    std::string v = argv[++i];
    auto num = [&](const std::string& s) {
      char* end = nullptr;
      long n = std::strtol(s.c_str(), &end, 10);
      if (end == s.c_str() || *end != '\0' || n <= 0) usage();
      return static_cast<int>(n);
    };
    if (k == "--jobs") {
      a.jobs.clear();
      for (size_t p = 0; p <= v.size();) {
        size_t c = v.find(',', p);
        if (c == std::string::npos) c = v.size();
        a.jobs.push_back(num(v.substr(p, c - p)));
        p = c + 1;
      }
    } else if (k == "--rewrites") {
      a.rewrites = num(v);
    } else if (k == "--running") {
      a.running = num(v);
    } else if (k == "--seconds") {
      a.seconds = num(v);
    } else {
      usage();
    }
  }
  return a;
}

// The temporary home of the run; HOME, XDG_* and TMPDIR point into it. Removed when destroyed.
class Sandbox {
 public:
  Sandbox() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/corvel-queue-bench.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    root = buf.data();
    for (const char* d : {"home/Downloads", "config", "data", "cache", "tmp"}) {
      std::filesystem::create_directories(root + "/" + d);
    }
    ::setenv("HOME", (root + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    ::setenv("TMPDIR", (root + "/tmp").c_str(), 1);
  }
  ~Sandbox() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;
};

// A queue the way a long-time user has it: mostly finished downloads, some paused with their
// ranges, some failed, some with browser headers and checksums.
Job fillerJob(int i, const std::string& dir) {
  Job j;
  char id[17];
  std::snprintf(id, sizeof id, "%016x", 0x5eed0000u + static_cast<unsigned>(i));
  j.ID = id;
  std::string name = "package-" + std::to_string(i) + "-linux-x86_64.tar.xz";
  j.URL = "https://downloads.example.com/releases/2026/12/" + name;
  j.ResolvedURL = "https://cdn-eu-3.example.net/r/2026/12/" + name + "?sig=8c1f0d5e2b7a9e33";
  j.Dir = dir;
  j.Filename = name;
  j.Size = 50 * kMiB + int64_t{i} * 4096;
  j.AddedAt = 1'765'000'000'000 + int64_t{i} * 60'000;
  j.Resumable = true;
  if (i % 3 == 0) {
    j.Headers["Referer"] = {"https://www.example.com/downloads/linux"};
    j.Headers["Cookie"] = {"session=3f9a1c0e7b2d4f6a8e0c1b3d5f7a9c2e; consent=yes; region=eu-west"};
  }
  if (i % 5 == 0) j.Checksum = "sha256:" + std::string(64, 'a');
  switch (i % 10) {
    case 7:
    case 9: {
      j.Status = std::string(core::StatusPaused);
      j.Done = j.Size / 2;
      int64_t part = j.Size / kSegments;
      for (int s = 0; s < kSegments; ++s) j.Segs.push_back({s * part + part / 2, (s + 1) * part - 1});
      break;
    }
    case 8:
      j.Status = std::string(core::StatusError);
      j.Error = "HTTP 404 Not Found";
      j.Retries = 5;
      break;
    default:
      j.Status = std::string(core::StatusDone);
      j.Done = j.Size;
      j.FinishedAt = j.AddedAt + 90'000;
      if (!j.Checksum.empty()) j.Verified = "ok";
  }
  return j;
}

// The jobs that will run: queued, at the front of the queue.
Job runningJob(int i, const std::string& dir) {
  Job j = fillerJob(i, dir);
  j.ID = "run" + std::to_string(i);
  j.Status = std::string(core::StatusQueued);
  j.Done = 0;
  j.FinishedAt = 0;
  j.Segs.clear();
  j.Verified.clear();
  j.Error.clear();
  j.Retries = 0;
  return j;
}

// An engine that downloads nothing but reports like the real one: every 250 ms the bytes done,
// the speed, one span per connection and the fields it decided, until cancelled.
Error reportingEngine(const Context& ctx, Job& job, core::ProgressQueue& q) {
  const int64_t speed = 4 * kMiB;
  const int64_t part = job.Size / kSegments;
  for (int64_t done = 0; ctx.Wait(kReportPeriod);) {
    done = std::min(job.Size, done + speed / 4);
    core::Progress p;
    p.JobID = job.ID;
    p.Done = done;
    p.Speed = speed;
    for (int s = 0; s < kSegments; ++s) p.Segs.push_back({s * part + done / kSegments, (s + 1) * part - 1});
    p.Conns = kSegments;
    p.Fields = core::FieldsOf(job);
    q.Offer(std::move(p));
  }
  return ctx.Err();
}

struct ProcIO {
  int64_t wchar = 0, writeBytes = 0, cancelled = 0;
};

ProcIO readProcIO() {
  ProcIO io;
  std::ifstream in("/proc/self/io");
  std::string key;
  int64_t v;
  while (in >> key >> v) {
    if (key == "wchar:") io.wchar = v;
    else if (key == "write_bytes:") io.writeBytes = v;
    else if (key == "cancelled_write_bytes:") io.cancelled = v;
  }
  return io;
}

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Counts completed rewrites of queue.json (the temporary file renamed over it). Both halves of
// each rename are watched: the kernel merges identical events that follow each other.
class RewriteCounter {
 public:
  explicit RewriteCounter(const std::string& dir) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_FROM | IN_MOVED_TO) < 0) {
      std::perror("inotify");
      std::exit(1);
    }
  }
  ~RewriteCounter() { ::close(fd_); }
  // Rewrites since the previous call.
  int64_t Take() {
    int64_t n = 0;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) break;
      for (char* p = buf; p < buf + got;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if ((ev->mask & IN_MOVED_TO) && ev->len && std::strcmp(ev->name, queue::kQueueFile) == 0) ++n;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return n;
  }

 private:
  int fd_ = -1;
};

struct Row {
  int jobs = 0;
  int64_t fileBytes = 0;
  double firstMs = 0, medianMs = 0, worstMs = 0;
  double rewritesPerSec = 0, wcharMiBs = 0, diskMiBs = 0, cpuShare = 0;
};

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

Row measure(const Args& args, int n, const std::string& stateDir, const std::string& dir) {
  Row row;
  row.jobs = n;
  std::vector<Job> list;
  list.reserve(n);
  for (int i = 0; i < args.running && i < n; ++i) list.push_back(runningJob(i, dir));
  for (int i = static_cast<int>(list.size()); i < n; ++i) list.push_back(fillerJob(i, dir));
  if (Error e = queue::Save(stateDir, list)) {
    std::fprintf(stderr, "queue-bench: %s\n", e.message().c_str());
    std::exit(1);
  }

  queue::Options opts;
  opts.download = reportingEngine;
  opts.timing.wake = 20ms;  // start the runners at once; the publish period stays the real one
  auto created = queue::Manager::New(stateDir, opts);
  if (!created) {
    std::fprintf(stderr, "queue-bench: %s\n", created.error().message().c_str());
    std::exit(1);
  }
  auto m = *created;
  m->SetMaxConcurrent(args.running);

  // One rewrite at a time, nothing running: the first one after loading, then rewrites after
  // one job changed (ChangeURL on a paused job changes it and rewrites the file once).
  auto t = Clock::now();
  m->persist();
  row.firstMs = msSince(t);
  std::string paused;
  for (const Job& j : list)
    if (j.Status == core::StatusPaused) paused = j.ID;
  std::vector<double> ms;
  for (int r = 0; r < args.rewrites; ++r) {
    t = Clock::now();
    if (paused.empty()) {
      m->persist();
    } else if (Error e = m->ChangeURL(paused, "https://mirror.example.org/r" + std::to_string(r) + "/file.tar.xz")) {
      std::fprintf(stderr, "queue-bench: %s\n", e.message().c_str());
      std::exit(1);
    }
    ms.push_back(msSince(t));
  }
  std::sort(ms.begin(), ms.end());
  row.medianMs = ms[ms.size() / 2];
  row.worstMs = ms.back();
  row.fileBytes = static_cast<int64_t>(std::filesystem::file_size(JoinPath(stateDir, queue::kQueueFile)));

  // K jobs running and reporting.
  RewriteCounter counter(stateDir);
  Context ctx = Context::Background().WithCancel();
  std::thread scheduler([&] { m->Run(ctx); });
  auto allRunning = [&] {
    int k = 0;
    for (const Job& j : m->List()) k += j.Status == core::StatusDownloading;
    return k >= std::min(args.running, n);
  };
  for (auto deadline = Clock::now() + 60s; !allRunning() && Clock::now() < deadline;) std::this_thread::sleep_for(20ms);
  if (!allRunning()) std::fprintf(stderr, "queue-bench: not every job started within 60 s\n");
  std::this_thread::sleep_for(1s);  // let the runners' ticks settle

  counter.Take();
  ProcIO before = readProcIO();
  double cpuBefore = cpuSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(args.seconds));
  const double secs = msSince(t0) / 1000;
  ProcIO after = readProcIO();
  double cpuAfter = cpuSeconds();
  int64_t rewrites = counter.Take();

  ctx.Cancel();
  scheduler.join();

  row.rewritesPerSec = static_cast<double>(rewrites) / secs;
  row.wcharMiBs = static_cast<double>(after.wchar - before.wchar) / kMiB / secs;
  row.diskMiBs = static_cast<double>(after.writeBytes - before.writeBytes) / kMiB / secs;
  row.cpuShare = (cpuAfter - cpuBefore) / secs;
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parseArgs(argc, argv);
  Sandbox box;
  auto stateDir = queue::StateDir();
  if (!stateDir) {
    std::fprintf(stderr, "queue-bench: %s\n", stateDir.error().message().c_str());
    return 1;
  }
  const std::string dir = queue::DefaultDir();

  std::vector<Row> rows;
  for (int n : args.jobs) {
    std::fprintf(stderr, "  queue: %d jobs, %d rewrites, then %d running for %d s\n", n, args.rewrites, args.running,
                 args.seconds);
    rows.push_back(measure(args, n, *stateDir, dir));
    std::filesystem::remove(JoinPath(*stateDir, queue::kQueueFile));
  }

  std::printf("| jobs | queue.json KiB | first rewrite ms | rewrite median ms | rewrite worst ms | "
              "rewrites/s, %d running | written MiB/s (wchar) | to disk MiB/s (write_bytes) | CPU, cores |\n",
              args.running);
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const Row& r : rows) {
    std::printf("| %d | %.0f | %.1f | %.1f | %.1f | %.1f | %.2f | %.2f | %.2f |\n", r.jobs,
                static_cast<double>(r.fileBytes) / 1024, r.firstMs, r.medianMs, r.worstMs, r.rewritesPerSec,
                r.wcharMiBs, r.diskMiBs, r.cpuShare);
  }
  return 0;
}
