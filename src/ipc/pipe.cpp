/*
 * Carries one request and one reply between processes of the same user over a Unix socket, each
 * message being a 4-byte length followed by JSON. On the serving side Listen takes a lock and the
 * socket, acceptLoop hands each connection to a thread of its own, and handleConn reads,
 * dispatches and answers; Close undoes this in a fixed order. On the calling side Dial keeps
 * trying to connect for a while, whereas Ask and Running try once. Both sides check the other's
 * user id before exchanging data, and Conn ties blocked I/O to a Context.
 */
#include "ipc/pipe.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "platform/platform.h"

namespace corvel::ipc {

const Error ErrAlreadyRunning = Error::Sentinel("ipc: another instance is already running");
const Error ErrNotRunning = Error::Sentinel("no Corvel Download Manager is running for this user");

namespace {

const Error errEOF = Error::Sentinel("EOF");
const Error errUnexpectedEOF = Error::Sentinel("unexpected EOF");

// The error for an operation that ended because ctx ended: its deadline is an i/o timeout.
Error contextError(std::string_view op, const Context& ctx) {
  Error err = ctx.Err();
  if (err.Is(ErrDeadlineExceeded)) return Error::Wrap(std::string(op) + ": i/o timeout", err);
  return Errorf("%s: %w", op, err);
}

// A connected socket whose blocked reads and writes end when its context ends.
class Conn {
 public:
  // Takes ownership of fd. Cancelling shuts the socket down rather than closing it: that wakes a
  // blocked read or write while the descriptor number stays reserved until the destructor.
  Conn(int fd, const Context& ctx) : fd_(fd), ctx_(ctx) {
    reg_ = ctx_.OnCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
  }
  ~Conn() {
    reg_.Reset();  // no shutdown may reach a descriptor number after it is reused
    ::close(fd_);
  }
  int fd() const { return fd_; }
  const Context& ctx() const { return ctx_; }

 private:
  int fd_;
  Context ctx_;
  CancelRegistration reg_;
};

// The user id on the other end of a connected Unix socket.
Result<uid_t> peerUID(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return SysError("getsockopt", "", errno);
  return cred.uid;
}

// The socket folder must be a real folder of this user's that nobody else may enter:
// otherwise another user could put their own socket in our place.
Error checkPrivateDir(const std::string& dir) {
  struct stat st{};
  // lstat does not follow a symbolic link, so a link to a folder fails the next test.
  if (::lstat(dir.c_str(), &st) != 0) return SysError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("%s is not a folder", dir);
  if (st.st_uid != ::getuid()) return Errorf("%s belongs to another user", dir);
  // Any permission bit for group or others is refused: 0700 & 077 is 0, while 0750 & 077 leaves
  // 050.
  if (st.st_mode & 077) return Errorf("%s is open to other users", dir);
  return {};
}

Error makePrivateDir(const std::string& dir) {
  // An existing folder is accepted here but still has to pass the same check as a new one.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir", dir, errno);
  return checkPrivateDir(dir);
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing NUL, which the copy below includes. With Linux's 108-byte
  // sun_path the longest path that fits is 107 bytes.
  if (path.size() >= sizeof addr.sun_path) return Errorf("socket path too long: %s", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

Error writeAll(int fd, const char* p, size_t n, const Context& ctx) {
  while (n > 0) {
    if (ctx.Done()) return contextError("write", ctx);
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has gone
    // away into an error instead of a SIGPIPE that would end the process.
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      // A cancelled context shuts the socket down, which surfaces as a failed send; the context's
      // own error is the real cause.
      if (ctx.Done()) return contextError("write", ctx);
      return SysError("write", "", errno);
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return {};
}

Error decodeText(const Json& obj, const char* key, std::string& out) {
  // A missing or null key leaves out as it was, which for a fresh Job means empty text.
  const Json* v = FindKeyCI(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Errorf("invalid request: %q is not text", key);
  out = v->get<std::string>();
  return {};
}

}  // namespace

std::string SocketDir() { return platform::RuntimeDir("brisko"); }

std::string SocketPath() { return JoinPath(SocketDir(), "brisko.sock"); }

Json EncodeJob(const Job& job) {
  Json j = Json::object();
  if (!job.action.empty()) j["action"] = job.action;
  j["url"] = job.url;
  j["filename"] = job.filename;
  if (!job.dir.empty()) j["dir"] = job.dir;
  // Absent headers travel as null and an empty set as {}, and DecodeJob keeps the two apart: null
  // leaves the optional unset, {} sets it to an empty map.
  if (job.headers) {
    j["headers"] = Json::object();
    for (auto& [k, v] : *job.headers) j["headers"][k] = v;
  } else {
    j["headers"] = nullptr;
  }
  if (!job.links.empty()) j["links"] = job.links;
  if (!job.title.empty()) j["title"] = job.title;
  return j;
}

Result<Job> DecodeJob(const Json& j) {
  if (!j.is_object()) return Error::New("invalid request: not a JSON object");
  Job job;
  const std::pair<const char*, std::string*> texts[] = {
      {"action", &job.action}, {"url", &job.url}, {"filename", &job.filename}, {"dir", &job.dir}, {"title", &job.title}};
  for (auto [key, field] : texts)
    if (auto err = decodeText(j, key, *field)) return err;
  if (const Json* h = FindKeyCI(j, "headers"); h && !h->is_null()) {
    if (!h->is_object()) return Error::New("invalid request: \"headers\" is not an object");
    job.headers.emplace();
    for (auto it = h->begin(); it != h->end(); ++it) {
      // A null value is accepted as empty text; a number, list or other type fails the whole
      // request. Links below follow the same rule.
      if (!it->is_string() && !it->is_null()) return Errorf("invalid request: header %q is not text", it.key());
      (*job.headers)[it.key()] = it->is_string() ? it->get<std::string>() : "";
    }
  }
  if (const Json* l = FindKeyCI(j, "links"); l && !l->is_null()) {
    if (!l->is_array()) return Error::New("invalid request: \"links\" is not a list");
    for (auto& v : *l) {
      if (!v.is_string() && !v.is_null()) return Error::New("invalid request: a link is not text");
      job.links.push_back(v.is_string() ? v.get<std::string>() : "");
    }
  }
  return job;
}

// Returns success only once all n bytes are in; n of 0 succeeds without reading. A stream that
// ends before the first byte gives errEOF, one that ends after 2 of 4 bytes gives
// errUnexpectedEOF. The count starts afresh on each call, so a peer that closes right after a
// frame's header also yields plain errEOF.
Error readFull(int fd, char* buf, size_t n, const Context& ctx) {
  size_t got = 0;
  while (got < n) {
    if (ctx.Done()) return contextError("read", ctx);
    ssize_t k = ::read(fd, buf + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    // Must come before the end-of-stream test: the shutdown on cancellation makes read return 0,
    // which would otherwise pass for the peer closing.
    if (k <= 0 && ctx.Done()) return contextError("read", ctx);
    if (k < 0) return SysError("read", "", errno);
    if (k == 0) return got == 0 ? errEOF : errUnexpectedEOF;
    got += static_cast<size_t>(k);
  }
  return {};
}

Result<std::string> readFrame(int fd, const Context& ctx) {
  unsigned char head[4];
  if (auto err = readFull(fd, reinterpret_cast<char*>(head), 4, ctx)) return err;
  // Lowest byte first: the bytes 0x10 0x01 0x00 0x00 give 0x10 + 0x100 = 272. The size is checked
  // before the body is allocated, so a bogus length can't claim up to 4 GiB of memory.
  uint32_t n = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
  if (n > kMaxMessage) return Errorf("ipc: message too large: %d", n);
  std::string body(n, '\0');
  if (auto err = readFull(fd, body.data(), n, ctx)) return err;
  return body;
}

Error writeMessage(int fd, const Json& j, const Context& ctx) {
  std::string body = DumpCompact(j);
  uint32_t n = static_cast<uint32_t>(body.size());
  // Each cast keeps the low eight bits, so 272 goes out as 0x10 0x01 0x00 0x00, the order
  // readFrame expects.
  const char head[4] = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
  if (auto err = writeAll(fd, head, 4, ctx)) return err;
  return writeAll(fd, body.data(), body.size(), ctx);
}

Result<Job> readMessage(int fd, const Context& ctx) {
  auto frame = readFrame(fd, ctx);
  if (!frame) return frame.error();
  auto j = ParseJson(*frame, {.maxBytes = kMaxMessage});
  if (!j) return j.error();
  return DecodeJob(*j);
}

Result<bool> readReply(int fd, const Context& ctx) {
  auto frame = readFrame(fd, ctx);
  if (!frame) return frame.error();
  auto j = ParseJson(*frame, {.maxBytes = kMaxMessage});
  if (!j) return j.error();
  if (!j->is_object()) return Error::New("invalid reply: not a JSON object");
  const Json* ok = FindKeyCI(*j, "ok");
  // A reply without a verdict counts as a refusal, not as a malformed reply.
  if (!ok || ok->is_null()) return false;
  if (!ok->is_boolean()) return Error::New("invalid reply: \"ok\" is not a boolean");
  return ok->get<bool>();
}

// ---- server ----

struct Listener::State {
  Handler handler;
  // Looked up by the job's action; a job whose action is not found here goes to handler.
  Answerers answerers;
  Context ctx = Context::Background().WithCancel();  // cancelled by Close
  std::string socketPath;
  int listenFD = -1;
  int lockFD = -1;
  int wake[2] = {-1, -1};  // written on Close to end the accept loop's poll
  std::thread acceptThread;

  // Guards active and closed. The descriptors need no lock: claim sets them before the accept
  // thread starts, and Close resets them after joining it.
  std::mutex mu;
  std::condition_variable idle;
  int active = 0;  // connections being served
  bool closed = false;

  ~State() {
    // Covers a claim that failed halfway as well as a normal end. Close sets the descriptors it
    // has closed to -1 so that they are not closed again here.
    for (int fd : {listenFD, lockFD, wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
  }
};

namespace {

// Serves one connection: one request, one reply, all within the I/O deadline.
void handleConn(Listener::State& s, int fd) {
  // Owns fd from here on, so each early return below also closes the connection.
  Conn c(fd, s.ctx.WithTimeout(kIOTimeout));
  auto uid = peerUID(fd);
  if (!uid || *uid != ::getuid()) return;
  auto job = readMessage(fd, c.ctx());
  if (!job) return;  // bad or oversized request: closed without a reply
  Json reply;
  if (auto a = s.answerers.find(job->action); a != s.answerers.end()) {
    // The asker is this user (checked above): the reason for a refusal may travel.
    Result<std::string> answer = a->second(*job);
    reply = answer.ok() ? Json{{"ok", true}, {"answer", *answer}} : Json{{"ok", false}, {"error", answer.error().message()}};
  } else {
    // A handler error becomes ok false and its text stays here, unlike an answerer's error, which
    // is sent along.
    reply = {{"ok", !s.handler(*job)}};
  }
  (void)writeMessage(fd, reply, c.ctx());
}

// Errors that say the system is short of something for a moment; waiting may cure them.
bool temporaryAcceptError(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

void acceptLoop(std::shared_ptr<Listener::State> s) {
  for (;;) {
    // Waits without a time limit on both the listening socket and the wake pipe, so Close can end
    // the wait by writing one byte.
    pollfd fds[2] = {{s->listenFD, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents || s->ctx.Done()) return;
    // The listening socket is non-blocking, so a client that vanished after poll can't leave this
    // call stuck and Close waiting on the join. The accepted socket is a blocking one, as the read
    // and write loops expect.
    int fd = ::accept4(s->listenFD, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      // The waiting connection would make poll return at once, so without the pause the loop would
      // spin. Wait gives false when Close cancels the context, and the loop ends.
      if (temporaryAcceptError(errno) && s->ctx.Wait(std::chrono::milliseconds(100))) continue;
      return;
    }
    {
      // Counted before the thread starts; otherwise Close could see zero while a connection is
      // about to be served.
      std::lock_guard lk(s->mu);
      s->active++;
    }
    std::thread([s, fd] {
      // The descriptor is already closed when this returns, so an active count of 0 means that no
      // connection is left open.
      handleConn(*s, fd);
      std::lock_guard lk(s->mu);
      if (--s->active == 0) s->idle.notify_all();
    }).detach();
  }
}

// The order matters: the lock comes first, and only its holder may remove and recreate the socket
// file. On failure the descriptors opened so far stay in the state, whose destructor closes them.
Error claim(Listener::State& s) {
  std::string dir = SocketDir();
  if (auto err = makePrivateDir(dir)) return err;

  // Whoever holds the lock owns the socket; the lock dies with its process, so a socket file
  // left by a killed instance is stale and may be replaced.
  std::string lockPath = JoinPath(dir, "brisko.lock");
  s.lockFD = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (s.lockFD < 0) return SysError("open", lockPath, errno);
  // LOCK_NB makes a second instance fail at once instead of waiting for the first to exit.
  if (::flock(s.lockFD, LOCK_EX | LOCK_NB) != 0) return SysError("lock", lockPath, errno);

  s.socketPath = JoinPath(dir, "brisko.sock");
  auto addr = socketAddress(s.socketPath);
  if (!addr) return addr.error();
  if (::unlink(s.socketPath.c_str()) != 0 && errno != ENOENT) return SysError("remove", s.socketPath, errno);
  s.listenFD = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.listenFD < 0) return SysError("socket", "", errno);
  if (::bind(s.listenFD, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return SysError("bind", s.socketPath, errno);
  // Done before listen: until then connections are refused, so nobody can connect under the wider
  // mode that bind may have left.
  if (::chmod(s.socketPath.c_str(), 0600) != 0) return SysError("chmod", s.socketPath, errno);
  if (::listen(s.listenFD, SOMAXCONN) != 0) return SysError("listen", s.socketPath, errno);
  if (::pipe2(s.wake, O_CLOEXEC) != 0) return SysError("pipe", "", errno);
  return {};
}

}  // namespace

Result<std::unique_ptr<Listener>> Listen(Handler handler, Answerers answerers) {
  // A folder we may not use (another user can make /tmp/brisko-UID first) is no sign of another
  // instance of ours: say what is wrong with it.
  const std::string dir = SocketDir();
  if (Error err = makePrivateDir(dir)) {
    return Errorf("ipc: can't use the runtime folder %s: %v; set XDG_RUNTIME_DIR to a folder of your own that only "
                  "you can enter, or have %s removed",
                  dir, err, dir);
  }
  auto s = std::make_shared<Listener::State>();
  s->handler = std::move(handler);
  s->answerers = std::move(answerers);
  if (auto err = claim(*s)) {
    // listenFD is set only after the lock was won, so an instance that lost the lock never removes
    // the winner's socket file.
    if (s->listenFD >= 0) ::unlink(s->socketPath.c_str());  // ours, half set up
    return Errorf("%w: %v", ErrAlreadyRunning, err);
  }
  // Started last, once the state is complete. The thread holds its own shared reference, as each
  // connection thread does, so the state outlives them all.
  s->acceptThread = std::thread(acceptLoop, s);
  return std::unique_ptr<Listener>(new Listener(std::move(s)));
}

Listener::~Listener() { Close(); }

// Blocks until the accept loop and each connection are finished. Cancelling interrupts socket I/O
// but not a handler that is running, so Close waits for it; calling Close from inside a handler
// would wait for itself forever. A repeated call returns at once.
void Listener::Close() {
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
  }
  s_->ctx.Cancel();  // ends every connection's reads and writes
  char b = 1;
  (void)!::write(s_->wake[1], &b, 1);
  // Joined before waiting for the count: with no accept loop left, active can only fall.
  s_->acceptThread.join();
  {
    std::unique_lock lk(s_->mu);
    s_->idle.wait(lk, [&] { return s_->active == 0; });
  }
  // Remove the socket while still holding the lock, so a newer instance's socket is never removed.
  ::unlink(s_->socketPath.c_str());
  ::close(s_->listenFD);
  s_->listenFD = -1;
  ::close(s_->lockFD);
  s_->lockFD = -1;
}

// ---- client ----

namespace {

// One connection attempt; never waits for a busy listener. nobody: set when no process listens.
Result<int> connectOnce(const std::string& dir, const std::string& path, bool* nobody = nullptr) {
  // The calling side checks the folder but never creates it.
  if (auto err = checkPrivateDir(dir)) return err;
  auto addr = socketAddress(path);
  if (!addr) return addr.error();
  // Non-blocking for the connect only, so a full backlog fails at once; blocking mode is restored
  // afterwards for the reads and writes.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SysError("socket", "", errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    if (nobody) *nobody = e == ENOENT || e == ECONNREFUSED;
    return SysError("dial", path, e);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The listener must run as this user; this is settled before any request is sent.
  auto uid = peerUID(fd);
  if (!uid || *uid != ::getuid()) {
    ::close(fd);
    return uid ? Errorf("dial %s: the listener belongs to another user", path) : uid.error();
  }
  return fd;
}

}  // namespace

Error Dial(const Job& request, const Context& ctx) {
  std::string dir = SocketDir();
  std::string path = JoinPath(dir, "brisko.sock");
  auto giveUp = Clock::now() + kConnectTimeout;
  Error last;
  int fd = -1;
  // Any failed attempt is retried until kConnectTimeout has passed, which gives an application
  // that is just starting time to claim the socket. Only connecting is repeated: once the request
  // is being written, a failure is returned and nothing is sent twice.
  while (Clock::now() < giveUp) {
    auto c = connectOnce(dir, path);
    if (c) {
      fd = *c;
      break;
    }
    last = c.error();
    if (!ctx.Wait(kConnectRetry)) return ctx.Err();
  }
  if (fd < 0) return Errorf("ipc: could not connect to running instance: %w", last);

  // The I/O deadline starts here, so time spent connecting does not shorten it.
  Conn c(fd, ctx.WithTimeout(kIOTimeout));
  if (auto err = writeMessage(fd, EncodeJob(request), c.ctx())) return err;
  auto ok = readReply(fd, c.ctx());
  if (!ok) return ok.error();
  if (!*ok) return Error::New("Corvel Download Manager rejected the request");
  return {};
}

// Connects and closes without sending anything; the listener sees the stream end and drops the
// connection without a reply. Any failure to connect, whatever its cause, counts as not running.
bool Running() {
  std::string dir = SocketDir();
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  auto c = connectOnce(dir, JoinPath(dir, "brisko.sock"));
  if (!c) return false;
  ::close(*c);
  return true;
}

Result<std::string> Ask(const Job& request, const Context& ctx) {
  std::string dir = SocketDir();
  std::string path = JoinPath(dir, "brisko.sock");
  // No folder, no socket file, or a socket file left by a process that is gone: nobody runs.
  struct stat st{};
  // Only a missing folder means that nobody runs; other lstat failures go on to connectOnce, which
  // reports them.
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return ErrNotRunning;
  bool nobody = false;
  auto c = connectOnce(dir, path, &nobody);
  if (!c) return nobody ? ErrNotRunning : c.error();
  int fd = *c;
  Conn conn(fd, ctx.WithTimeout(kIOTimeout));
  if (auto err = writeMessage(fd, EncodeJob(request), conn.ctx())) return err;
  auto frame = readFrame(fd, conn.ctx());
  if (!frame) return frame.error();
  auto j = ParseJson(*frame, {.maxBytes = kMaxMessage});
  if (!j) return j.error();
  const Json* ok = j->is_object() ? FindKeyCI(*j, "ok") : nullptr;
  // Stricter than readReply: a missing or null verdict is an error here, since it decides which
  // key is read next.
  if (!ok || !ok->is_boolean()) return Error::New("invalid reply: no \"ok\"");
  const Json* text = FindKeyCI(*j, ok->get<bool>() ? "answer" : "error");
  if (!ok->get<bool>()) {
    // The other side's reason arrives as plain text, so comparing it with a sentinel error can't
    // work here.
    if (text && text->is_string()) return Error::New(text->get<std::string>());
    return Error::New("Corvel Download Manager rejected the request");
  }
  if (!text || !text->is_string()) return Error::New("invalid reply: no \"answer\"");
  return text->get<std::string>();
}

}  // namespace corvel::ipc
