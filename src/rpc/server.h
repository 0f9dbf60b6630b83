// aria2's JSON-RPC transport for a Dispatcher: /jsonrpc over HTTP (POST, and GET with
// "method", "id" and base64 "params" in the query) and over WebSocket, which also carries the
// notifications. libsoup 3 on a GLib main loop of its own thread.
//
// Who may call: the secret (checked by the dispatcher) is the guard, so pages and extensions
// on other origins (AriaNg, aria2 browser extensions) may call once a secret is set; the answer
// then carries CORS headers for the caller's origin. Without a secret, a request that comes
// from a web page (it carries an Origin header) is refused, or any page the user visits could
// add downloads; programs (which send no Origin) still may. Bound to loopback, the Host header
// must name the loopback address (DNS rebinding).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "rpc/dispatcher.h"

namespace corvel::rpc {

struct ServerOptions {
  int port = 6800;  // 0: an ephemeral port
  // Listen on every address instead of 127.0.0.1 only; the caller decides when that is safe.
  bool allowRemote = false;
  // Whether a secret is set now (asked per request, so a changed setting counts at once).
  std::function<bool()> secretSet;
  // One line per event worth knowing (listening, refused requests); stderr when empty.
  std::function<void(const std::string&)> log;
};

class Server {
 public:
  // Listens and serves until the object is destroyed.
  static Result<std::unique_ptr<Server>> Start(std::shared_ptr<Dispatcher> dispatcher, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvel::rpc
