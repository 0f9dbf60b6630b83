// Finding and running FFmpeg for the remux of joined streams.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/strings.h"
#include "core/hls_download.h"

extern char** environ;

namespace corvel::core {

std::function<Result<std::string>()> lookupFFmpeg = lookupFFmpegOnPath;

Result<std::string> lookupFFmpegOnPath() {
  const char* path = std::getenv("PATH");
  for (const std::string& dir : Split(path ? path : "", ':')) {
    // Only absolute folders: a relative entry would run whatever the current folder holds.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir + "/ffmpeg";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return Error::New("ffmpeg: executable file not found in PATH");
}

Error runProgram(const Context& ctx, const std::string& path, const std::vector<std::string>& args) {
  if (ctx.Done()) return ctx.Err();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; fd++)
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a terminal's signals meant for us do not reach it, and default
  // signal handling whatever this process has set up.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return SysError("start", path, rc);

  // The child stays unreaped until `exited` is set, so a kill from the cancel callback can never
  // reach another process that reused the id.
  std::mutex mu;
  bool exited = false;
  CancelRegistration reg = ctx.OnCancel([&] {
    std::lock_guard lock(mu);
    if (!exited) ::kill(pid, SIGKILL);
  });
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu);
    exited = true;
  }
  reg.Reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (ctx.Done()) return ctx.Err();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return Errorf("%s: exit status %d", path, WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return Errorf("%s: killed by signal %d", path, WTERMSIG(status));
  return Errorf("%s: failed", path);
}

}  // namespace corvel::core
