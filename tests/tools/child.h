// A built program of the project run as a child process, with standard output and standard
// error caught in files, for the tests of the command lines.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"

extern char** environ;

namespace corvel::tools {

inline bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The lines of a text (a final line feed ends the last one, it does not start another).
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

struct ChildOptions {
  std::string stdinPath = "";                 // read as standard input ("" = /dev/null)
  std::map<std::string, std::string> env = {};  // set in the child's environment, over the test's
};

class Child {
 public:
  // program: a path under the build tree, e.g. "/src/corvel".
  Child(const std::string& program, const std::vector<std::string>& args, const std::string& logDir,
        ChildOptions opts = {})
      : out_(logDir + "/stdout"), err_(logDir + "/stderr") {
    const char* b = std::getenv("CORVEL_BINARY_DIR");
    std::vector<std::string> full = {std::string(b ? b : ".") + program};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e; e++) {
      std::string entry = *e;
      if (!opts.env.contains(entry.substr(0, entry.find('=')))) envText.push_back(entry);
    }
    for (const auto& [k, v] : opts.env) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, opts.stdinPath.empty() ? "/dev/null" : opts.stdinPath.c_str(), O_RDONLY,
                                     0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      pid_ = -1;
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or 128 + the signal that ended it.
  int Wait() {
    int status = 0;
    if (pid_ <= 0) return -1;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Stdout() const { return ReadFile(out_).value_or(""); }
  std::string Stderr() const { return ReadFile(err_).value_or(""); }

 private:
  pid_t pid_ = -1;
  std::string out_, err_;
};

}  // namespace corvel::tools
