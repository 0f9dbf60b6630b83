// Where the web front end listens, as given on the command line ("HOST:PORT"), and how its
// servers (and the remote control's) take connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;
typedef struct _GMainContext GMainContext;
typedef struct _GInetAddress GInetAddress;
typedef struct _GSocket GSocket;
typedef struct _GTlsCertificate GTlsCertificate;
typedef struct _GSource GSource;

namespace corvel::shell {

struct ListenAddress {
  std::string host = "127.0.0.1";  // an address or a name; IPv6 without brackets
  int port = 0;                    // 0: an ephemeral port
};

// "HOST:PORT", "[IPV6]:PORT" or ":PORT" (every interface).
Result<ListenAddress> ParseListen(const std::string& text);

// The addresses only this machine's own user sessions reach and the start address's one-time
// token guards: 127.0.0.1, ::1 and localhost. Every other address (even the rest of 127.0.0.0/8,
// which port forwards and containers publish) needs a password.
bool TokenGuarded(const std::string& host);

// True when host names only loopback addresses: nothing of it travels over a network.
bool LoopbackOnly(const std::string& host);

// ---- Serving connections that nobody can use up ----------------------------------------------

// How many connections a server holds at once and how long one may wait for its client.
struct ConnectionLimits {
  size_t perServer = 256;
  size_t perAddress = 32;        // from one client address
  std::chrono::seconds idle{30};  // without a byte moving either way (WebSockets are exempt)
};

// Request bodies above this are refused from their headers, as aria2 refuses them.
inline constexpr size_t kMaxRequestBody = 2 << 20;

// Raises this process's soft limit of open descriptors to its hard limit (1024 is soon reached
// by idle clients), once.
void RaiseDescriptorLimit();

// Accepts TCP connections for a libsoup server in its stead and hands them over, so that no
// client can silence the server: past the limits a connection is closed at once, an idle one
// is closed by its timeout, and when the process runs out of descriptors accepting pauses and
// resumes by itself. Every connection is served one request (WebSockets stay open).
// Lives on the server's loop thread: every call is made there.
class Acceptor {
 public:
  // tls: when set, each connection speaks TLS with this certificate (TLS 1.2 at least).
  Acceptor(SoupServer* soup, GMainContext* context, GTlsCertificate* tls, ConnectionLimits limits,
           std::function<void(const std::string&)> log);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Listens on address at port (0: an ephemeral port, which the first call fixes for the rest).
  Error Listen(GInetAddress* address, int port);
  int Port() const { return port_; }
  // msg's connection became a WebSocket: it may stay quiet for as long as it likes.
  void KeepOpen(SoupServerMessage* msg);
  // Stops listening (open connections are the server's to close).
  void Close();

  struct Conn;

 private:
  void watch(GSocket* listener);
  bool acceptFrom(GSocket* listener);
  void admit(GSocket* client);
  static void gone(void* self, void* connection);

  SoupServer* soup_;
  GMainContext* context_;
  GTlsCertificate* tls_;
  ConnectionLimits limits_;
  std::function<void(const std::string&)> log_;
  int port_ = 0;
  std::map<GSocket*, GSource*> listeners_;         // each with its watch (or the timer of its pause)
  std::map<void*, std::unique_ptr<Conn>> conns_;  // by the connection object
  std::map<std::string, size_t> perAddress_;
  bool warnedFull_ = false;
};

// Refuses a request whose body would be larger than max: from its Content-Length at once, and a
// chunked body as its chunks come. Bodies of requests refused before they are read are dropped
// as they arrive instead of being kept. Call from an early handler.
void LimitBody(SoupServerMessage* msg, size_t max);
// The request is refused: its body is read away without being kept.
void DiscardBody(SoupServerMessage* msg);

}  // namespace corvel::shell
