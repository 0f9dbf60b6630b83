// The fault-matrix build of corvel-get run as a child process, and what a run left on disk.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "core/checksum.h"

namespace corvel::faults {

inline std::string binary() {
  const char* b = std::getenv("CORVEL_BINARY_DIR");
  return std::string(b ? b : ".") + "/tests/faults/corvel-get-faults";
}

inline std::string sha256(std::string_view data) {
  auto h = core::newHash("sha256").value();
  h.Update(data.data(), data.size());
  return h.HexDigest();
}

inline bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

struct ChildOptions {
  int64_t fileSizeLimit = -1;  // RLIMIT_FSIZE in bytes (SIGXFSZ ignored, so writes fail with EFBIG)
  bool asNobody = false;       // drop root's rights (uid and gid 65534) before running
  std::string program{};       // run this copy of the program instead of binary()
};

// corvel-get with args, stdin on /dev/null, stderr into errPath.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& errPath, ChildOptions opts = {}) : err_(errPath) {
    std::vector<std::string> full = {opts.program.empty() ? binary() : opts.program};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open("/dev/null", O_WRONLY);
      int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (in < 0 || out < 0 || err < 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (opts.fileSizeLimit >= 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit rl{static_cast<rlim_t>(opts.fileSizeLimit), static_cast<rlim_t>(opts.fileSizeLimit)};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(126);
      }
      if (opts.asNobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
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

  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // The exit status, or 128 + the signal that ended it.
  int Wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  // True when the child has ended by then.
  bool WaitFor(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return true;  // already reaped
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      }
      ::usleep(20000);
    }
    return false;
  }
  std::string Stderr() const { return ReadFile(err_).value_or(""); }
  // The last line of standard error (the one-line error), without the program's prefix.
  std::string ErrorLine() const {
    std::string e = Stderr();
    while (!e.empty() && e.back() == '\n') e.pop_back();
    auto nl = e.rfind('\n');
    std::string line = nl == std::string::npos ? e : e.substr(nl + 1);
    if (line.starts_with("corvel-get: ")) line = line.substr(12);
    return line;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string err_;
};

// The regular files directly in dir (names), and everything else found there.
struct Listing {
  std::vector<std::string> files;
  int64_t bytes = 0;
};
inline Listing listFiles(const std::string& dir) {
  Listing out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.files.push_back(name);
    out.bytes += st.st_size;
  }
  ::closedir(d);
  return out;
}

}  // namespace corvel::faults
