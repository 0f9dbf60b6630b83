// The built program's own starts, as a desktop or a user starts it: links on the command line
// (handed to the running instance, or added by a first start), and which downloads run again
// after the program was killed. What the program holds is read through its remote control.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/json.h"
#include "base/strings.h"
#include "ipc/child_process.h"
#include "ipc/pipe.h"
#include "queue/store.h"
#include "support/eventually.h"
#include "support/loopback.h"
#include "support/rpc_call.h"
#include "support/http_server.h"
#include "support/tempdir.h"

namespace corvel {
namespace {

using namespace std::chrono_literals;
using testing::BuiltProgram;
using testing::ChildProcess;
using testsupport::Eventually;
namespace fs = std::filesystem;

const std::string kMagnet =
    "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=linux.iso&tr=http%3A%2F%2F127.0.0.1%3A9%2Fa";

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"/run", "/home", "/home/Downloads", "/home/.config", "/home/.config/Brisko"})
      ASSERT_EQ(::mkdir((tmp.path() + d).c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", (tmp.path() + "/run").c_str(), 1);
    ::setenv("HOME", (tmp.path() + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp.path() + "/home/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp.path() + "/home/.local/share").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }

  // settings.json with the remote control on and DHT off (a torrent job must not look for peers
  // beyond loopback); extra: further keys as JSON members.
  void WriteSettings(const std::string& extra = "") {
    rpcPort = FreeLoopbackPort();
    ASSERT_GT(rpcPort, 0);
    std::ofstream(tmp.path() + "/home/.config/Brisko/settings.json")
        << R"({"dht":false,"rpcEnabled":true,"rpcPort":)" << rpcPort << (extra.empty() ? "" : ",") << extra << "}";
  }

  // One remote-control call; its "result", or null when the call failed.
  Json Rpc(const std::string& method, Json params = Json::array()) {
    return testsupport::RpcResult(rpcPort, method, std::move(params));
  }

  // The status word of a download, "" while the program does not answer.
  std::string Status(const std::string& gid) {
    Json r = Rpc("aria2.tellStatus", Json::array({gid, Json::array({"status"})}));
    return r.is_object() ? r.value("status", "") : "";
  }
  int64_t Completed(const std::string& gid) {
    Json r = Rpc("aria2.tellStatus", Json::array({gid, Json::array({"completedLength"})}));
    return r.is_object() ? std::stoll(r.value("completedLength", "0")) : 0;
  }

  // Every download the program lists, as JSON text.
  std::string Everything() {
    std::string all;
    for (const char* m : {"aria2.tellActive", "aria2.tellWaiting", "aria2.tellStopped"}) {
      Json params = std::string(m) == "aria2.tellActive" ? Json::array() : Json::array({0, 1000});
      all += Rpc(m, params).dump();
    }
    return all;
  }

  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args) {
    args.insert(args.begin(), BuiltProgram("src/corvel"));
    auto p = std::make_unique<ChildProcess>(args);
    EXPECT_TRUE(p->started());
    EXPECT_TRUE(Eventually([&] { return Rpc("aria2.getVersion").is_object(); }, 60s)) << "the remote control answers";
    return p;
  }

  ipc::Handler Recorder(bool accept = true) {
    return [this, accept](const ipc::Job& job) {
      std::lock_guard lk(mu);
      received.push_back(job);
      return accept ? Error() : Error::New("refused");
    };
  }

  TempDir tmp;
  int rpcPort = -1;
  std::mutex mu;
  std::vector<ipc::Job> received;
};

ipc::Job Download(const std::string& url) {
  ipc::Job j;
  j.url = url;
  return j;
}

ipc::Job Show() {
  ipc::Job j;
  j.action = "show";
  return j;
}

// A second start gives the running instance the links it accepts, each as a download, and
// then asks it to show itself.
TEST_F(StartTest, SecondStartHandsItsLinksToTheRunningInstance) {
  const std::string dir = tmp.path() + "/torrents";
  fs::create_directories(dir + "/sub");
  for (const char* f : {"linux.torrent", "with space.torrent", "UPPER.TORRENT", "notes.txt"})
    std::ofstream(dir + "/" + f) << "d4:infod4:name1:xee";
  fs::create_directories(dir + "/folder.torrent");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir + "/sub");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> handed;
    bool accept = true;
    int code = 0;
  } cases[] = {
      {"a magnet link", {kMagnet}, {kMagnet}},
      {"links of every accepted kind, in order",
       {"HTTPS://example.test/a.iso", "--minimized", "ftp://example.test/b.iso", "http://example.test/c"},
       {"HTTPS://example.test/a.iso", "ftp://example.test/b.iso", "http://example.test/c"}},
      {"a .torrent by a relative path, made absolute", {"../linux.torrent"}, {dir + "/linux.torrent"}},
      {"a .torrent by a file address with an escaped blank",
       {"file://" + dir + "/with%20space.torrent"},
       {dir + "/with space.torrent"}},
      {"a .torrent from a file address on localhost", {"file://localhost" + dir + "/UPPER.TORRENT"},
       {dir + "/UPPER.TORRENT"}},
      {"a .torrent that does not exist", {dir + "/missing.torrent", kMagnet}, {kMagnet}},
      {"a folder named like a .torrent", {dir + "/folder.torrent"}, {}},
      {"a file that is no .torrent", {dir + "/notes.txt"}, {}},
      {"a file address on another machine", {"file://server.example" + dir + "/linux.torrent"}, {}},
      {"other schemes", {"javascript:alert(1)", "mailto:a@example.test", "magnet:", "-"}, {}},
      {"links the instance refuses", {kMagnet}, {kMagnet}, false, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    received.clear();
    auto listener = ipc::Listen(Recorder(c.accept));
    ASSERT_TRUE(listener) << listener.error().message();
    std::vector<std::string> args = {BuiltProgram("src/corvel")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess second(args);
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.Wait(60s), c.code);
    (*listener)->Close();

    std::vector<ipc::Job> want;
    for (const auto& link : c.handed) want.push_back(Download(link));
    want.push_back(Show());
    std::lock_guard lk(mu);
    EXPECT_EQ(received, want);
  }
  fs::current_path(cwd);
}

// A second start leaves the running instance's queue alone: even one it could not load does not
// keep it from handing over.
TEST_F(StartTest, SecondStartHandsOverWithoutLoadingTheQueue) {
  fs::create_directories(tmp.path() + "/home/.config/Brisko/queue.json");  // unreadable as a file
  auto listener = ipc::Listen(Recorder());
  ASSERT_TRUE(listener) << listener.error().message();
  ChildProcess second({BuiltProgram("src/corvel"), kMagnet});
  EXPECT_EQ(second.Wait(60s), 0);
  std::lock_guard lk(mu);
  EXPECT_EQ(received, (std::vector<ipc::Job>{Download(kMagnet), Show()}));
}

// A first start adds its links itself; with the program then running, a second start's link
// reaches the same queue. The schedule window lies ahead, so nothing starts: no torrent session
// and no request leave the machine.
TEST_F(StartTest, FirstStartAddsItsLinks) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  auto at = [&](int hoursAhead) { return Sprintf("%02d:00", (local.tm_hour + hoursAhead) % 24); };
  WriteSettings(Sprintf(R"("scheduleOn":true,"scheduleStart":"%s","scheduleEnd":"%s")",
                        at(2), at(3)));
  const std::string link = "http://127.0.0.1:9/first.bin";
  const std::string torrent = tmp.Write("given.torrent", "d4:infod4:name1:xee");
  auto program = Start({link, kMagnet});
  // The links as the queue keeps them (aria2's answers show a torrent by its hash, not its link).
  auto saved = [&] {
    std::string links;
    if (auto jobs = queue::Load(tmp.path() + "/home/.config/Brisko"); jobs.ok())
      for (const auto& j : *jobs) links += j.URL + "\n";
    return links;
  };
  EXPECT_TRUE(Eventually([&] {
    std::string w = saved();
    return w.find(link + "\n") != std::string::npos && w.find(std::string(kMagnet) + "\n") != std::string::npos;
  }, 30s)) << saved();

  ChildProcess second({BuiltProgram("src/corvel"), torrent});
  EXPECT_EQ(second.Wait(60s), 0);
  EXPECT_TRUE(Eventually([&] { return saved().find(torrent) != std::string::npos; }, 30s)) << saved();
  auto waiting = [&] { return Rpc("aria2.tellWaiting", Json::array({0, 100})); };
  EXPECT_EQ(waiting().size(), 3u) << waiting().dump();
  EXPECT_EQ(Everything().find("\"active\""), std::string::npos) << Everything();

  program->Kill(SIGTERM);
  EXPECT_EQ(program->Wait(60s), 0);
}

// A download running when the program is killed, or quits, runs again at the next start without
// anyone asking where "resumeAtStart" says so: by default in the headless service, not in the
// desktop program, and as the settings file says in either.
TEST_F(StartTest, RunningDownloadsResumeAtStartAsTheModeAndSettingsSay) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string settings;
    bool resumes;
    int stop = SIGKILL;
  } cases[] = {
      {"headless service, default", {"--headless"}, "", true},
      {"headless service, default, after a quit", {"--headless"}, "", true, SIGTERM},
      {"desktop program, default", {}, "", false},
      {"desktop program, default, after a quit", {}, "", false, SIGTERM},
      {"desktop program, resumeAtStart on", {"--minimized"}, R"("resumeAtStart":true)", true},
      {"headless service, resumeAtStart off", {"--headless"}, R"("resumeAtStart":false)", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case from a fresh home: no queue, no settings, no partial files.
    fs::remove_all(tmp.path() + "/home");
    for (const char* d : {"/home/Downloads", "/home/.config/Brisko"}) fs::create_directories(tmp.path() + d);
    HttpServer files;
    // Slow enough to be running for the whole test: one connection of 32 KiB/s (two while the
    // first request and the probe overlap).
    files.AddFile("/slow.bin", RandomBytes(4 << 20, 9), {.rateLimit = 32 * 1024});
    WriteSettings(R"("segments":1)" + (c.settings.empty() ? "" : "," + c.settings));

    auto first = Start(c.args);
    Json gid = Rpc("aria2.addUri", Json::array({Json::array({files.URL("/slow.bin")})}));
    ASSERT_TRUE(gid.is_string());
    // 192 KiB take at least 3 s: by then the queue's saved state (written at least every second
    // while a job runs) holds the job as running.
    ASSERT_TRUE(Eventually([&] { return Status(gid) == "active" && Completed(gid) >= 192 * 1024; }, 60s));
    first->Kill(c.stop);
    EXPECT_EQ(first->Wait(60s), c.stop == SIGKILL ? 128 + SIGKILL : 0);
    const int requestsBefore = files.RequestCount("/slow.bin");

    auto second = Start(c.args);
    if (c.resumes) {
      EXPECT_TRUE(Eventually([&] { return Status(gid) == "active" && files.RequestCount("/slow.bin") > requestsBefore; },
                             60s))
          << Status(gid);
    } else {
      EXPECT_EQ(Status(gid), "paused") << Everything();
      // Nothing starts it later either.
      auto until = std::chrono::steady_clock::now() + 2s;
      while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(Status(gid), "paused");
        std::this_thread::sleep_for(100ms);
      }
      EXPECT_EQ(files.RequestCount("/slow.bin"), requestsBefore);
    }
    second->Kill(SIGTERM);
    EXPECT_EQ(second->Wait(60s), 0);
  }
}

}  // namespace
}  // namespace corvel
