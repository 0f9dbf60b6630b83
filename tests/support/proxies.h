// Real proxies for tests, each a child process with a temporary config, listening on 127.0.0.1
// at a free port:
//
//   TinyProxy http;                          // HTTP proxy; its log shows every request
//   Microsocks socks;                        // SOCKS5 without authentication
//   Microsocks authed({"bob", "p@ss"});      // SOCKS5 with user and password
//   SetProxy("manual", http.URL());
//
// The constructor throws (failing the test) when the program is missing or does not start; the
// destructor stops it (SIGTERM, then SIGKILL) and reaps it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/tempdir.h"

namespace corvel {

// A child process started with an argument vector, output to a file; stopped and reaped on
// destruction.
class ProxyProcess {
 public:
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // What the program wrote on its standard output and error.
  std::string Output() const;
  void Stop();

 protected:
  ProxyProcess() = default;
  // Starts the program built by args(port) on a free port, retrying when the port was taken in
  // between; throws with the program's output when it never accepts connections.
  template <class Args>
  void Start(const std::string& program, Args args);
  bool TryStart(const std::vector<std::string>& argv, int port, std::string& why);

  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

class TinyProxy : public ProxyProcess {
 public:
  TinyProxy();
  // "http://127.0.0.1:PORT".
  std::string URL() const;
  // tinyproxy's log: one "Request" line per proxied request.
  std::string Log() const;
};

class Microsocks : public ProxyProcess {
 public:
  struct Login {
    std::string user, password;
  };
  Microsocks() : Microsocks(Login{}) {}
  // An empty user means no authentication.
  explicit Microsocks(Login login);
  // "socks5://127.0.0.1:PORT", or with scheme socks5h; user and password not included.
  std::string URL(const std::string& scheme = "socks5") const;
};

}  // namespace corvel
