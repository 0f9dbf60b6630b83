// Power actions run when the queue has finished: shut down, sleep or hibernate the machine
// through systemd-logind (`systemctl`). The program that acts is run through a CommandRunner so
// tests see the exact argument vectors and nothing is ever run for real.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvel::sysint {

// How a finished command ended: its exit status and the last line it wrote to standard error.
struct CommandOutcome {
  int exitStatus = 0;
  std::string errorOutput;
};

// Runs argv (argv[0] looked up on PATH) and waits for it. Fails only when the program could not
// be started or did not exit normally.
using CommandRunner = std::function<Result<CommandOutcome>(const std::vector<std::string>& argv)>;

// The real runner: posix_spawnp, never through a shell; standard input and output on /dev/null,
// standard error captured.
Result<CommandOutcome> RunCommand(const std::vector<std::string>& argv);

// The shutdown's grace, as the Windows `shutdown /t 15` gives it, and the message logged with it.
inline constexpr std::chrono::seconds kShutdownGrace{15};
inline constexpr std::string_view kShutdownComment = "Corvel Download Manager: all downloads finished.";

struct PowerOptions {
  CommandRunner run = RunCommand;
  // Waits out the grace before a shutdown; the default sleeps.
  std::function<void(std::chrono::seconds)> wait;
};

// Runs the power action named by "shutdown", "sleep" or "hibernate" and waits for the command.
// A shutdown first waits kShutdownGrace. Errors: "unknown action %q" for any other word;
// "<action> failed: <cause>" when the command could not run or exited with a failure.
Error PowerAction(std::string_view action, const PowerOptions& options = {});

}  // namespace corvel::sysint
