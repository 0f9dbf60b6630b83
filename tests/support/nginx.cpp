/*
 * Runs nginx as a child process on a config written into a temporary folder. The constructor makes
 * the folders and tries up to five ports; each try rewrites nginx.conf, spawns the program and
 * polls until the port accepts a connection or the child exits. pid_ is positive only while there
 * is a child to reap, which Stop() relies on, and port_ is set only once a connect has succeeded.
 */
#include "support/nginx.h"
#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

constexpr const char* kNginx = "/usr/sbin/nginx";

}  // namespace

NginxServer::NginxServer(Options opts) : opts_(std::move(opts)) {
  if (access(kNginx, X_OK) != 0)
    throw std::runtime_error(std::string("nginx fixture: ") + kNginx +
                             " is missing (scripts/deps.sh installs nginx-light)");
  std::filesystem::create_directories(Root());
  // nginx creates tmp/body and its siblings itself, but not their parent folder.
  std::filesystem::create_directories(dir_.path() + "/tmp");
  std::string why;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (TryStart(FreeLoopbackPort(), why)) return;
    // Only a port lost to another process is worth a new one; a config error, for instance, would
    // fail the same way again.
    if (why.find("Address already in use") == std::string::npos) break;
  }
  // The destructor does not run when this constructor throws, but a failed TryStart() has already
  // reaped its child.
  throw std::runtime_error("nginx fixture: nginx did not start: " + why);
}

// The child is stopped before dir_ is destroyed, so its folder is not removed under a running
// nginx.
NginxServer::~NginxServer() { Stop(); }

std::string NginxServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string NginxServer::AddFile(const std::string& name, const std::string& content) const {
  return dir_.Write("root/" + name, content);
}

std::string NginxServer::ErrorLog() const { return ReadWholeFile(dir_.path() + "/error.log"); }

// On false, why holds the reason and pid_ is -1 again, so the next attempt can start afresh.
bool NginxServer::TryStart(int port, std::string& why) {
  const std::string d = dir_.path();
  std::ofstream conf(d + "/nginx.conf");
  // In the foreground and without a master, nginx stays the very process that was spawned, so pid_
  // is the one to signal and reap.
  conf << "daemon off;\n"
          "master_process off;\n"
          "worker_processes 1;\n"
          "pid " << d << "/nginx.pid;\n"
          "lock_file " << d << "/nginx.lock;\n"
          "error_log " << d << "/error.log notice;\n"
          "events { worker_connections 512; }\n"
          "http {\n"
          "  access_log " << d << "/access.log;\n"
          "  client_body_temp_path " << d << "/tmp/body;\n"
          "  proxy_temp_path " << d << "/tmp/proxy;\n"
          "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
          "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
          "  scgi_temp_path " << d << "/tmp/scgi;\n"
          "  types { text/html html; text/plain txt; }\n"
          "  default_type application/octet-stream;\n"
          "  sendfile on;\n"
          "  keepalive_timeout 30s;\n"
          "  server {\n"
          "    listen 127.0.0.1:" << port << ";\n"
          "    server_name localhost;\n"
          "    root " << Root() << ";\n";
  if (opts_.limitRate > 0) conf << "    limit_rate " << opts_.limitRate << ";\n";
  conf << "    " << opts_.extraServerConfig << "\n"
          "    location / { }\n"
          "  }\n"
          "}\n";
  // Flushes the config, which the child reads as soon as it starts.
  conf.close();

  const std::string prefix = d + "/", confPath = d + "/nginx.conf", errLog = d + "/error.log",
                    out = d + "/nginx.out";
  // -e sets the log used before the config is read, so early errors land in this folder too.
  std::vector<std::string> args = {kNginx, "-p", prefix, "-c", confPath, "-e", errLog};
  std::vector<char*> argv;
  // The pointers lead into args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = posix_spawn(&pid_, kNginx, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    why = std::string("spawn: ") + std::strerror(rc);
    return false;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid() has reaped the child, and its number may be reused, so it must not be signalled
      // later.
      pid_ = -1;
      why = ReadWholeFile(out) + ErrorLog();
      return false;
    }
    if (AcceptsOnLoopback(port)) {
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
  why = "not accepting connections after 15 s: " + ReadWholeFile(out) + ErrorLog();
  return false;
}

void NginxServer::Stop() { StopChild(pid_); }

}  // namespace corvel
