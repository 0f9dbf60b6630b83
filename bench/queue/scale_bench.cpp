// The queue at scale: adds N paused jobs one by one through the manager, then resumes them all
// at once and pauses them all at once (nothing starts: CanStart says no), and reports for each
// step the time taken and the bytes written (the process's own write_bytes and wchar). The state
// folder is a temporary folder under TMPDIR (or --dir), removed at the end. Prints one Markdown
// table.
//
//   corvel-queue-scale-bench [--jobs 10000] [--dir FOLDER]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

}  // namespace

int main(int argc, char** argv) {
  int jobs = 10000;
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--jobs") jobs = std::atoi(argv[i + 1]);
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
    row("tellStatus-like Get x1000", [&] {
      auto list = (*m)->List();
      for (int i = 0; i < 1000; ++i) (void)(*m)->Get(list[static_cast<size_t>(i) % list.size()].ID);
    });
    root.Cancel();
    loop.join();
  }
  fs::remove_all(dir);
  return 0;
}
