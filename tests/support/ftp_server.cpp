/*
 * Runs pyftpdlib and vsftpd as child processes for tests and finds out the port each one serves
 * on. Both constructors create the served root, start the server with its logs in the temporary
 * directory, and return only once a port is known. The Python script reports its own port through
 * a pipe, whereas vsftpd is told a port picked beforehand and is then polled until it accepts
 * connections. The child's pid is the state that start-up, failure handling and the destructors
 * share, as stopping works through it.
 */
#include "support/ftp_server.h"
#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace corvel {

namespace {

// Debian's interpreter, which has python3-pyftpdlib; another python3 may come first on PATH.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kVsftpd = "/usr/sbin/vsftpd";

// The tests' environment names the source tree; __FILE__ is only a fallback, since a compiler
// cache may record it relative to the build folder.
std::string ScriptPath() {
  if (const char* src = std::getenv("CORVEL_SOURCE_DIR"); src && *src)
    return std::string(src) + "/tests/support/ftp_server.py";
  return (std::filesystem::path(__FILE__).parent_path() / "ftp_server.py").string();
}

// Starts args[0], which must be a full path because posix_spawn does not search PATH. A negative
// stdoutFd sends stdout to the stderr file; both are then opened for append, so neither stream
// overwrites the other.
pid_t Spawn(const std::vector<std::string>& args, int stdoutFd, const std::string& stderrPath) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) throw std::runtime_error("ftp fixture: spawn " + args[0] + ": " + std::strerror(rc));
  return pid;
}

// Makes the served tree readable by a server that drops its privileges.
void OpenUp(const std::string& root) {
  // The iterator below visits only what lies under root, so root itself needs its own chmod.
  chmod(root.c_str(), 0755);
  for (auto& e : std::filesystem::recursive_directory_iterator(root))
    chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
}

}  // namespace

FtpServer::FtpServer(Options opts) {
  if (access(kPython, X_OK) != 0)
    throw std::runtime_error(std::string("ftp fixture: ") + kPython + " is missing (scripts/deps.sh installs it)");
  std::filesystem::create_directories(Root());
  const std::string d = dir_.path();
  std::vector<std::string> args = {kPython, ScriptPath(), "--root", Root(), "--log", d + "/commands.log"};
  if (!opts.user.empty()) args.insert(args.end(), {"--user", opts.user, "--password", opts.password});
  if (opts.noRest) args.push_back("--no-rest");
  if (!opts.sizeReply.empty()) args.insert(args.end(), {"--size-reply", opts.sizeReply});
  // Zero is a real setting, a stall before the first byte, so only a negative value leaves the
  // option out.
  if (opts.stallAfter >= 0) args.insert(args.end(), {"--stall-after", std::to_string(opts.stallAfter)});

  int fds[2];
  // O_CLOEXEC keeps the two original descriptors out of the server. The copy that adddup2 puts on
  // descriptor 1 does not carry the flag and survives the exec.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("ftp fixture: pipe");
  pid_ = Spawn(args, fds[1], d + "/server.err");
  // With the parent's write end closed, a server that dies early shows up as end of file below;
  // otherwise the loop would run to its deadline.
  close(fds[1]);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // The short wait lets the loop recheck its deadline; a timeout or an interrupted poll just
    // goes round again.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // For "PORT 40123\n" the substring is "40123\n" and stoi stops at the newline. Output without
  // the prefix leaves port_ at 0, which counts as failure.
  if (out.rfind("PORT ", 0) == 0) port_ = std::stoi(out.substr(5));
  if (port_ <= 0) {
    // No destructor runs for an object whose constructor throws, so the child has to be stopped
    // here.
    Stop();
    throw std::runtime_error("ftp fixture: pyftpdlib did not start: " + out + ReadWholeFile(d + "/server.err"));
  }
}

FtpServer::~FtpServer() { Stop(); }
void FtpServer::Stop() { StopChild(pid_); }

std::string FtpServer::URL(const std::string& path, const std::string& userinfo) const {
  return "ftp://" + userinfo + "127.0.0.1:" + std::to_string(port_) + path;
}

std::string FtpServer::AddFile(const std::string& name, const std::string& content) const {
  return dir_.Write("root/" + name, content);
}

std::string FtpServer::Commands() const { return ReadWholeFile(dir_.path() + "/commands.log"); }

VsftpdServer::VsftpdServer() {
  if (access(kVsftpd, X_OK) != 0)
    throw std::runtime_error(std::string("ftp fixture: ") + kVsftpd + " is missing (scripts/deps.sh installs it)");
  std::filesystem::create_directories(Root());
  std::filesystem::create_directories(dir_.path() + "/empty");
  std::string why;
  // Another process can take the port between the choice and vsftpd's own bind, so each attempt
  // asks for a new one. The last attempt's reason ends up in the exception.
  for (int attempt = 0; attempt < 5; ++attempt)
    if (TryStart(FreeLoopbackPort(), why)) return;
  throw std::runtime_error("ftp fixture: vsftpd did not start: " + why);
}

VsftpdServer::~VsftpdServer() { Stop(); }
void VsftpdServer::Stop() { StopChild(pid_); }

std::string VsftpdServer::URL(const std::string& path) const {
  return "ftp://127.0.0.1:" + std::to_string(port_) + path;
}

std::string VsftpdServer::AddFile(const std::string& name, const std::string& content) const {
  std::string p = dir_.Write("root/" + name, content);
  // The new file, and any folder made for it, came after the pass in TryStart, so the modes are
  // set again.
  OpenUp(Root());
  return p;
}

// On success port_ is set; on failure the child has been reaped or stopped and why holds the
// reason, so the constructor can call again.
bool VsftpdServer::TryStart(int port, std::string& why) {
  const std::string d = dir_.path(), conf = d + "/vsftpd.conf", err = d + "/vsftpd.err";
  OpenUp(Root());
  chmod(d.c_str(), 0755);  // the session process reaches the root after dropping privileges
  // The temporary stream closes at the end of this statement, so the configuration is complete
  // before vsftpd reads it. background=NO keeps the server in the process that pid_ names.
  std::ofstream(conf) << "listen=YES\n"
                         "listen_ipv6=NO\n"
                         "listen_address=127.0.0.1\n"
                         "listen_port=" << port << "\n"
                         "background=NO\n"
                         "anonymous_enable=YES\n"
                         "no_anon_password=YES\n"
                         "anon_root=" << Root() << "\n"
                         "local_enable=NO\n"
                         "write_enable=NO\n"
                         "pasv_enable=YES\n"
                         "pasv_address=127.0.0.1\n"
                         "connect_from_port_20=NO\n"
                         "secure_chroot_dir=" << d << "/empty\n"
                         "seccomp_sandbox=NO\n"
                         "isolate=NO\n"
                         "isolate_network=NO\n"
                         "xferlog_enable=NO\n"
                         "syslog_enable=NO\n"
                         "vsftpd_log_file=" << d << "/vsftpd.log\n"
                         "dual_log_enable=NO\n"
                      << (geteuid() == 0 ? "" : "run_as_launching_user=YES\n");
  pid_ = Spawn({kVsftpd, conf}, -1, err);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG yields 0 while the child runs and its pid once it has exited. That call also reaps
    // it, after which the number may be reused, so pid_ is cleared.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      why = ReadWholeFile(err);
      return false;
    }
    if (AcceptsOnLoopback(port)) {
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
  why = "not accepting connections after 15 s: " + ReadWholeFile(err);
  return false;
}

}  // namespace corvel
