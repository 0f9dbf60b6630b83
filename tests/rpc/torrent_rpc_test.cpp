// Torrents through the remote control with the real engine: a tracker and a seeder on loopback
// (DHT, local discovery, UPnP and NAT-PMP off), a torrent added with aria2.addTorrent and read back
// while it runs, its files chosen again while it runs, its peers, and the notifications at its end.
#include <glib.h>

#include "app/fixture.h"
#include "base/files.h"
#include "rpc/dispatcher.h"
#include "support/eventually.h"
#include "torrent/fixture.h"

namespace corvel::rpc {
namespace {

using testsupport::Eventually;
using namespace std::chrono_literals;

class RpcTorrent : public app::testing::AppTest {
 protected:
  void SetUp() override {
    torrent::ListenOnly("127.0.0.1:0");
    queue::Options qo;  // the real engines
    qo.timing.wake = 20ms;
    qo.timing.publish = 20ms;
    auto m = queue::Manager::New(state.path(), qo);
    ASSERT_TRUE(m.ok()) << m.error().message();
    mgr = *m;
    options.desktop = app::testing::FakeDesktop(log, nullptr);
    options.defaultDir = downloads.path();
    options.checkUpdate = [](const Context&) -> corvel::Result<update::Status> { return Error::New("offline"); };
    app = app::App::NewApp(mgr, state.path(), options);
    settings::Settings s = app->settings();
    s.Dht = false;
    s.DownloadDir = downloads.path();
    ASSERT_FALSE(app->SaveSettings(s).err);
    DispatcherOptions o;
    o.stateDir = state.path();
    rpc = Dispatcher::New(app, mgr, o);
    rpc->Subscribe([this](const Json& n) {
      std::lock_guard lk(notesMu);
      notes.push_back(n["method"].get<std::string>() + " " + n["params"][0]["gid"].get<std::string>());
    });
    scheduler = std::thread([this] { mgr->Run(run); });
  }
  void TearDown() override {
    run.Cancel();
    if (scheduler.joinable()) scheduler.join();
    rpc.reset();
    torrent::Shutdown();
    torrent::ListenOnly("");
    AppTest::TearDown();
  }
  Json Result(const std::string& method, Json params) {
    Json a = rpc->Handle(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}});
    EXPECT_TRUE(a.contains("result")) << method << ": " << a.dump();
    return a.value("result", Json());
  }
  std::vector<std::string> Notes() {
    std::lock_guard lk(notesMu);
    return notes;
  }

  std::shared_ptr<Dispatcher> rpc;
  Context run = Context::Background().WithCancel();
  std::thread scheduler;
  std::mutex notesMu;
  std::vector<std::string> notes;
};

std::string base64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

TEST_F(RpcTorrent, ARunningTorrentShowsItsPeersTakesANewChoiceOfFilesAndCompletes) {
  TempDir seedDir;
  testsupport::Tracker tracker;
  const std::string big = RandomBytes(640 * 1024, 7), small = RandomBytes(96 * 1024, 8);
  testsupport::writeFile(JoinPath(seedDir.path(), "pack/big.bin"), big);
  testsupport::writeFile(JoinPath(seedDir.path(), "pack/small.bin"), small);
  const std::string t = testsupport::makeTorrent(JoinPath(seedDir.path(), "pack"), tracker.URL());
  testsupport::Seeder seeder(128 * 1024);  // slow enough to be seen running
  seeder.Seed(t, seedDir.path(), tracker);

  const std::string gid = Result("aria2.addTorrent", {base64(t)});
  // The seeder, once its pieces are known.
  Json peer;
  ASSERT_TRUE(Eventually([&] {
    Json peers = Result("aria2.getPeers", {gid});
    if (!peers.empty()) peer = peers[0];
    return !peers.empty() && peer["seeder"] == "true";
  }, 60s)) << "no seeder was connected: " << peer.dump();
  EXPECT_EQ(peer["ip"], "127.0.0.1");
  EXPECT_EQ(peer["port"], std::to_string(seeder.Session().listen_port()));
  for (const char* k : {"amChoking", "peerChoking", "downloadSpeed", "uploadSpeed", "bitfield", "peerId"})
    EXPECT_TRUE(peer[k].is_string()) << k << ": " << peer.dump();
  EXPECT_FALSE(peer["peerId"].get<std::string>().empty());

  Json s = Result("aria2.tellStatus", {gid});
  EXPECT_EQ(s["status"], "active");
  EXPECT_EQ(s["infoHash"], testsupport::hexHashOf(t));
  EXPECT_EQ(s["bittorrent"]["info"]["name"], "pack");
  EXPECT_EQ(s["bittorrent"]["mode"], "multi");
  EXPECT_EQ(s["bittorrent"]["announceList"], Json::array({Json::array({tracker.URL()})}));
  EXPECT_EQ(s["seeder"], "false");
  EXPECT_EQ(s["numPieces"], std::to_string((big.size() + small.size() + (16 << 10) - 1) / (16 << 10)));
  EXPECT_EQ(s["bitfield"].get<std::string>().size(), (std::stoul(s["numPieces"].get<std::string>()) + 7) / 8 * 2);
  EXPECT_NE(s["connections"], "0");

  // Only big.bin from now on.
  ASSERT_EQ(s["files"].size(), 2u);
  const int bigAt = s["files"][0]["path"] == downloads.path() + "/pack/big.bin" ? 0 : 1;
  ASSERT_EQ(s["files"][bigAt]["path"], downloads.path() + "/pack/big.bin");
  EXPECT_EQ(Result("aria2.changeOption", {gid, {{"select-file", std::to_string(bigAt + 1)}}}), "OK");
  EXPECT_TRUE(Eventually([&] {
    Json f = Result("aria2.tellStatus", {gid, {"files", "totalLength", "status"}});
    return f["files"][1 - bigAt]["selected"] == "false" && f["totalLength"] == std::to_string(big.size());
  }, 30s)) << Result("aria2.tellStatus", {gid}).dump();

  ASSERT_TRUE(Eventually([&] {
    auto n = Notes();
    return std::find(n.begin(), n.end(), "aria2.onDownloadComplete " + gid) != n.end();
  }, 120s)) << Result("aria2.tellStatus", {gid}).dump();
  auto n = Notes();
  const auto bt = std::find(n.begin(), n.end(), "aria2.onBtDownloadComplete " + gid);
  EXPECT_LT(bt - n.begin(), std::find(n.begin(), n.end(), "aria2.onDownloadComplete " + gid) - n.begin())
      << "onBtDownloadComplete comes first";
  s = Result("aria2.tellStatus", {gid});
  EXPECT_EQ(s["status"], "complete");
  EXPECT_EQ(s["completedLength"], std::to_string(big.size()));
  EXPECT_EQ(s["seeder"], "true");  // seeding goes on beside the queue
  EXPECT_EQ(s["files"][bigAt]["completedLength"], std::to_string(big.size()));
  EXPECT_EQ(testsupport::fileSha256(downloads.path() + "/pack/big.bin"), testsupport::sha256(big));

  // Its result removed, the torrent leaves the session, and nothing is left listening.
  EXPECT_EQ(Result("aria2.removeDownloadResult", {gid}), "OK");
  EXPECT_TRUE(Eventually([] { return !torrent::SessionRunning(); }, 30s));
}

}  // namespace
}  // namespace corvel::rpc
