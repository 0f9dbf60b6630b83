// A real nginx (/usr/sbin/nginx) for tests: a child process with its own temporary prefix,
// root, logs and temp folders, listening on 127.0.0.1 at a free port. Files put in Root() are
// served with ranges, ETag and Last-Modified; limitRate paces each connection.
//
//   NginxServer nginx({.limitRate = 256 * 1024});
//   nginx.AddFile("f.bin", RandomBytes(1 << 20, 7));
//   fetch(nginx.URL("/f.bin"));
//
// The constructor throws (failing the test) when nginx is missing or does not start; the
// destructor stops it (SIGTERM, then SIGKILL) and reaps it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "support/tempdir.h"

namespace corvel {

class NginxServer {
 public:
  struct Options {
    int64_t limitRate = 0;          // bytes per second per connection; 0: unlimited
    std::string extraServerConfig{};  // directives added inside the server block
  };

  NginxServer() : NginxServer(Options{}) {}
  explicit NginxServer(Options opts);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" + path.
  std::string URL(const std::string& path) const;
  // The folder nginx serves.
  std::string Root() const { return dir_.path() + "/root"; }
  // Writes a file under Root() (name may hold subfolders) and returns its path on disk.
  std::string AddFile(const std::string& name, const std::string& content) const;
  // What nginx wrote to its error log so far.
  std::string ErrorLog() const;
  pid_t Pid() const { return pid_; }

 private:
  bool TryStart(int port, std::string& why);
  void Stop();

  Options opts_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace corvel
