#include "display_fixture.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "support/tempdir.h"
#include "sysint/main_thread.h"

extern char** environ;

// fontconfig keeps its configuration until exit by design (the one report seen under the leak
// checker); any other leak, ours or under GTK, still fails the test.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace corvel::testing {
namespace {

pid_t spawn(const std::vector<std::string>& argv, const std::string& stdinFile, int keepFd, bool quiet) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdinFile.empty() ? "/dev/null" : stdinFile.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (keepFd >= 0) posix_spawn_file_actions_adddup2(&fa, keepFd, 3);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGCONT);  // a test may have stopped it
  ::kill(pid, SIGTERM);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Starts argv with descriptor 3 as a pipe and returns its first line (Xvfb -displayfd 3 writes the
// display number there, dbus-daemon --print-address=3 its address).
std::string startAndReadLine(const std::vector<std::string>& argv, pid_t& pid) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "";
  pid = spawn(argv, "", p[1], false);
  ::close(p[1]);
  std::string line;
  if (pid > 0) {
    char c;
    pollfd pf{p[0], POLLIN, 0};
    while (::poll(&pf, 1, 30000) > 0 && ::read(p[0], &c, 1) == 1 && c != '\n') line += c;
  }
  ::close(p[0]);
  return line;
}

struct State {
  std::unique_ptr<TempDir> dir;
  pid_t xvfb = -1, bus = -1;
  GMainLoop* loop = nullptr;
  std::thread gtk;
  std::string error;
};

State* state = nullptr;

void shutDown() {
  if (!state) return;
  if (state->loop) {
    g_main_loop_quit(state->loop);
    state->gtk.join();
  }
  stop(state->bus);
  stop(state->xvfb);
  state->dir.reset();
}

std::string startAll(State& s) {
  s.dir = std::make_unique<TempDir>();
  std::string display = startAndReadLine(
      {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "1024x768x24"}, s.xvfb);
  if (display.empty()) return "Xvfb did not start (is the xvfb package installed?)";
  std::string bus = startAndReadLine({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                      "--address=unix:dir=" + s.dir->path(), "--print-address=3"},
                                     s.bus);
  if (bus.empty()) return "dbus-daemon did not start (is the dbus package installed?)";
  ::setenv("DISPLAY", (":" + display).c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);

  // GTK's main thread is the one that initialises it; here that is the loop's own thread.
  auto ready = std::make_shared<std::promise<bool>>();
  auto started = ready->get_future();
  s.loop = g_main_loop_new(nullptr, FALSE);
  s.gtk = std::thread([ready, loop = s.loop] {
    // Owned from the start, so work handed over before the loop runs waits for it.
    g_main_context_acquire(g_main_context_default());
    bool ok = gtk_init_check(nullptr, nullptr);
    ready->set_value(ok);
    if (ok) g_main_loop_run(loop);
    g_main_context_release(g_main_context_default());
  });
  if (!started.get()) {
    s.gtk.join();
    s.loop = nullptr;
    return "GTK could not open display :" + display;
  }
  return "";
}

}  // namespace

std::string Desktop::Start() {
  static std::once_flag once;
  std::call_once(once, [] {
    state = new State;
    state->error = startAll(*state);
    std::atexit(shutDown);
  });
  return state->error;
}

void Desktop::OnMain(const std::function<void()>& fn) {
  std::promise<void> done;
  if (!sysint::RunOnMain([&] {
        fn();
        done.set_value();
      }))
    return;
  done.get_future().wait();
}

Child::Child(const std::vector<std::string>& argv, const std::string& stdinFile)
    : pid_(spawn(argv, stdinFile, -1, true)) {}

Child::~Child() { stop(pid_); }

}  // namespace corvel::testing
