// aria2's JSON-RPC transport for a Dispatcher: /jsonrpc over HTTP (POST, and GET with
// "method", "id" and base64 "params" in the query) and over WebSocket, which also carries the
// notifications. libsoup 3 on a GLib main loop of its own thread.
//
// Who may call: the secret (checked by the dispatcher) is the guard, so pages and extensions
// on other origins (AriaNg, aria2 browser extensions) may call once a secret is set; the answer
// then carries CORS headers for the caller's origin. Without a secret every program on this
// machine may call, but nothing a web page sends: a request that says it comes from a page (an
// Origin header, or Sec-Fetch-Site naming another site) is refused, and a GET (which pages send
// without saying so, from an <img> for example) may only read. Bound to loopback, the Host
// header must name the loopback address (DNS rebinding).
//
// Answers are aria2's: HTTP 400 for a failed call, 500 for text that is not JSON, 413 for a body
// over 2 MiB; a GET with "jsoncallback" is answered as JSONP.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "rpc/dispatcher.h"
#include "shell/web_listen.h"

namespace corvel::rpc {

struct ServerOptions {
  int port = 6800;  // 0: an ephemeral port
  // Where to listen beyond loopback (an address; "0.0.0.0" or "::" for every interface), only
  // when allowRemote is set; otherwise, or when empty, 127.0.0.1 and ::1. The caller decides
  // when that is safe, and never listens wider than the web front end unless asked to.
  std::string host;
  bool allowRemote = false;
  shell::ConnectionLimits limits;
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
