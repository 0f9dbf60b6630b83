// Small operating-system helpers shared by several subsystems: the user's folders, the
// executable's own path, and starting a process detached from this one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace corvel::platform {

// The user's configuration folder: $XDG_CONFIG_HOME, else $HOME/.config.
// Fails when neither is defined (an XDG variable that is empty or relative counts as unset).
Result<std::string> ConfigDir();
// The user's data folder: $XDG_DATA_HOME, else $HOME/.local/share.
Result<std::string> DataDir();
// The user's home folder: $HOME.
Result<std::string> HomeDir();
// The folder for temporary files: $TMPDIR, else /tmp.
std::string SystemTempDir();
// The folder for per-session runtime files such as sockets: $XDG_RUNTIME_DIR, else
// /tmp/<prefix>-<uid>. The folder is not created or checked here.
std::string RuntimeDir(const std::string& prefix);

// The absolute path of the running executable, symbolic links resolved.
Result<std::string> ExecutablePath();

// Starts argv[0] (an absolute path) with argv as its arguments, with standard input, output
// and error on /dev/null, no other inherited descriptors, default signal handling, and
// optionally in a session of its own. Does not wait for it; the child is reaped in the
// background when it ends, so a long-running caller collects no zombies.
Result<pid_t> StartDetached(const std::vector<std::string>& argv, bool newSession = true);

}  // namespace corvel::platform
