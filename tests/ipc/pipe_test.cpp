/*
 * Checks the instance socket from both sides, against real sockets in a private runtime folder
 * and, in some tests, against a listener in a helper process. Most fixture tests start a listener
 * whose handler stores each job under a mutex, send requests through Dial, Ask or a raw
 * connection, and compare the reply with what was stored. The encoding tests need no socket and
 * look at the JSON form alone. SetUp points XDG_RUNTIME_DIR at the test's own folder before a
 * socket path is worked out, so it must run before Listen or Dial. An Error converts to true when
 * it holds a failure, so EXPECT_FALSE(Dial(...)) expects success.
 */
#include "ipc/pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "ipc/child_process.h"
#include "support/tempdir.h"

namespace corvel::ipc {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Frame;

// Every test gets its own runtime folder, so tests never meet each other's socket.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runDir = tmp.path() + "/run";
    // The mode matters: Listen refuses a runtime folder that other users can enter, as the test
    // with mode 0755 shows.
    ASSERT_EQ(::mkdir(runDir.c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", runDir.c_str(), 1);
  }

  // A handler that records what it was given and answers with `answer`.
  Handler Recorder(Error answer = {}) {
    // The handler keeps a pointer to the fixture and its own copy of the answer, so it must not be
    // called after the fixture is gone. Listeners are locals of the test bodies and therefore go
    // first.
    return [this, answer](const Job& job) {
      std::lock_guard lk(mu);
      received.push_back(job);
      return answer;
    };
  }
  size_t ReceivedCount() {
    std::lock_guard lk(mu);
    return received.size();
  }

  // Connects as a raw client, sends bytes (then half-closes when asked) and returns everything
  // the server wrote before closing the connection.
  std::string Exchange(std::string_view bytes, bool halfClose = false) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = SocketPath();
    // The extra byte copies the terminating NUL; the path together with it has to fit in sun_path.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Keeps a server that never closes from hanging the test: after 15 seconds without data the
    // read fails and the loop below ends. The value must stay above the server's own limit of
    // about five seconds, or the silent-client test could not tell the two apart.
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!bytes.empty()) {
      // The server may close before it has taken all the bytes. MSG_NOSIGNAL turns that into a
      // failed send instead of a SIGPIPE that ends the test program, and whatever was already
      // answered is still read.
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    // Closes only the sending side: the server sees the end of input at once, while its reply can
    // still come back.
    if (halfClose) ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  }

  TempDir tmp;
  std::string runDir;
  // Guards received, which handler calls fill while the test's own thread reads it.
  std::mutex mu;
  std::vector<Job> received;
};

// A JSON request of exactly `size` bytes.
std::string RequestOfSize(size_t size) {
  // The head is 8 bytes and the tail 2, so a size of 4194304 gets 4194294 letters between them. A
  // size below 10 would wrap around in the unsigned subtraction.
  std::string head = R"({"url":")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST_F(PipeTest, ServerAnswersOnlyWellFormedRequestsWithinTheLimit) {
  const std::string okReply = Frame(R"({"ok":true})");
  // One flag, answered, sets both expectations: the ok reply and one more stored job, or an empty
  // reply and no new job. The cut-short cases half-close so that the server meets the end of
  // input: one announces 40 bytes but sends 11, the other sends 2 of the 4 length bytes. That last
  // string is given its size explicitly because it contains a NUL.
  struct Case {
    const char* name;
    std::string bytes;
    bool halfClose;
    bool answered;
  } cases[] = {
      {"exactly 4 MiB", Frame(RequestOfSize(4194304)), false, true},
      {"one byte over, refused on the length alone", Frame("", 4194305), false, false},
      {"not JSON", Frame("hello"), false, false},
      {"wrong type", Frame(R"({"url":5})"), false, false},
      {"not an object", Frame(R"(["x"])"), false, false},
      {"body cut short", Frame(R"({"url":"x"})", 40), true, false},
      {"length cut short", std::string("\x05\x00", 2), true, false},
  };
  auto l = Listen(Recorder());
  ASSERT_TRUE(l) << l.error().message();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = ReceivedCount();
    std::string reply = Exchange(c.bytes, c.halfClose);
    EXPECT_EQ(reply, c.answered ? okReply : "");
    EXPECT_EQ(ReceivedCount(), before + (c.answered ? 1 : 0));
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(received.size(), 1u);
  // The 10 bytes are the JSON around the url, so this shows that the largest allowed body arrived
  // whole.
  EXPECT_EQ(received[0].url.size(), 4194304u - 10);
}

TEST_F(PipeTest, ReadFrameRefusesOversizedLengthBeforeReadingTheBody) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::string f = Frame("", 4194305);
  // Exactly 4 bytes go out, the length alone, and sv[0] stays open. A reader that went on to the
  // body would wait for bytes that never come instead of returning this error.
  ASSERT_EQ(::write(sv[0], f.data(), f.size()), 4);
  auto r = readFrame(sv[1], Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ipc: message too large: 4194305");
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST_F(PipeTest, SilentClientIsDisconnectedAfterFiveSeconds) {
  auto l = Listen(Recorder());
  ASSERT_TRUE(l);
  auto start = Clock::now();
  // Sends nothing and does not half-close, so the server sees neither data nor an end of input and
  // only its own time limit can end the connection.
  EXPECT_EQ(Exchange(""), "");
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 14s);  // ended by the server, not by the test's own read timeout
  EXPECT_EQ(ReceivedCount(), 0u);
}

TEST(PipeEncoding, ShowRequestCarriesOnlyTheAlwaysWrittenKeys) {
  Job show;
  show.action = "show";
  // An empty dir, links or title leaves its key out, while url and filename are written even when
  // empty and absent headers become null.
  EXPECT_EQ(DumpCompact(EncodeJob(show)), R"({"action":"show","url":"","filename":"","headers":null})");
}

TEST(PipeEncoding, FullRequestKeepsKeyOrderAndRoundTrips) {
  Job job{.action = "grab",
          .url = "https://example.test/a",
          .filename = "a.bin",
          .dir = "/data",
          .headers = std::map<std::string, std::string>{{"Referer", "https://example.test/"}, {"Cookie", "a=b"}},
          .links = {"https://example.test/1", "https://example.test/2"},
          .title = "Page"};
  // Headers come out in the sorted order of std::map, so Cookie precedes Referer although it was
  // given second.
  EXPECT_EQ(DumpCompact(EncodeJob(job)),
            R"({"action":"grab","url":"https://example.test/a","filename":"a.bin","dir":"/data",)"
            R"("headers":{"Cookie":"a=b","Referer":"https://example.test/"},)"
            R"("links":["https://example.test/1","https://example.test/2"],"title":"Page"})");
  auto back = DecodeJob(EncodeJob(job));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, job);
}

TEST(PipeEncoding, DecodingIsLenientAboutKeysAndStrictAboutTypes) {
  // Keys match whatever their case, an unknown key is skipped, and a null links counts as no
  // links.
  auto j = Json::parse(R"({"URL":"u","FileName":"f","unknown":1,"headers":{},"links":null})");
  auto job = DecodeJob(j);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->url, "u");
  EXPECT_EQ(job->filename, "f");
  EXPECT_TRUE(job->headers && job->headers->empty());  // an empty object is not an absent one
  // Each value has a wrong type, either in a field, inside a container or, in the last two, as the
  // whole document. One bad element is enough to refuse the request.
  for (const char* bad : {R"({"headers":{"a":1}})", R"({"headers":"x"})", R"({"links":"x"})", R"({"links":[1]})",
                          R"({"title":true})", R"(null)", R"("x")"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeJob(Json::parse(bad)));
  }
}

TEST_F(PipeTest, DialDeliversTheRequestAndReportsRefusal) {
  auto l = Listen(Recorder());
  ASSERT_TRUE(l);
  Job job{.action = "", .url = "https://example.test/f.zip", .filename = "f.zip", .dir = "",
          .headers = std::map<std::string, std::string>{{"Cookie", "k=v"}}, .links = {}, .title = ""};
  EXPECT_FALSE(Dial(job));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], job);
  }
  (*l)->Close();

  auto refusing = Listen(Recorder(Error::New("the handler's own reason")));
  ASSERT_TRUE(refusing);
  Error err = Dial(job);
  // Dial reports a refusal with a fixed text; the handler's own reason does not reach the caller.
  EXPECT_EQ(err.message(), "Corvel Download Manager rejected the request");
}

Job ActionJob(std::string action, std::string title = "") {
  Job job;
  job.action = std::move(action);
  job.title = std::move(title);
  return job;
}

// A request with an answerer's action gets text back (or the reason for a refusal); every other
// request still goes to the handler, which never sees the answered ones.
TEST_F(PipeTest, AskGetsTheAnswerersTextAndTheHandlerTheRest) {
  // Answerers are looked up by action. This one can succeed or refuse depending on the title, so
  // both kinds of reply are covered.
  auto l = Listen(Recorder(), {{"new-link", [](const Job& job) -> Result<std::string> {
                                  if (job.title == "refuse") return Error::New("no browser address here");
                                  return std::string("http://127.0.0.1:1/?token=abc");
                                }}});
  ASSERT_TRUE(l);
  auto answer = Ask(ActionJob("new-link"));
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(*answer, "http://127.0.0.1:1/?token=abc");
  EXPECT_EQ(Ask(ActionJob("new-link", "refuse")).error().message(), "no browser address here");
  EXPECT_EQ(ReceivedCount(), 0u);
  // Dial reads only "ok" of an answered request; a handled one carries no "answer".
  EXPECT_FALSE(Dial(ActionJob("new-link")));
  // No answerer is registered for "show", so the handler takes it and accepts. Ask still returns
  // an error because the reply has no text, yet the request was carried out, as the count of 1
  // below confirms.
  EXPECT_EQ(Ask(ActionJob("show")).error().message(), "invalid reply: no \"answer\"");
  EXPECT_EQ(ReceivedCount(), 1u);
}

TEST_F(PipeTest, AskWithoutInstanceSaysSoAtOnce) {
  const auto start = Clock::now();
  EXPECT_TRUE(Ask(ActionJob("new-link")).error().Is(ErrNotRunning));
  // A socket file left by a process that is gone is nobody either.
  ::rmdir(runDir.c_str());
  EXPECT_TRUE(Ask(ActionJob("new-link")).error().Is(ErrNotRunning));
  {
    // The folder was removed above, so Listen has to create it again. Leaving the scope ends the
    // listener without an explicit Close.
    auto l = Listen(Recorder());
    ASSERT_TRUE(l);
  }
  EXPECT_TRUE(Ask(ActionJob("new-link")).error().Is(ErrNotRunning));
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, SocketPath().c_str(), SocketPath().size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // bound, never listened: what a killed instance leaves
  EXPECT_TRUE(Ask(ActionJob("new-link")).error().Is(ErrNotRunning));
  // Covers all four attempts together: Ask gives up at once, whereas Dial keeps trying for about
  // five seconds when nobody listens.
  EXPECT_LT(Clock::now() - start, 2s);
}

// Running: true only while a listener serves the socket; its handler never sees the probe.
TEST_F(PipeTest, RunningTellsWhetherAnInstanceServesTheSocket) {
  EXPECT_FALSE(Running()) << "nobody yet";
  {
    auto l = Listen(Recorder());
    ASSERT_TRUE(l);
    EXPECT_TRUE(Running());
    EXPECT_TRUE(Running()) << "a probe leaves the listener serving";
  }
  EXPECT_FALSE(Running()) << "after the listener closed";
  EXPECT_EQ(ReceivedCount(), 0u);

  ChildProcess helper({testing::BuiltProgram("tests/ipc/ipc_listener_helper")});
  ASSERT_EQ(helper.Read(10s, true), "ready\n");
  EXPECT_TRUE(Running()) << "a listener in another process";
  helper.Kill(SIGKILL);
  // SIGKILL is 9, so Wait returns 137. Reaping the helper first makes sure that it is gone before
  // the next probe.
  EXPECT_EQ(helper.Wait(10s), 128 + SIGKILL);
  EXPECT_FALSE(Running()) << "the socket a killed listener left";
  ::rmdir(runDir.c_str());
  ::unlink(SocketPath().c_str());
  ::rmdir(runDir.c_str());
  EXPECT_FALSE(Running()) << "no runtime folder";
}

TEST_F(PipeTest, ConcurrentRequestsAreAllServed) {
  auto l = Listen(Recorder());
  ASSERT_TRUE(l);
  std::atomic<int> ok = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&, i] {
      Job job;
      job.url = "https://example.test/" + std::to_string(i);
      // Dial returns a false Error on success, so ok counts the requests that were accepted. It is
      // atomic because eight threads raise it.
      if (!Dial(job)) ok++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(ReceivedCount(), 8u);
}

TEST_F(PipeTest, OneListenerAtATime) {
  auto first = Listen(Recorder());
  ASSERT_TRUE(first);
  struct stat st{};
  ASSERT_EQ(::stat(SocketPath().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = Listen(Recorder());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrAlreadyRunning));
  EXPECT_TRUE(second.error().message().starts_with("ipc: another instance is already running: "));
  // The failed second Listen must not have removed or replaced the socket of the first.
  EXPECT_FALSE(Dial(Job{})) << "the first listener still serves";

  (*first)->Close();
  EXPECT_NE(::access(SocketPath().c_str(), F_OK), 0) << "the socket is removed on close";
  auto third = Listen(Recorder());
  EXPECT_TRUE(third) << third.error().message();
}

TEST_F(PipeTest, ListenerInAnotherProcessBlocksUntilItDiesEvenWhenKilled) {
  ChildProcess helper({testing::BuiltProgram("tests/ipc/ipc_listener_helper")});
  ASSERT_TRUE(helper.started());
  ASSERT_EQ(helper.Read(10s, true), "ready\n");

  auto mine = Listen(Recorder());
  ASSERT_FALSE(mine);
  EXPECT_TRUE(mine.error().Is(ErrAlreadyRunning));
  Job refuse;
  refuse.action = "refuse";
  EXPECT_FALSE(Dial(Job{}));
  EXPECT_EQ(Dial(refuse).message(), "Corvel Download Manager rejected the request");

  helper.Kill(SIGKILL);
  EXPECT_EQ(helper.Wait(10s), 128 + SIGKILL);
  EXPECT_EQ(::access(SocketPath().c_str(), F_OK), 0) << "a killed listener leaves its socket behind";

  // The file left behind does not block a new listener: what counts is whether a process still
  // serves the socket.
  mine = Listen(Recorder());
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_FALSE(Dial(Job{}));
  // Only the last Dial is counted; the two earlier ones went to the helper's handler in its own
  // process.
  EXPECT_EQ(ReceivedCount(), 1u);
}

TEST_F(PipeTest, ClosedListenerInAnotherProcessFreesTheSocket) {
  ChildProcess helper({testing::BuiltProgram("tests/ipc/ipc_listener_helper")});
  ASSERT_EQ(helper.Read(10s, true), "ready\n");
  // The helper's read returns 0 at the end of input, so it leaves its loop, closes the listener
  // and exits with code 0.
  helper.CloseStdin();
  EXPECT_EQ(helper.Wait(10s), 0);
  auto mine = Listen(Recorder());
  EXPECT_TRUE(mine) << mine.error().message();
}

TEST_F(PipeTest, DialWithoutInstanceGivesUpAfterFiveSeconds) {
  auto start = Clock::now();
  Error err = Dial(Job{});
  auto waited = Clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("ipc: could not connect to running instance: ")) << err.message();
  EXPECT_TRUE(err.cause()) << "the last connect error stays reachable";
  EXPECT_GE(waited, 4800ms);
  EXPECT_LT(waited, 7s);
}

TEST_F(PipeTest, DialStopsWhenItsContextIsCancelled) {
  auto ctx = Context::Background().WithTimeout(300ms);
  auto start = Clock::now();
  Error err = Dial(Job{}, ctx);
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded)) << err.message();
  // Far below the five seconds that Dial spends without a deadline, so it is the context that
  // ended the attempt.
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(PipeTest, CloseEndsConnectionsInProgress) {
  auto l = Listen(Recorder());
  ASSERT_TRUE(l);
  std::thread silent([&] { EXPECT_EQ(Exchange(""), ""); });
  // Wait until the connection is being served, then close under it.
  Context::Background().Wait(300ms);
  auto start = Clock::now();
  (*l)->Close();
  // About 300 ms have passed, so the server's limit for a silent client is still more than four
  // seconds away. Staying under 3 seconds shows that Close ended the connection itself.
  EXPECT_LT(Clock::now() - start, 3s);
  silent.join();
  EXPECT_EQ(ReceivedCount(), 0u);
}

TEST_F(PipeTest, ASocketFolderThatIsNotOursAloneIsNamedNotTakenForAnotherInstance) {
  ASSERT_EQ(::chmod(runDir.c_str(), 0755), 0);
  auto l = Listen(Recorder());
  ASSERT_FALSE(l);
  EXPECT_FALSE(l.error().Is(ErrAlreadyRunning));
  EXPECT_EQ(l.error().message(), "ipc: can't use the runtime folder " + runDir + ": " + runDir +
                                     " is open to other users; set XDG_RUNTIME_DIR to a folder of your own that only "
                                     "you can enter, or have " + runDir + " removed");
  // Made first by another user (as /tmp/brisko-UID can be when XDG_RUNTIME_DIR is unset).
  if (::getuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  // Restores the private mode so that ownership is the only thing left to object to.
  ASSERT_EQ(::chmod(runDir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(runDir.c_str(), 65534, 65534), 0);
  auto theirs = Listen(Recorder());
  ASSERT_FALSE(theirs);
  EXPECT_FALSE(theirs.error().Is(ErrAlreadyRunning));
  EXPECT_NE(theirs.error().message().find(runDir + " belongs to another user"), std::string::npos)
      << theirs.error().message();
}

// Uses no fixture because it changes XDG_RUNTIME_DIR itself; SetUp sets the variable anew for each
// fixture test.
TEST(PipeFolder, FallsBackToAPrivateTmpFolder) {
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(SocketPath(), "/tmp/brisko-" + std::to_string(::getuid()) + "/brisko.sock");
  ::setenv("XDG_RUNTIME_DIR", "relative/run", 1);  // not absolute: ignored
  EXPECT_EQ(SocketDir(), "/tmp/brisko-" + std::to_string(::getuid()));
}

}  // namespace
}  // namespace corvel::ipc
