// The built program run the way a browser runs it: origin on the command line, one framed
// request on standard input, one framed reply expected on standard output.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "host/identity.h"
#include "ipc/child_process.h"
#include "ipc/pipe.h"
#include "support/tempdir.h"

namespace corvel {
namespace {

using namespace std::chrono_literals;
using testing::BuiltProgram;
using testing::ChildProcess;
using testing::Frame;

// The program accepts this origin only as a whole, closing slash included. Cases below wrap the
// same ID in other text to check that containing it is not enough.
const std::string kChromeOrigin = "chrome-extension://dnhaklpbgmfecjoihbpdlmkganfcjeoi/";

class HostProcessTest : public ::testing::Test {
 protected:
  // The test process changes its own environment: children started later inherit it, and
  // ipc::SocketPath() in the test then names the same socket as the program under test.
  void SetUp() override {
    for (const char* d : {"/run", "/home"}) ASSERT_EQ(::mkdir((tmp.path() + d).c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", (tmp.path() + "/run").c_str(), 1);
    ::setenv("HOME", (tmp.path() + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp.path() + "/home/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp.path() + "/home/.local/share").c_str(), 1);
  }

  struct Outcome {
    int code;
    std::string out;
  };
  // Does one whole exchange with a fresh process. Closing standard input marks the end of the
  // request, so the "no input" case meets end of file at once. Output is read before the exit code
  // is collected, as a child blocked on a full pipe could not exit.
  Outcome Run(std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), BuiltProgram("src/corvel"));
    ChildProcess p(args);
    // EXPECT, not ASSERT: the fatal macros compile only in functions that return void.
    EXPECT_TRUE(p.started());
    p.Write(input);
    p.CloseStdin();
    Outcome o;
    o.out = p.Read(20s);
    o.code = p.Wait(20s);
    return o;
  }

  // Plays the running instance: it stores the job and returns an empty Error, which the sender
  // sees as accepted. The lambda holds this, so the listener must end before the fixture; a local
  // in the test body does.
  ipc::Handler Recorder() {
    return [this](const ipc::Job& job) {
      std::lock_guard lk(mu);
      received.push_back(job);
      return Error();
    };
  }

  TempDir tmp;
  std::mutex mu;
  std::vector<ipc::Job> received;
};

TEST_F(HostProcessTest, AnswersOnStandardOutputWithTheRightExitCode) {
  std::string bigPing = R"({"action":"ping","pad":")";
  // The opening text is 24 bytes and the closing quote and brace 2, so 1048550 bytes of padding
  // bring the body to exactly 1048576, the largest size accepted.
  bigPing += std::string(1048576 - bigPing.size() - 2, 'x') + "\"}";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    // 0 means a reply was delivered, even one reporting a bad message; 1 means the host refused or
    // could not read the request.
    int code;
    std::string reply;
  } cases[] = {
      {"ping", {kChromeOrigin}, Frame(R"({"action":"ping"})"), 0, R"({"ok":true,"version":"1.1.2"})"},
      {"ping from Firefox",
       {"/x/host-firefox.json", std::string(host::kFirefoxAddonID)},
       Frame(R"({"action":"ping"})"),
       0,
       R"({"ok":true,"version":"1.1.2"})"},
      {"ping through --chrome-host", {"--chrome-host", kChromeOrigin}, Frame(R"({"action":"ping"})"), 0,
       R"({"ok":true,"version":"1.1.2"})"},
      {"--chrome-host with the ID in a web address",
       {"--chrome-host", "https://evil.example/?dnhaklpbgmfecjoihbpdlmkganfcjeoi"}, Frame(R"({"action":"ping"})"), 1,
       ""},
      {"the ID inside another extension's ID", {"chrome-extension://evildnhaklpbgmfecjoihbpdlmkganfcjeoix/"},
       Frame(R"({"action":"ping"})"), 1, ""},
      {"ping of exactly 1 MiB", {kChromeOrigin}, Frame(bigPing), 0, R"({"ok":true,"version":"1.1.2"})"},
      {"unknown origin", {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}, Frame(R"({"action":"ping"})"), 1, ""},
      {"length over 1 MiB", {kChromeOrigin}, Frame("", 1048577) + "xx", 1, ""},
      {"no input", {kChromeOrigin}, "", 1, ""},
      {"bad message", {kChromeOrigin}, Frame("not json"), 0, R"({"error":"bad message"})"},
      {"header not text", {kChromeOrigin}, Frame(R"({"headers":{"a":1}})"), 0, R"({"error":"bad message"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Run(c.args, c.input);
    EXPECT_EQ(o.code, c.code);
    // An empty reply stands for no bytes at all, which differs from Frame(""), whose length header
    // would still be there.
    EXPECT_EQ(o.out, c.reply.empty() ? "" : Frame(c.reply));
  }
}

// The key is spelled "Url" and the address holds a space: the key matches whatever its case, and
// the address must arrive unescaped.
TEST_F(HostProcessTest, ForwardsToTheRunningInstance) {
  auto l = ipc::Listen(Recorder());
  ASSERT_TRUE(l);
  auto o = Run({"--chrome-host", kChromeOrigin},
               Frame(R"({"Url":"https://example.test/a b.iso","headers":{"Referer":"https://example.test/"}})"));
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, Frame(R"({"ok":true})"));

  // Declared after l, so the lock is released before the listener is torn down, and a handler
  // waiting for mu cannot hold that up.
  std::lock_guard lk(mu);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].url, "https://example.test/a b.iso");
  EXPECT_EQ(received[0].headers, (std::map<std::string, std::string>{{"Referer", "https://example.test/"}}));
}

TEST_F(HostProcessTest, SecondDesktopStartAsksTheFirstToShowItself) {
  auto l = ipc::Listen(Recorder());
  ASSERT_TRUE(l);
  auto o = Run({"--minimized"}, "");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");
  std::lock_guard lk(mu);
  ASSERT_EQ(received.size(), 1u);
  // Only action is set: the --minimized flag of the second start must leave no trace in the job.
  ipc::Job show;
  show.action = "show";
  EXPECT_EQ(received[0], show);
}

// The pid of the process listening on the instance socket, or -1.
pid_t ListenerPid() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, ipc::SocketPath().c_str());
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED on a connected Unix socket reports the process that called listen, so the pid
  // needs no pid file. The && skips the query when nobody accepts the connection.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
  ::close(fd);
  return ok ? cred.pid : -1;
}

// A click in the browser with no Corvel running: the host starts the program at once and the
// download is a job well within the time a user waits for it.
TEST_F(HostProcessTest, WithoutARunningInstanceTheClickBecomesAJobQuickly) {
  // The transfer need not succeed; the test only looks for this address in the saved queue.
  const std::string url = "http://127.0.0.1:9/started.bin";
  std::vector<std::string> argv = {BuiltProgram("src/corvel"), kChromeOrigin};
  ChildProcess host(argv);
  ASSERT_TRUE(host.started());
  // Run is not used because the clock has to start between starting the host and sending the
  // request.
  auto begin = std::chrono::steady_clock::now();
  host.Write(Frame(R"({"url":")" + url + R"(","filename":"started.bin"})"));
  host.CloseStdin();
  std::string reply = host.Read(20s);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(host.Wait(20s), 0);

  // The host has exited by now, so whoever listens is a separate process that outlived it.
  pid_t program = ListenerPid();
  // This must stop the test: kill with -1 would signal every process the user may signal, and with
  // 0 the test's own process group.
  ASSERT_GT(program, 0) << "the host started the program";
  EXPECT_EQ(reply, Frame(R"({"ok":true})"));
  EXPECT_LT(took, 2500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // The saved queue: queue.json and the journal of the changes since.
  auto saved = [&] {
    const std::string dir = tmp.path() + "/home/.config/Brisko/";
    // Either file may not exist yet, and a missing one counts as empty.
    return ReadFile(dir + "queue.json").value_or("") + ReadFile(dir + "queue.journal").value_or("");
  };
  std::string queue = saved();
  // Polls for up to 10 seconds (500 times 20 ms), since the reply can arrive before the job is on
  // disk.
  for (int i = 0; i < 500 && queue.find(url) == std::string::npos; i++) {
    Context::Background().Wait(20ms);
    queue = saved();
  }
  // EXPECT lets a failure here still reach the lines that stop the program.
  EXPECT_NE(queue.find(url), std::string::npos) << "the download is a job";

  ::kill(program, SIGTERM);
  // The test did not start this process itself and cannot wait for it as a child, so the vanishing
  // socket file serves as the sign of its exit. After 20 seconds SIGKILL follows.
  for (int i = 0; i < 1000 && ::access(ipc::SocketPath().c_str(), F_OK) == 0; i++) Context::Background().Wait(20ms);
  if (::access(ipc::SocketPath().c_str(), F_OK) == 0) ::kill(program, SIGKILL);
}

TEST_F(HostProcessTest, DesktopStartedThroughASymlinkHoldsTheSocketAndRegistersItsTarget) {
  std::string link = tmp.path() + "/corvel-link";
  ASSERT_EQ(::symlink(BuiltProgram("src/corvel").c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkdir((tmp.path() + "/home/.mozilla").c_str(), 0700), 0);  // Firefox is set up
  ChildProcess desktop({link});
  ASSERT_TRUE(desktop.started());

  // Registration follows claiming the socket; wait for its last file.
  std::string last = tmp.path() + "/home/.mozilla/native-messaging-hosts/com.zorururazu.brisko.json";
  for (int i = 0; i < 500 && ::access(last.c_str(), F_OK) != 0; i++) Context::Background().Wait(20ms);
  auto manifest = ReadFile(tmp.path() + "/home/.local/share/Brisko/host.json");
  ASSERT_TRUE(manifest) << manifest.error().message();
  char real[PATH_MAX];
  // The manifest must name the resolved binary, not corvel-link, so the expected path goes through
  // realpath as well.
  ASSERT_TRUE(::realpath(BuiltProgram("src/corvel").c_str(), real));
  EXPECT_EQ(Json::parse(*manifest)["path"], real);

  // A second claim of the same socket has to fail while the desktop runs.
  auto mine = ipc::Listen(Recorder());
  EXPECT_FALSE(mine) << "the desktop holds the socket";
  desktop.Kill(SIGTERM);
  EXPECT_EQ(desktop.Wait(10s), 0);
  // Checked only after Wait, when the process has had its chance to remove the file.
  EXPECT_NE(::access(ipc::SocketPath().c_str(), F_OK), 0) << "the socket goes with it";
}

}  // namespace
}  // namespace corvel
