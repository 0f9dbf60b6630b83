#include "host/messaging.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "host/identity.h"
#include "ipc/pipe.h"
#include "platform/platform.h"

namespace corvel::host {

std::string Version = "dev";

namespace {

// A write may take fewer bytes than offered, so the loop advances by the count taken; an
// interrupted call is repeated from the same position.
Error writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return SysError("write", "", errno);
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return {};
}

}  // namespace

// A probe that gets through is closed at once; the instance drops the empty connection.
bool instanceListening() {
  std::string path = ipc::SocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return true;  // not ours to judge: Dial reports it
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int e = errno;
  ::close(fd);
  return rc == 0 || (e != ENOENT && e != ECONNREFUSED);
}

// A "dir" sent by the browser is dropped, so the page can never choose where a file lands.
Result<ipc::Job> decodeRequest(std::string_view body) {
  // A request is an object with one level below it; the default depth limit leaves room and
  // keeps a deeply nested message from exhausting the stack.
  auto j = ParseJson(body, JsonLimits{.maxBytes = kMaxStdinMessage});
  if (!j) return j.error();
  if (j->is_object())
    for (auto it = j->begin(); it != j->end();) it = EqualFold(it.key(), "dir") ? j->erase(it) : std::next(it);
  return ipc::DecodeJob(*j);
}

Result<std::string> readStdinMessage(int fd) {
  auto ctx = Context::Background();
  unsigned char head[4];
  if (auto err = ipc::readFull(fd, reinterpret_cast<char*>(head), 4, ctx)) return err;
  uint32_t n = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
  // The length is checked before the buffer is allocated, so an oversized header costs no memory.
  if (n > kMaxStdinMessage) return Errorf("host: message too large: %d", n);
  std::string body(n, '\0');
  if (auto err = ipc::readFull(fd, body.data(), n, ctx)) return err;
  return body;
}

Error writeStdoutMessage(int fd, const Json& j) {
  std::string body = DumpCompact(j);
  uint32_t n = static_cast<uint32_t>(body.size());
  // The low byte goes first: a body of 300 bytes has the header 2C 01 00 00.
  const char head[4] = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
  if (auto err = writeAll(fd, head, 4)) return err;
  return writeAll(fd, body.data(), body.size());
}

Error launchGUI() {
  auto exe = platform::ExecutablePath();
  if (!exe) return exe.error();
  auto pid = platform::StartDetached({*exe}, true);
  return pid ? Error() : pid.error();
}

Error serve(std::string_view origin, const ServeIO& io) {
  if (!OriginAllowed(origin)) return Errorf("host: refusing unknown origin %q", origin);
  auto msg = readStdinMessage(io.in);
  if (!msg) return msg.error();
  auto job = decodeRequest(*msg);
  if (!job) return writeStdoutMessage(io.out, Json{{"error", "bad message"}});
  if (job->action == "ping") {
    Json reply = Json::object();
    reply["ok"] = true;
    reply["version"] = Version;
    return writeStdoutMessage(io.out, reply);
  }

  // With no instance there is nothing to wait for: start one at once and let Dial's connect
  // retries wait for it to claim the socket.
  bool launchTried = false;
  if (io.launch && !instanceListening()) {
    launchTried = true;
    (void)io.launch();  // a failed start leaves Dial's error to report
  }
  Error err = ipc::Dial(*job);
  // An instance that was there but did not take the request: start the program (a second start
  // brings the first one's window forward) and ask once more.
  if (err && io.launch && !launchTried && !io.launch()) {
    Context::Background().Wait(io.settle);
    err = ipc::Dial(*job);
  }
  if (!err) return writeStdoutMessage(io.out, Json{{"ok", true}});
  Json reply = Json::object();
  reply["error"] = err.message();
  reply["ok"] = false;
  return writeStdoutMessage(io.out, reply);
}

// The copy gets a number of at least 3, clear of the standard descriptors, and is close-on-exec,
// so a program started from here doesn't inherit the channel.
Error Serve(std::string_view origin) {
  // Standard output is the protocol channel: keep a private copy for the reply and point the
  // ordinary descriptor at standard error, so that no stray output can corrupt the channel.
  int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out < 0) return SysError("dup", "stdout", errno);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  Error err = serve(origin, ServeIO{.in = STDIN_FILENO, .out = out});
  ::close(out);
  return err;
}

}  // namespace corvel::host
