#include "sysint/power.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace corvel::sysint {
namespace {

// The last non-empty line of a program's error output: systemctl's reason, for example
// "Failed to hibernate system via logind: Not enough suitable swap space for hibernation".
std::string lastLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  if (auto nl = text.rfind('\n'); nl != std::string::npos) text.erase(0, nl + 1);
  return text;
}

}  // namespace

Result<CommandOutcome> RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error::New("no program to run");
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return SysError("pipe", "", errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(errPipe[0]);
    return SysError("start", argv[0], rc);
  }

  std::string errorOutput;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(errPipe[0], buf, sizeof buf);
    if (n > 0) {
      // Only the end matters; keep the buffer bounded whatever the program writes.
      errorOutput.append(buf, n);
      if (errorOutput.size() > 64 * 1024) errorOutput.erase(0, errorOutput.size() - 4096);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(errPipe[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SysError("wait", argv[0], errno);
  }
  if (!WIFEXITED(status)) return Error::New(argv[0] + " was killed by signal " + std::to_string(WTERMSIG(status)));
  return CommandOutcome{WEXITSTATUS(status), lastLine(std::move(errorOutput))};
}

Error PowerAction(std::string_view action, const PowerOptions& options) {
  std::vector<std::string> argv;
  if (action == "shutdown") {
    // systemctl cannot delay a power-off by seconds, so the grace is waited out here; the
    // comment goes to the system log with the shutdown message.
    argv = {"systemctl", "poweroff", "--message=" + std::string(kShutdownComment)};
    if (options.wait) options.wait(kShutdownGrace);
    else std::this_thread::sleep_for(kShutdownGrace);
  } else if (action == "hibernate") {
    argv = {"systemctl", "hibernate"};
  } else if (action == "sleep") {
    argv = {"systemctl", "suspend"};
  } else {
    return Errorf("unknown action %q", action);
  }

  auto outcome = (options.run ? options.run : RunCommand)(argv);
  if (!outcome) return Errorf("%s failed: %w", action, outcome.error());
  if (outcome->exitStatus != 0) {
    std::string why = outcome->errorOutput.empty()
                          ? "systemctl exited with status " + std::to_string(outcome->exitStatus)
                          : outcome->errorOutput;
    return Errorf("%s failed: %s", action, why);
  }
  return {};
}

}  // namespace corvel::sysint
