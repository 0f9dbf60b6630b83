// A loopback HTTPS server for tests. When it starts it makes a key and a certificate for
// 127.0.0.1 and localhost, signed by itself, and writes the certificate to a PEM file that a
// client can be told to trust; a client that is not told so must refuse the server.
//
//   TempDir dir;
//   TlsServer srv(dir.path(), [](const std::string& head) { return TlsServer::Answer(200, "OK", "{}"); });
//   fetch(srv.URL("/x"), /*trust*/ srv.CertFile());
//
// Connections are served one after another on one thread; each gets one answer and is closed.
// Listens on 127.0.0.1 at an ephemeral port; the destructor stops and joins.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvel {

class TlsServer {
 public:
  // Gets the request head (request line and headers) and returns the whole answer as bytes.
  using Responder = std::function<std::string(const std::string& requestHead)>;

  TlsServer(const std::string& folder, Responder respond);  // throws when it cannot start
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int Port() const { return port_; }
  // "https://127.0.0.1:PORT" + path.
  std::string URL(const std::string& path) const;
  // The certificate in PEM form.
  const std::string& CertFile() const { return certFile_; }

  int Connections() const { return connections_; }
  // Connections whose TLS handshake failed (the client refused the certificate, or spoke no TLS).
  int FailedHandshakes() const { return failedHandshakes_; }
  std::vector<std::string> Requests() const;

  // An answer with Content-Length and "Connection: close".
  static std::string Answer(int status, const std::string& reason, const std::string& body,
                            const std::string& contentType = "application/json");

 private:
  void serve();
  void serveOne(int fd);

  Responder respond_;
  std::string certFile_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> currentFd_{-1};
  std::atomic<int> connections_{0}, failedHandshakes_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace corvel
