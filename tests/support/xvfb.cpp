/*
 * Runs an X server and a D-Bus daemon as child processes and keeps them for as long as the session
 * object lives. Both report readiness the same way: the child gets a pipe as descriptor 3 and
 * writes one line to it, the display number or the bus address, and the constructor blocks until
 * that line arrives. The display comes up before the bus, and the destructor stops them in the
 * opposite order. Shared() builds a single session and exports its addresses through the
 * environment, so it has to run before the code that reads those variables.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "support/loopback.h"

extern char** environ;

namespace corvel {

namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

// Starts argv with stdin on /dev/null, stdout and stderr appended to logPath, and the write end
// of a new pipe as descriptor 3. Returns the child and the pipe's read end.
pid_t SpawnWithReportPipe(const std::vector<std::string>& args, const std::string& logPath, int& readFd) {
  int fds[2];
  // Close-on-exec keeps both original ends out of the child, which is left with the copy made on
  // descriptor 3.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("xvfb fixture: pipe failed");
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);  // dup2 clears close-on-exec
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copy of the write end. Otherwise a child that dies early would not
  // cause end of file, and ReadReport would sit out its full wait.
  close(fds[1]);
  // posix_spawn returns the error number itself, so the message is built from rc and not from
  // errno.
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("xvfb fixture: can't start " + args[0] + ": " + std::strerror(rc));
  }
  readFd = fds[0];
  return pid;
}

// Reads the first line the child writes to the pipe, waiting up to 20 s.
std::string ReadReport(int fd, const std::string& what, const std::string& logPath) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (text.find('\n') == std::string::npos) {
    // Recomputed on each round, so a line that arrives in pieces still has to be complete within
    // one overall limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    // End of file means the child closed the pipe or exited; with no newline in text, the code
    // below throws and quotes the log.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  auto nl = text.find('\n');
  if (nl == std::string::npos)
    throw std::runtime_error("xvfb fixture: " + what + " did not start: " + ReadWholeFile(logPath));
  // The newline and whatever follows it are dropped: a report of "99\n" gives "99", which the
  // constructor turns into ":99".
  return text.substr(0, nl);
}

}  // namespace

XvfbSession::XvfbSession() {
  for (const char* program : {kXvfb, kDbusDaemon})
    if (access(program, X_OK) != 0)
      throw std::runtime_error(std::string("xvfb fixture: ") + program +
                               " is missing (scripts/deps.sh installs xvfb and dbus)");
  const std::string d = dir_.path();
  int fd = -1;
  xvfb_ = SpawnWithReportPipe({kXvfb, "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                              d + "/xvfb.log", fd);
  try {
    display_ = ":" + ReadReport(fd, "Xvfb", d + "/xvfb.log");
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the child is stopped
    // here.
    StopChild(xvfb_);
    throw;
  }

  const std::string conf = dir_.Write("bus.conf",
                                      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                      "<busconfig>\n"
                                      "  <type>session</type>\n"
                                      "  <listen>unix:dir=" + d + "</listen>\n"
                                      "  <auth>EXTERNAL</auth>\n"
                                      "  <policy context=\"default\">\n"
                                      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                      "    <allow eavesdrop=\"true\"/>\n"
                                      "    <allow own=\"*\"/>\n"
                                      "  </policy>\n"
                                      "</busconfig>\n");
  bus_ = SpawnWithReportPipe({kDbusDaemon, "--nofork", "--config-file=" + conf, "--print-address=3"},
                             d + "/dbus.log", fd);
  try {
    busAddress_ = ReadReport(fd, "dbus-daemon", d + "/dbus.log");
  } catch (...) {
    StopChild(bus_);
    StopChild(xvfb_);
    throw;
  }
}

XvfbSession::~XvfbSession() {
  StopChild(bus_);
  StopChild(xvfb_);
}

XvfbSession& XvfbSession::Shared() {
  // Stays null if the constructor throws, so a later call tries again, and the variables below are
  // set only for a session that started.
  static std::unique_ptr<XvfbSession> session;
  if (!session) {
    session = std::make_unique<XvfbSession>();
    setenv("DISPLAY", session->Display().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", session->BusAddress().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);  // GTK's own settings (file chooser) stay in memory
  }
  return *session;
}

}  // namespace corvel
