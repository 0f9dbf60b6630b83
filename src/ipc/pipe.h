// The instance socket: the desktop application claims it for as long as it runs, which makes
// it single-instance, and serves one request per connection on it. The native-messaging host
// forwards browser requests through it; a second start asks the first to show its window.
//
// Frames are a 4-byte little-endian length followed by that many bytes of JSON; requests are
// at most 4 MiB. The socket is "brisko.sock" in the user's runtime folder, which must be a
// folder of this user's that nobody else can enter; the socket itself is 0600, and both ends
// check that the peer runs as the same user.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace corvel::ipc {

// One request over the socket (not the engine's job record).
struct Job {
  std::string action;    // "show", "grab", or empty for a download
  std::string url;
  std::string filename;  // suggested name, may be empty
  std::string dir;       // target folder, may be empty
  std::optional<std::map<std::string, std::string>> headers;  // absent is JSON null
  std::vector<std::string> links;  // for "grab"
  std::string title;               // for "grab"
  bool operator==(const Job&) const = default;
};

// Decides one request; no error means the request was accepted. Called on the connection's
// own thread, possibly for several connections at once.
using Handler = std::function<Error(const Job&)>;

// "ipc: another instance is already running": wrapped by every failure of Listen.
extern const Error ErrAlreadyRunning;

inline constexpr uint32_t kMaxMessage = 4u << 20;  // largest accepted request, inclusive
inline constexpr auto kIOTimeout = std::chrono::seconds(5);
inline constexpr auto kConnectTimeout = std::chrono::seconds(5);
inline constexpr auto kConnectRetry = std::chrono::milliseconds(200);

// A claimed socket, served until Close (or destruction).
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Stops accepting, ends connections still in progress, waits for their handlers to return,
  // removes the socket and releases the instance lock. Safe to call more than once.
  void Close();

  struct State;

 private:
  friend Result<std::unique_ptr<Listener>> Listen(Handler handler);
  explicit Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Claims the socket and serves it with handler on a thread of its own. Fails, wrapping
// ErrAlreadyRunning, when another process holds it or it cannot be set up; a runtime folder
// that is not this user's alone is an error of its own that names the folder.
Result<std::unique_ptr<Listener>> Listen(Handler handler);

// Sends one request to the running instance: retries connecting every 200 ms for 5 s, then
// allows 5 s for the exchange. Success only when the instance answered "ok" true.
Error Dial(const Job& request, const Context& ctx = Context::Background());

// The socket's path and its folder, as Listen and Dial use them.
std::string SocketDir();
std::string SocketPath();

// Frame and record encoding, exposed for the tests.
Json EncodeJob(const Job& job);
Result<Job> DecodeJob(const Json& j);

// Reads exactly n bytes from fd into buf. A short read ending the stream is "unexpected EOF";
// a stream ending before the first byte is "EOF". Ends early when ctx is done.
Error readFull(int fd, char* buf, size_t n, const Context& ctx);
// Reads one frame of at most kMaxMessage bytes.
Result<std::string> readFrame(int fd, const Context& ctx);
// Encodes j compactly and writes it as one frame (length, then body, as two writes).
Error writeMessage(int fd, const Json& j, const Context& ctx);
// One frame decoded as a request.
Result<Job> readMessage(int fd, const Context& ctx);
// One frame decoded as a reply; the value of its "ok" key.
Result<bool> readReply(int fd, const Context& ctx);

}  // namespace corvel::ipc
