/*
 * Runs tinyproxy or microsocks as a child process on a loopback port. Each constructor gives
 * Start() a callable that turns a port into an argument vector; Start() calls it anew for each
 * attempt, and TryStart() spawns the program and polls until the port accepts or the child exits.
 * The base class owns the child and its folder, so the derived classes add only arguments, URLs
 * and logs.
 */
#include "support/proxies.h"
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
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvel {
// This also runs when a derived constructor throws, since the base is complete by then.
ProxyProcess::~ProxyProcess() { Stop(); }

std::string ProxyProcess::Output() const { return ReadWholeFile(dir_.path() + "/output"); }

// The template body can stay in this source file because the constructors that instantiate it are
// below.
template <class Args>
void ProxyProcess::Start(const std::string& program, Args args) {
  if (access(program.c_str(), X_OK) != 0)
    throw std::runtime_error("proxy fixture: " + program + " is missing (scripts/deps.sh installs it)");
  std::string why;
  // Any failure is retried, not just a taken port, and why keeps the last reason. Five attempts
  // that each run into the 15 s limit take over 75 s.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = FreeLoopbackPort();
    // args(port) finishes before the spawn, so a config file it writes is complete when the
    // program opens it.
    if (TryStart(args(port), port, why)) return;
  }
  throw std::runtime_error("proxy fixture: " + program + " did not start: " + why);
}

bool ProxyProcess::TryStart(const std::vector<std::string>& args, int port, std::string& why) {
  std::vector<char*> argv;
  // posix_spawn() wants char* but leaves the strings alone, so the cast is only for its signature.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string out = dir_.path() + "/output";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Standard error shares the descriptor opened for standard output, so both streams append to one
  // file in order.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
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
      pid_ = -1;
      why = Output();
      return false;
    }
    if (AcceptsOnLoopback(port)) {
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Ending the child first lets Output() include what it wrote while shutting down.
  Stop();
  why = "not accepting connections after 15 s: " + Output();
  return false;
}

void ProxyProcess::Stop() { StopChild(pid_); }

TinyProxy::TinyProxy() {
  const std::string d = dir_.path();
  Start("/usr/bin/tinyproxy", [&](int port) {
    // Each attempt replaces the config, because the port is written in it.
    std::ofstream conf(d + "/tinyproxy.conf", std::ios::trunc);
    conf << "Port " << port << "\n"
         << "Listen 127.0.0.1\n"
         << "Timeout 60\n"
         << "LogFile \"" << d << "/tinyproxy.log\"\n"
         << "LogLevel Connect\n"
         << "PidFile \"" << d << "/tinyproxy.pid\"\n"
         << "MaxClients 64\n"
         << "Allow 127.0.0.1\n";
    // -d keeps tinyproxy in the foreground, so pid_ stays the proxy itself.
    return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", d + "/tinyproxy.conf"};
  });
}

std::string TinyProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string TinyProxy::Log() const { return ReadWholeFile(dir_.path() + "/tinyproxy.log"); }

Microsocks::Microsocks(Login login) {
  Start("/usr/bin/microsocks", [&](int port) {
    std::vector<std::string> args{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!login.user.empty()) args.insert(args.end(), {"-u", login.user, "-P", login.password});
    return args;
  });
}

std::string Microsocks::URL(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace corvel
