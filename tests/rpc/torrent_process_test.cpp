// The built program as a headless service downloading a torrent from a private swarm on loopback:
// started with --bt-listen=127.0.0.1:0, driven through its remote control, seeded by a second
// libtorrent session of the test with a tracker of the test (DHT, local discovery, UPnP and
// NAT-PMP off everywhere). Every socket the program holds stays on 127.0.0.0/8.
#include <dirent.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/files.h"
#include "base/json.h"
#include "ipc/child_process.h"
#include "support/eventually.h"
#include "support/loopback.h"
#include "support/rpc_call.h"
#include "support/tempdir.h"
#include "torrent/fixture.h"

namespace corvel {
namespace {

using namespace std::chrono_literals;
using testing::BuiltProgram;
using testing::ChildProcess;
using testsupport::Eventually;

std::string base64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

// An address of /proc/net/{tcp,udp}[6] ("0100007F" is 127.0.0.1; IPv6 as four 32-bit words):
// loopback, or unspecified where that is allowed (the far end of a listening socket).
bool loopbackAddress(const std::string& hex, bool unspecifiedAllowed) {
  if (hex.find_first_not_of('0') == std::string::npos) return unspecifiedAllowed;
  if (hex.size() == 8) return hex.substr(6) == "7F";
  if (hex.size() != 32) return false;
  if (hex == "00000000000000000000000001000000") return true;  // ::1
  return hex.starts_with("0000000000000000FFFF0000") && hex.substr(30) == "7F";  // ::ffff:127.x.x.x
}

// The program's TCP and UDP sockets that are bound or connected beyond 127.0.0.0/8 and ::1, one
// line each as /proc shows them.
std::vector<std::string> socketsBeyondLoopback(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  if (DIR* d = ::opendir((proc + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) {
      char target[256];
      ssize_t n = ::readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string t(target, static_cast<size_t>(n));
      if (t.starts_with("socket:[")) inodes.insert(t.substr(8, t.size() - 9));
    }
    ::closedir(d);
  }
  std::vector<std::string> out;
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    std::ifstream in(proc + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (!inodes.count(inode)) continue;
      const std::string localAddress = local.substr(0, local.find(':'));
      const std::string remoteAddress = remote.substr(0, remote.find(':'));
      if (!loopbackAddress(localAddress, false) || !loopbackAddress(remoteAddress, true))
        out.push_back(std::string(table) + ": " + line);
    }
  }
  return out;
}

class TorrentProcess : public ::testing::Test {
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
    rpcPort = FreeLoopbackPort();
    ASSERT_GT(rpcPort, 0);
    // DHT off in the settings too (it stays off in every test); local discovery, UPnP, NAT-PMP
    // and the listening address are the flag's alone.
    std::ofstream(tmp.path() + "/home/.config/Brisko/settings.json")
        << R"({"dht":false,"rpcEnabled":true,"rpcPort":)" << rpcPort << R"(,"downloadDir":")" << downloads()
        << R"("})";
  }
  std::string downloads() const { return tmp.path() + "/home/Downloads"; }

  // One remote-control call; its "result", or null when the call failed.
  Json Rpc(const std::string& method, Json params = Json::array()) {
    return testsupport::RpcResult(rpcPort, method, std::move(params), 20);
  }

  TempDir tmp;
  int rpcPort = -1;
};

// A torrent added through aria2.addTorrent downloads from the seeder of the test, which getPeers
// shows while it runs, and completes with the seeder's bytes; the program announced itself to
// the tracker on loopback and holds no socket beyond it at any point we look.
TEST_F(TorrentProcess, ATorrentFromALoopbackSeederCompletesWithItsPeerShownAndNothingBeyondLoopback) {
  TempDir seedDir;
  testsupport::Tracker tracker;
  const std::string data = RandomBytes(1536 * 1024, 11);
  testsupport::writeFile(JoinPath(seedDir.path(), "movie.bin"), data);
  const std::string t = testsupport::makeTorrent(JoinPath(seedDir.path(), "movie.bin"), tracker.URL());
  testsupport::Seeder seeder(256 * 1024);  // slow enough to be seen running
  seeder.Seed(t, seedDir.path(), tracker);

  ChildProcess program({BuiltProgram("src/corvel"), "--headless", "--bt-listen=127.0.0.1:0"});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(Eventually([&] { return Rpc("aria2.getVersion").is_object(); }, 120s)) << "the remote control answers";

  const Json gid = Rpc("aria2.addTorrent", Json::array({base64(t)}));
  ASSERT_TRUE(gid.is_string()) << gid.dump();
  Json peers;
  ASSERT_TRUE(Eventually([&] {
    peers = Rpc("aria2.getPeers", Json::array({gid}));
    return peers.is_array() && !peers.empty() && peers[0]["seeder"] == "true";
  }, 120s)) << "no seeder was connected: " << peers.dump();
  EXPECT_EQ(peers[0]["ip"], "127.0.0.1");
  EXPECT_EQ(peers[0]["port"], std::to_string(seeder.Session().listen_port()));
  EXPECT_EQ(socketsBeyondLoopback(program.pid()), std::vector<std::string>{}) << "while it runs";

  Json s;
  ASSERT_TRUE(Eventually([&] {
    s = Rpc("aria2.tellStatus", Json::array({gid}));
    return s.is_object() && s["status"] == "complete";
  }, 240s)) << s.dump();
  EXPECT_EQ(s["completedLength"], std::to_string(data.size()));
  EXPECT_EQ(s["infoHash"], testsupport::hexHashOf(t));
  EXPECT_EQ(testsupport::fileSha256(JoinPath(downloads(), "movie.bin")), testsupport::sha256(data));
  EXPECT_EQ(socketsBeyondLoopback(program.pid()), std::vector<std::string>{}) << "while it seeds";

  program.Kill(SIGTERM);
  EXPECT_EQ(program.Wait(120s), 0);
}

// A bad --bt-listen is bad usage, in either mode, before anything starts.
TEST_F(TorrentProcess, ABadListenAddressIsBadUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--headless", "--bt-listen=127.0.0.1"}, {"--bt-listen=:6881"},
        {"--headless", "--bt-listen=127.0.0.1:65536"}, {"--bt-listen=127.0.0.1:x"}}) {
    SCOPED_TRACE(args.back());
    std::vector<std::string> argv = {BuiltProgram("src/corvel")};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess program(argv);
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.Wait(60s), 2);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/home/.config/Brisko/queue.json"));
}

}  // namespace
}  // namespace corvel
