// The native-messaging host: a browser starts the program with the extension's origin, writes
// one request on standard input and reads one reply on standard output. The host answers a
// "ping" itself and forwards everything else to the running desktop application over the
// instance socket, starting the application first when none answers.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "ipc/pipe.h"

namespace corvel::host {

// What a ping reports; the program sets it to its version before choosing the mode.
extern std::string Version;

inline constexpr uint32_t kMaxStdinMessage = 1u << 20;  // largest accepted request, inclusive

// Serves one request on standard input and output for the given origin. Only the one reply
// ever reaches standard output. An error means the process should exit with code 1.
Error Serve(std::string_view origin);

// Starts the desktop application: this executable, no arguments, null standard handles,
// detached in a session of its own. Does not wait for it.
Error launchGUI();

// False when no instance can be listening on the socket: it does not exist, or refuses
// connections (left by a program that ended). Then the host starts the program at once.
bool instanceListening();

// Serve, with its input, output and launcher chosen by the caller.
struct ServeIO {
  int in = 0;
  int out = 1;
  std::function<Error()> launch = launchGUI;
  // Given to an application started after a running instance failed to take the request.
  std::chrono::milliseconds settle{1000};
};
Error serve(std::string_view origin, const ServeIO& io);

// One framed message (4-byte little-endian length, then the body) of at most 1 MiB.
Result<std::string> readStdinMessage(int fd);
// The browser's request decoded (key case ignored); it has no folder field.
Result<ipc::Job> decodeRequest(std::string_view body);
// Writes j compactly as one framed message (length, then body, as two writes).
Error writeStdoutMessage(int fd, const Json& j);

}  // namespace corvel::host
