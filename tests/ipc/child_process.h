// A program started as a child with pipes on its standard input and output. The child is always
// stopped and reaped: by Wait, or by the destructor, which kills it if it still runs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

extern char** environ;

namespace corvel::testing {

// A built program of this project, by its path under the build folder.
inline std::string BuiltProgram(const std::string& relative) {
  const char* bin = std::getenv("CORVEL_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/" + relative;
}

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not kill the test
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    // The test's own standard descriptors may be closed; keep the pipes clear of 0 to 2 so
    // that the child's dup2 really moves them.
    for (int* fd : {&in[0], &in[1], &out[0], &out[1]})
      if (*fd < 3) {
        int high = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
        ::close(*fd);
        *fd = high;
      }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(in[1]);
      ::close(out[0]);
      return;
    }
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    CloseStdin();
    if (stdout_ >= 0) ::close(stdout_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes all of data to the child's standard input; a child that stopped reading ends it early.
  void Write(std::string_view data) {
    while (!data.empty() && stdin_ >= 0) {
      ssize_t n = ::write(stdin_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Reads standard output until it closes, a line ends (when untilNewline), or timeout passes.
  std::string Read(std::chrono::milliseconds timeout, bool untilNewline = false) {
    std::string out;
    auto deadline = Clock::now() + timeout;
    while (stdout_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (untilNewline && out.find('\n') != std::string::npos) break;
    }
    return out;
  }

  void Kill(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
  }

  // The exit code (128 + signal for a killed child), or -1 when it did not end in time
  // (it is then killed and reaped).
  int Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    if (reaped_) return status_;
    auto deadline = Clock::now() + timeout;
    auto ctx = Context::Background();
    for (;;) {
      int st;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        reaped_ = true;
        status_ = -1;
        return -1;
      }
      ctx.Wait(std::chrono::milliseconds(10));
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// Frames a native-messaging or socket message: 4-byte little-endian length, then the body.
inline std::string Frame(std::string_view body, uint32_t length) {
  std::string f = {char(length), char(length >> 8), char(length >> 16), char(length >> 24)};
  f += body;
  return f;
}
inline std::string Frame(std::string_view body) { return Frame(body, static_cast<uint32_t>(body.size())); }

}  // namespace corvel::testing
