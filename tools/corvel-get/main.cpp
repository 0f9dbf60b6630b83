// corvel-get: downloads one link with the engine from the command line.
//
//   corvel-get [-d DIR] [-o NAME] [-s SEGMENTS] [--limit KIB_PER_S] [-H "Name: value"]...
//              [--checksum ALGO:HEX] [--proxy URL | --no-proxy] URL
//
// Without --proxy or --no-proxy it uses the desktop's proxy settings, then the proxy variables.
//
// On a terminal it keeps one live line of progress; otherwise it prints nothing but errors.
// Ctrl-C (or SIGTERM) stops cleanly: the resume checkpoint is saved and the same command
// continues the download. Exit status: 0 done, 1 failed, 2 bad usage, 130 stopped.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/checksum.h"
#include "core/download.h"
#include "core/limit.h"
#include "core/meta.h"
#include "core/naming.h"
#include "core/proxy.h"
#include "core/transport.h"

using namespace corvel;
using namespace corvel::core;

namespace {

constexpr const char* kUsage =
    "usage: corvel-get [-d DIR] [-o NAME] [-s SEGMENTS] [--limit KIB_PER_S] [-H \"Name: value\"]... "
    "[--checksum ALGO:HEX] [--proxy URL | --no-proxy] URL\n";

struct Options {
  std::string dir = ".";
  std::string name;
  int segments = 0;
  int64_t limitKiB = 0;
  Header headers;
  std::string checksum;
  std::string proxyMode = "system";
  std::string proxyURL;
  std::string url;
};

bool parseInt(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Parses the arguments; an error text for the user when they are not usable.
Result<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view flag) -> Result<std::string> {
      if (i + 1 >= argc) return Errorf("%s needs a value", flag);
      return std::string(argv[++i]);
    };
    if (a == "-h" || a == "--help") return Error::New("help");
    if (a == "--no-proxy" || a == "--proxy") {
      if (o.proxyMode != "system") return Error::New("--proxy and --no-proxy exclude each other");
      o.proxyMode = a == "--proxy" ? "manual" : "none";
      if (a == "--no-proxy") continue;
      auto v = value(a);
      if (!v) return v.error();
      o.proxyURL = *v;
      continue;
    }
    if (a == "-d" || a == "-o" || a == "-s" || a == "--limit" || a == "-H" || a == "--checksum") {
      auto v = value(a);
      if (!v) return v.error();
      int64_t n = 0;
      if (a == "-d") {
        o.dir = *v;
      } else if (a == "-o") {
        o.name = sanitizeFilename(*v);  // a name, never a path that leaves the folder
      } else if (a == "-s") {
        if (!parseInt(*v, n) || n < 1 || n > 32) return Errorf("-s: want a number of segments from 1 to 32, got %q", *v);
        o.segments = static_cast<int>(n);
      } else if (a == "--limit") {
        if (!parseInt(*v, n) || n < 0) return Errorf("--limit: want KiB per second (0 = unlimited), got %q", *v);
        o.limitKiB = n;
      } else if (a == "-H") {
        auto colon = v->find(':');
        std::string_view name = colon == std::string::npos ? std::string_view() : TrimSpace(std::string_view(*v).substr(0, colon));
        if (name.empty()) return Errorf("-H: want \"Name: value\", got %q", *v);
        o.headers[canonicalHeaderKey(name)].emplace_back(TrimSpace(std::string_view(*v).substr(colon + 1)));
      } else {
        if (Error err = CheckChecksum(*v)) return Errorf("--checksum: %s", err.message());
        o.checksum = *v;
      }
    } else if (a.starts_with("-") && a.size() > 1) {
      return Errorf("unknown option %s", a);
    } else if (o.url.empty()) {
      o.url = std::string(a);
    } else {
      return Error::New("only one URL at a time");
    }
  }
  if (o.url.empty()) return Error::New("no URL given");
  return o;
}

std::string human(int64_t n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    u++;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

std::string hms(int64_t secs) {
  char buf[32];
  if (secs >= 3600)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", (long long)(secs / 3600), (long long)(secs / 60 % 60),
                  (long long)(secs % 60));
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", (long long)(secs / 60), (long long)(secs % 60));
  return buf;
}

// The live line: percent, bytes, speed, time left, segments of a stream, connections.
std::string liveLine(const Progress& p, int64_t size) {
  std::string s;
  if (size > 0) {
    char pct[16];
    std::snprintf(pct, sizeof pct, "%5.1f%%  ", 100.0 * static_cast<double>(p.Done) / static_cast<double>(size));
    s += pct;
    s += human(p.Done) + " / " + human(size);
  } else {
    s += human(p.Done);
  }
  s += "  " + human(p.Speed) + "/s";
  if (size > 0 && p.Speed > 0) s += "  " + hms((size - p.Done + p.Speed - 1) / p.Speed) + " left";
  if (p.PartsTotal > 0) s += "  " + std::to_string(p.PartsDone) + "/" + std::to_string(p.PartsTotal) + " segments";
  s += "  " + std::to_string(p.Conns) + (p.Conns == 1 ? " connection" : " connections");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = parseArgs(argc, argv);
  if (!opts) {
    if (opts.error().message() != "help") std::fprintf(stderr, "corvel-get: %s\n", opts.error().message().c_str());
    std::fputs(kUsage, stderr);
    return opts.error().message() == "help" ? 0 : 2;
  }
  if (Error err = SetProxy(opts->proxyMode, opts->proxyURL)) {
    std::fprintf(stderr, "corvel-get: --proxy: %s\n", err.message().c_str());
    return 2;
  }

  // Signals are taken by one thread of our own, blocked before any other thread exists.
  // SIGUSR1 only wakes that thread when the download has ended.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  SetMaxSegments(opts->segments);
  SetRateLimit(opts->limitKiB * 1024);

  Context ctx = Context::Background().WithCancel();
  std::atomic<bool> finished{false};
  std::thread signals([&] {
    for (;;) {
      int sig = sigwaitinfo(&stopSignals, nullptr);
      if (sig == SIGINT || sig == SIGTERM) {
        ctx.Cancel();
        return;
      }
      if (sig == SIGUSR1 && finished.load()) return;  // a stray SIGUSR1 before the end is ignored
    }
  });

  Job job;
  job.ID = "corvel-get";
  job.URL = opts->url;
  job.Headers = opts->headers;
  job.Dir = opts->dir;
  job.Filename = opts->name;
  job.Size = -1;
  job.Status = std::string(StatusDownloading);
  job.Checksum = opts->checksum;

  const bool live = ::isatty(STDERR_FILENO);
  ProgressQueue reports;
  Error result;
  std::thread engine([&] {
    result = Download(ctx, job, &reports);
    reports.Close();
  });
  int64_t size = -1;
  bool drawn = false;
  for (Progress p;;) {
    auto r = reports.PopUntil(Clock::now() + std::chrono::seconds(1), p);
    if (r == ProgressQueue::Pop::closed) break;
    if (r != ProgressQueue::Pop::report || !live) continue;
    if (p.Fields) size = p.Fields->Size;
    if (p.Size > 0) size = p.Size;  // a stream's estimate grows as its parts arrive
    std::fprintf(stderr, "\r%s\x1b[K", liveLine(p, size).c_str());
    drawn = true;
  }
  engine.join();
  finished.store(true);
  pthread_kill(signals.native_handle(), SIGUSR1);  // harmless if it has already returned
  signals.join();
  if (drawn) std::fputc('\n', stderr);

  std::string path = JoinPath(job.Dir, job.Filename);
  if (result && ctx.Done()) {
    struct stat st;
    if (!job.Filename.empty() && ::stat(MetaPath(path).c_str(), &st) == 0)
      std::fprintf(stderr, "corvel-get: stopped; %s and its resume data are kept — run the same command again to resume\n",
                   path.c_str());
    else
      std::fprintf(stderr, "corvel-get: stopped before any data was saved — run the same command again to start over\n");
    return 130;
  }
  if (result) {
    std::fprintf(stderr, "corvel-get: %s\n", result.message().c_str());
    return 1;
  }
  if (!job.Checksum.empty()) {
    auto v = VerifyFile(path, job.Checksum);
    if (!v) {
      std::fprintf(stderr, "corvel-get: couldn't verify checksum: %s\n", v.error().message().c_str());
      return 1;
    }
    if (!v->match) {
      std::fprintf(stderr, "corvel-get: checksum mismatch — file is corrupt or not the expected one (got %s)\n",
                   v->actual.c_str());
      return 1;
    }
  }
  if (live) std::fprintf(stderr, "saved %s (%s)\n", path.c_str(), human(job.Size).c_str());
  return 0;
}
