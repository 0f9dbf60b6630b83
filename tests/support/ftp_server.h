// Real FTP servers for tests, each a child process serving a temporary root on 127.0.0.1 at
// an ephemeral port, stopped (SIGTERM, then SIGKILL) and reaped by the destructor.
//
//   FtpServer ftp({.noRest = true});          // pyftpdlib, with misbehaving variants
//   ftp.AddFile("pub/f.bin", RandomBytes(...));
//   fetch(ftp.URL("/pub/f.bin"));
//
//   VsftpdServer vs;                          // vsftpd, anonymous, read-only
//
// The constructors throw (failing the test) when the server program is missing or does not
// start.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "support/tempdir.h"

namespace corvel {

class FtpServer {
 public:
  struct Options {
    std::string user{};         // a named user with password; empty: anonymous only
    std::string password{};
    bool noRest = false;        // REST is answered "502 REST not implemented."
    std::string sizeReply{};    // SIZE is answered with this reply, e.g. "550 No such file."
    int64_t stallAfter = -1;    // the first retrieval sends this many bytes, then nothing
  };

  FtpServer() : FtpServer(Options{}) {}
  explicit FtpServer(Options opts);
  ~FtpServer();
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;

  int Port() const { return port_; }
  // "ftp://" + userinfo + "127.0.0.1:PORT" + path; userinfo like "u:p@" or "".
  std::string URL(const std::string& path, const std::string& userinfo = "") const;
  std::string Root() const { return dir_.path() + "/root"; }
  std::string AddFile(const std::string& name, const std::string& content) const;
  // Every command the server received so far, one a line (passwords included).
  std::string Commands() const;

 private:
  void Stop();
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

class VsftpdServer {
 public:
  VsftpdServer();
  ~VsftpdServer();
  VsftpdServer(const VsftpdServer&) = delete;
  VsftpdServer& operator=(const VsftpdServer&) = delete;

  int Port() const { return port_; }
  std::string URL(const std::string& path) const;
  std::string Root() const { return dir_.path() + "/root"; }
  std::string AddFile(const std::string& name, const std::string& content) const;

 private:
  bool TryStart(int port, std::string& why);
  void Stop();
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace corvel
