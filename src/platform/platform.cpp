/*
 * Finds the user's folders from environment variables, resolves the path of the running
 * executable, and spawns detached processes. The folder lookups go through env and xdg, which turn
 * an unset value, or a relative one for XDG variables, into an empty string, so callers test a
 * single case. Failures come back as an Error in the Result, while the functions that return a
 * plain string fall back to a path under /tmp.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/files.h"

extern char** environ;

namespace corvel::platform {
namespace {

// An environment variable's value when set and not empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// XDG base directories must be absolute; anything else is ignored.
std::string xdg(const char* name) {
  std::string v = env(name);
  return !v.empty() && v[0] == '/' ? v : "";
}

Result<std::string> xdgOrHome(const char* var, const char* underHome) {
  if (auto v = xdg(var); !v.empty()) return v;
  if (auto home = env("HOME"); !home.empty()) return JoinPath(home, underHome);
  return Error::New(std::string("neither $") + var + " nor $HOME is defined");
}

}  // namespace

Result<std::string> ConfigDir() { return xdgOrHome("XDG_CONFIG_HOME", ".config"); }

Result<std::string> DataDir() { return xdgOrHome("XDG_DATA_HOME", ".local/share"); }

Result<std::string> HomeDir() {
  if (auto home = env("HOME"); !home.empty()) return home;
  return Error::New("$HOME is not defined");
}

std::string SystemTempDir() {
  auto t = env("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

std::string RuntimeDir(const std::string& prefix) {
  if (auto v = xdg("XDG_RUNTIME_DIR"); !v.empty()) return v;
  return "/tmp/" + prefix + "-" + std::to_string(::getuid());
}

Result<std::string> ExecutablePath() {
  // readlink adds no terminator, so the buffer has one byte more than it may fill: a link of
  // PATH_MAX bytes still leaves room for the zero.
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return SysError("readlink", "/proc/self/exe", errno);
  buf[n] = 0;
  // The kernel's link is already resolved; realpath also checks that the file still exists.
  char real[PATH_MAX];
  if (!::realpath(buf, real)) return SysError("realpath", buf, errno);
  return std::string(real);
}

Result<pid_t> StartDetached(const std::vector<std::string>& argv, bool newSession) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
    return Error::New("start: the program must be an absolute path");
  std::vector<char*> args;
  // The pointers refer to the caller's strings, which outlive the spawn call.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // The child performs these actions in the order added: 0, 1 and 2 are reopened first, then
  // everything from 3 up is closed.
  for (int fd = 0; fd <= 2; fd++)
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The child starts clean: nothing blocked, nothing ignored that this process ignores.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The action of these two signals cannot be changed, so they stay out of the set to reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return SysError("start", argv[0], rc);

  // waitpid blocks until the child ends, so it gets its own thread; it is repeated only when a
  // signal interrupts it.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

}  // namespace corvel::platform
