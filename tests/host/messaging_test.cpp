/*
 * Checks which callers the messaging host accepts, how it is told apart from a desktop start, and
 * what it answers. The identity functions run over plain tables, while serve runs inside the test
 * process, with files in place of the browser's pipes. A framed request goes from the input file
 * through serve and the instance socket to a Recorder handler, and the framed reply is read back
 * from the output file. When no instance answers, serve calls the launch callback and forwards
 * again. Handlers run while the test thread is inside serve, so received is guarded by mu and
 * launches is atomic.
 */
#include "host/messaging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "host/identity.h"
#include "ipc/child_process.h"
#include "ipc/pipe.h"
#include "support/tempdir.h"

namespace corvel::host {
namespace {

using namespace std::chrono_literals;
using testing::Frame;

// The closing slash belongs to the origin: the table below expects the same text without it to be
// refused.
const std::string kChromeOrigin = "chrome-extension://dnhaklpbgmfecjoihbpdlmkganfcjeoi/";

// Matching is on the whole string and case-sensitive: a trailing space, an extra path letter or
// capitals turn an accepted origin into a refused one.
TEST(HostIdentity, OriginTable) {
  struct Case {
    std::string origin;
    bool allowed;
  } cases[] = {
      {kChromeOrigin, true},
      {"chrome-extension://flhocpiianjoedpkoadaiidcdmbddaah/", true},  // the extension built from extension/
      {"chrome-extension://flhocpiianjoedpkoadaiidcdmbddaahx/", false},
      // The ID inside other text is someone else: another extension, a path, a web page.
      {"xx dnhaklpbgmfecjoihbpdlmkganfcjeoi yy", false},
      {"chrome-extension://evildnhaklpbgmfecjoihbpdlmkganfcjeoix/", false},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/dnhaklpbgmfecjoihbpdlmkganfcjeoi/", false},
      {"https://evil.example/?dnhaklpbgmfecjoihbpdlmkganfcjeoi", false},
      {"chrome-extension://dnhaklpbgmfecjoihbpdlmkganfcjeoi/x", false},
      {"chrome-extension://dnhaklpbgmfecjoihbpdlmkganfcjeoi", false},
      {std::string(kFirefoxAddonID), true},
      {std::string(kFirefoxLegacyAddonID), true},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", false},
      {std::string(kFirefoxAddonID) + " ", false},  // Firefox IDs must match whole
      {"DOWNLOAD-MANAGER@CORVEL.APP", false},
      {"chrome-extension://DNHAKLPBGMFECJOIHBPDLMKGANFCJEOI/", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(OriginAllowed(c.origin), c.allowed) << c.origin;
}

// The first argument that settles the mode wins, and --chrome-host takes whatever follows it, even
// "o". Detection does not judge whether the origin is allowed; that is left to OriginAllowed. No
// value means a desktop start.
TEST(HostIdentity, ModeDetectionTable) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::optional<std::string> origin;
  } cases[] = {
      {{}, std::nullopt},
      {{"--minimized"}, std::nullopt},
      {{"--chrome-host"}, std::nullopt},  // nothing follows: desktop
      {{"--chrome-host", "o", "chrome-extension://x/"}, "o"},
      {{"chrome-extension://a/", "--chrome-host", "b"}, "chrome-extension://a/"},
      {{"--minimized", "chrome-extension://a/"}, "chrome-extension://a/"},
      {{"/home/u/.mozilla/native-messaging-hosts/com.zorururazu.brisko.json", std::string(kFirefoxAddonID)},
       std::string(kFirefoxAddonID)},
      {{std::string(kFirefoxLegacyAddonID)}, std::string(kFirefoxLegacyAddonID)},
      {{"other@corvel.app"}, std::nullopt},
      {{"Chrome-Extension://a/"}, std::nullopt},
  };
  for (auto& c : cases) {
    // These cases have no name, so the printed arguments identify a failing one.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(HostModeOrigin(c.args), c.origin);
  }
}

// Runs serve with the input from a file and the output into a file, with its own socket folder.
class ServeTest : public ::testing::Test {
 protected:
  // Each test gets an empty runtime folder, so no instance is listening until the test creates
  // one.
  void SetUp() override {
    std::string run = tmp.path() + "/run";
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  }

  struct Outcome {
    Error err;
    std::string out;
  };
  // Regular files let one thread do everything: the whole input is in place before serve starts,
  // whereas a 1 MiB message would fill a pipe and block the writer. Reading past the file's end
  // looks like a browser that closed its side.
  Outcome Serve(const std::string& origin, const std::string& input, std::function<Error()> launch) {
    std::string in = tmp.Write("in", input), outPath = tmp.path() + "/out";
    int inFD = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    // O_TRUNC matters to tests that call Serve repeatedly, as a reply left from the previous call
    // would otherwise be read again.
    int outFD = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Outcome o;
    o.err = serve(origin, ServeIO{.in = inFD, .out = outFD, .launch = std::move(launch), .settle = 1000ms});
    ::close(inFD);
    ::close(outFD);
    o.out = ReadFile(outPath).value_or("");
    return o;
  }

  // A launcher that must not be used.
  std::function<Error()> NoLaunch() {
    // Counts the call and fails, so a test can either require launches to stay 0 or use this as a
    // program that cannot be started.
    return [this] {
      launches++;
      return Error::New("no launch expected");
    };
  }

  // The job is stored before the answer is given, so refused jobs are recorded too. By default the
  // answer is an empty Error, which means accepted.
  ipc::Handler Recorder(Error answer = {}) {
    return [this, answer](const ipc::Job& job) {
      std::lock_guard lk(mu);
      received.push_back(job);
      return answer;
    };
  }

  TempDir tmp;
  // Adds up over all Serve calls of a test; a loop that expects one launch per case has to reset
  // it.
  std::atomic<int> launches = 0;
  std::mutex mu;
  std::vector<ipc::Job> received;
};

TEST_F(ServeTest, AnswersWithoutForwarding) {
  // The ping reply carries this global, so it is fixed to the text the table expects.
  Version = "1.1.2";
  std::string bigPing = R"({"action":"ping","pad":")";
  // 24 bytes before the padding and 2 after it make the body exactly 1048576 bytes, one less than
  // the refused length in the table.
  bigPing += std::string(1048576 - bigPing.size() - 2, 'x') + "\"}";
  // The second argument of Frame replaces the length in the header: "short body" announces 100
  // bytes but supplies 17. The deeply nested case is about 400 KB, well under the size limit, so
  // it is the depth that gets it refused.
  struct Case {
    const char* name;
    std::string origin;
    std::string input;
    // Tells whether serve itself returns an error. A malformed message does not count, because the
    // browser still gets a reply to it.
    bool fails;
    std::string reply;  // the body; empty for no reply at all
  } cases[] = {
      {"ping", kChromeOrigin, Frame(R"({"action":"ping"})"), false, R"({"ok":true,"version":"1.1.2"})"},
      {"ping from Firefox", std::string(kFirefoxAddonID), Frame(R"({"Action":"ping"})"), false,
       R"({"ok":true,"version":"1.1.2"})"},
      {"ping of exactly 1 MiB", kChromeOrigin, Frame(bigPing), false, R"({"ok":true,"version":"1.1.2"})"},
      {"length over 1 MiB", kChromeOrigin, Frame("", 1048577), true, ""},
      {"not JSON", kChromeOrigin, Frame("{nope"), false, R"({"error":"bad message"})"},
      {"header value not text", kChromeOrigin, Frame(R"({"url":"u","headers":{"Cookie":5}})"), false,
       R"({"error":"bad message"})"},
      {"not an object", kChromeOrigin, Frame(R"([1,2])"), false, R"({"error":"bad message"})"},
      {"nested too deep", kChromeOrigin, Frame(R"({"links":)" + std::string(200000, '[') + std::string(200000, ']') + "}"),
       false, R"({"error":"bad message"})"},
      {"empty input", kChromeOrigin, "", true, ""},
      {"short body", kChromeOrigin, Frame(R"({"action":"ping"})", 100), true, ""},
      {"unknown origin", "chrome-extension://abcdefghijklmnopabcdefghijklmnop/", Frame(R"({"action":"ping"})"), true,
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Serve(c.origin, c.input, NoLaunch());
    EXPECT_EQ(bool(o.err), c.fails) << o.err.message();
    EXPECT_EQ(o.out, c.reply.empty() ? "" : Frame(c.reply));
  }
  // One check after the loop covers all cases, since the counter is not reset between them.
  EXPECT_EQ(launches, 0);
}

TEST_F(ServeTest, ErrorTextsOfRefusals) {
  // The input is empty, yet the error names the origin: the caller is checked before anything is
  // read.
  EXPECT_EQ(Serve("evil", "", NoLaunch()).err.message(), "host: refusing unknown origin \"evil\"");
  // No body follows the header, so the announced length alone is enough for the refusal.
  EXPECT_EQ(Serve(kChromeOrigin, Frame("", 1048577), NoLaunch()).err.message(), "host: message too large: 1048577");
}

// Keys match in any case ("URL", "FILENAME", "Headers") and unknown ones are ignored. A folder
// sent by the browser is dropped in both spellings, so the job arrives with an empty dir.
TEST_F(ServeTest, ForwardsToTheRunningInstanceWithoutAFolder) {
  auto l = ipc::Listen(Recorder());
  ASSERT_TRUE(l);
  auto o = Serve(kChromeOrigin,
                 Frame(R"({"URL":"https://example.test/f.zip","FILENAME":"f.zip","Headers":{"Cookie":"a=b"},)"
                       R"("dir":"/etc","Dir":"/root","links":["l"],"title":"t","extra":{"x":1}})"),
                 NoLaunch());
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.out, Frame(R"({"ok":true})"));
  std::lock_guard lk(mu);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], (ipc::Job{.action = "",
                                   .url = "https://example.test/f.zip",
                                   .filename = "f.zip",
                                   .dir = "",
                                   .headers = std::map<std::string, std::string>{{"Cookie", "a=b"}},
                                   .links = {"l"},
                                   .title = "t"}));
  EXPECT_EQ(launches, 0);
}

// The handler's own reason stays inside: the browser gets a fixed text in place of "private
// reason".
TEST_F(ServeTest, RefusalReachesTheBrowserAsError) {
  auto l = ipc::Listen(Recorder(Error::New("private reason")));
  ASSERT_TRUE(l);
  auto o = Serve(kChromeOrigin, Frame(R"({"url":"https://example.test/"})"), [this] {
    launches++;
    return Error();  // "started", but the same instance answers again
  });
  // A refusal that was delivered as a reply is a success for serve.
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.out, Frame(R"({"error":"Corvel Download Manager rejected the request","ok":false})"));
}

TEST_F(ServeTest, StartsTheApplicationWhenNoneAnswersAndForwardsAgain) {
  // Lives outside the launcher so that the listener survives the lambda's return and can take the
  // second attempt.
  std::unique_ptr<ipc::Listener> started;
  auto o = Serve(kChromeOrigin, Frame(R"({"action":"grab","links":["a","b"],"title":"T"})"), [&] {
    launches++;
    auto l = ipc::Listen(Recorder());
    if (!l) return l.error();
    started = std::move(*l);
    return Error();
  });
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.out, Frame(R"({"ok":true})"));
  EXPECT_EQ(launches, 1);
  std::lock_guard lk(mu);
  // Exactly one job: the attempt before the launch reached no handler.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].action, "grab");
  EXPECT_EQ(received[0].links, (std::vector<std::string>{"a", "b"}));
}

// No instance: the program is started at once, without first waiting out the connect limit,
// and the request reaches it as soon as it listens.
TEST_F(ServeTest, WithoutAnInstanceTheProgramIsStartedAtOnce) {
  struct Case {
    const char* name;
    bool staleSocket;  // a socket file left by a program that ended: connections are refused
  } cases[] = {{"no socket", false}, {"stale socket", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.staleSocket) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, ipc::SocketPath().c_str());
      // bind creates the socket file and close leaves it behind, so later connections find a file
      // but are refused.
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(fd);  // bound, never listening
    }
    EXPECT_FALSE(instanceListening());

    std::unique_ptr<ipc::Listener> started;
    std::thread program;
    auto begin = std::chrono::steady_clock::now();
    // Written by the launcher, which serve calls, to separate the time until the start from the
    // time until the reply.
    std::chrono::steady_clock::duration launchedAfter{};
    auto o = Serve(kChromeOrigin, Frame(R"({"url":"https://example.test/f.zip"})"), [&] {
      launches++;
      launchedAfter = std::chrono::steady_clock::now() - begin;
      // The program needs a moment before it claims the socket.
      program = std::thread([&] {
        // Listening begins only after launch has returned, so serve has to keep trying for these
        // 300 ms instead of giving up after one attempt.
        Context::Background().Wait(300ms);
        auto l = ipc::Listen(Recorder());
        if (l) started = std::move(*l);
      });
      return Error();
    });
    auto took = std::chrono::steady_clock::now() - begin;
    // Joined before started is touched again, as the thread writes it; destroying a thread that is
    // still joinable would end the process.
    program.join();
    EXPECT_EQ(o.out, Frame(R"({"ok":true})"));
    EXPECT_EQ(launches, 1);
    EXPECT_LT(launchedAfter, 1s) << "started without waiting for the connect limit";
    EXPECT_LT(took, 3s) << "answered once the program listened, not after the connect limit";
    EXPECT_TRUE(instanceListening());
    // The next case binds the same path, and bind fails while a socket file is there, so this
    // listener has to go first.
    started.reset();
    launches = 0;
  }
}

// Here NoLaunch is the launcher that fails. The browser must be told why the connection failed,
// not "no launch expected".
TEST_F(ServeTest, FailedStartKeepsTheFirstForwardingError) {
  auto o = Serve(kChromeOrigin, Frame(R"({"url":"https://example.test/"})"), NoLaunch());
  EXPECT_FALSE(o.err) << "a forwarding failure is still a delivered reply";
  EXPECT_EQ(launches, 1);
  // Skips the four-byte length in front of the JSON body.
  auto reply = Json::parse(o.out.substr(4));
  EXPECT_EQ(reply["ok"], false);
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with("ipc: could not connect to running instance: "))
      << reply.dump();
  // Compares the raw text, since a parsed object no longer shows the order it was written in. The
  // expected piece is 9 characters long.
  EXPECT_EQ(o.out.substr(4, 9), R"({"error":)") << "keys in alphabetical order";
}

TEST_F(ServeTest, FailedReplyWriteIsAnError) {
  std::string in = tmp.Write("in", Frame(R"({"action":"ping"})"));
  int inFD = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  int p[2];
  // A pipe is needed here: with its reading end closed, writing fails with EPIPE, which a regular
  // file cannot imitate. SIGPIPE is ignored because it would otherwise end the test process before
  // serve could return the error.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);  // the browser went away
  ::signal(SIGPIPE, SIG_IGN);
  Error err = serve(kChromeOrigin, ServeIO{.in = inFD, .out = p[1], .launch = NoLaunch()});
  EXPECT_TRUE(err);
  ::close(p[1]);
  ::close(inFD);
}

}  // namespace
}  // namespace corvel::host
