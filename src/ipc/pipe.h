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

// Answers a request that wants text back (see Ask): the text, or why there is none. Called as a
// Handler is.
using Answerer = std::function<Result<std::string>(const Job&)>;
// Answerers by the action of the requests they take; every other request goes to the Handler.
using Answerers = std::map<std::string, Answerer>;

// "ipc: another instance is already running": wrapped by every failure of Listen.
extern const Error ErrAlreadyRunning;
// "no Corvel Download Manager is running for this user": Ask found nobody listening.
extern const Error ErrNotRunning;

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
  friend Result<std::unique_ptr<Listener>> Listen(Handler handler, Answerers answerers);
  explicit Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Claims the socket and serves it with handler on a thread of its own. Fails, wrapping
// ErrAlreadyRunning, when another process holds it or it cannot be set up; a runtime folder
// that is not this user's alone is an error of its own that names the folder. A request whose
// action has an answerer is answered by it: its reply carries the text as "answer", or the
// reason for refusing as "error", beside "ok".
Result<std::unique_ptr<Listener>> Listen(Handler handler, Answerers answerers = {});

// Sends one request to the running instance: retries connecting every 200 ms for 5 s, then
// allows 5 s for the exchange. Success only when the instance answered "ok" true.
Error Dial(const Job& request, const Context& ctx = Context::Background());

// Sends one request that wants text back and returns the instance's answer, or its reason for
// refusing. Makes one connection attempt: with nobody listening it fails with ErrNotRunning at
// once (there is no instance to wait for).
Result<std::string> Ask(const Job& request, const Context& ctx = Context::Background());

// Whether an instance of this user's serves the socket now: one connection attempt, closed at
// once without a request (the instance drops it unanswered).
bool Running();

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
