// Torrent jobs in the queue: the record's torrent fields, and a magnet link added to a queue
// with the default engine downloading to "done".
#include <gtest/gtest.h>

#include "base/files.h"
#include "queue/manager.h"
#include "torrent/fixture.h"

namespace corvel {
namespace {

using testsupport::Eventually;
using namespace std::chrono_literals;

TEST(TorrentRecord, TorrentFieldsRoundTripAndOldRecordsLoadUnchanged) {
  core::Job j;
  j.ID = "t1";
  j.URL = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  j.Kind = "torrent";
  j.InfoHash = "0123456789abcdef0123456789abcdef01234567";
  j.TorrentSkip = {2, 5};
  j.StatusText = "getting metadata";
  const Json out = core::ToJson(j);
  EXPECT_EQ(out["infoHash"], j.InfoHash);
  EXPECT_EQ(out["torrentSkip"], Json::array({2, 5}));
  EXPECT_EQ(out["statusText"], "getting metadata");
  auto back = core::JobFromJson(out);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, j);

  // A record written before torrents existed reads and writes back key for key, in order.
  const Json old = Json::parse(R"({"id":"a","url":"http://x/f","headers":null,"dir":"/d","filename":"f","size":5,)"
                               R"("done":5,"speed":0,"status":"done","addedAt":1,"conns":0,"resumable":true})");
  auto loaded = core::JobFromJson(old);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(core::ToJson(*loaded).dump(), old.dump());

  for (const char* bad : {R"({"torrentSkip":"1,2"})", R"({"torrentSkip":[-1]})", R"({"torrentSkip":[1.5]})",
                          R"({"infoHash":7})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(core::JobFromJson(Json::parse(bad)).ok());
  }
}

TEST(TorrentQueue, MagnetLinkAddedToTheQueueEndsDone) {
  TempDir stateDir, downloads, seedDir;
  testsupport::Tracker tracker;
  torrent::ListenOnly("127.0.0.1:0");
  settings::Settings s;
  s.Dht = false;
  s.SeedRatioPercent = 0;
  torrent::Configure(stateDir.path(), s);
  const std::string data = RandomBytes(700 * 1024, 4);
  testsupport::writeFile(JoinPath(seedDir.path(), "song.flac"), data);
  const std::string torrentFile = testsupport::makeTorrent(JoinPath(seedDir.path(), "song.flac"), tracker.URL());
  testsupport::Seeder seeder;
  seeder.Seed(torrentFile, seedDir.path(), tracker);

  auto m = queue::Manager::New(stateDir.path());
  ASSERT_TRUE(m.ok()) << m.error().message();
  Context root = Context::Background().WithCancel();
  std::thread loop([&] { (*m)->Run(root); });
  queue::AddOptions o;
  o.Dir = downloads.path();
  auto id = (*m)->AddWith("magnet:?xt=urn:btih:" + testsupport::hexHashOf(torrentFile) + "&tr=" + tracker.URL(), {}, o);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_TRUE(Eventually([&] {
    auto j = (*m)->Get(*id);
    return j && (j->Status == "done" || j->Status == "error");
  }, 120s));
  auto j = (*m)->Get(*id);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->Status, "done") << j->Error;
  EXPECT_EQ(j->Kind, "torrent");
  EXPECT_EQ(j->Filename, "song.flac");
  EXPECT_EQ(j->Size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(j->InfoHash, testsupport::hexHashOf(torrentFile));
  EXPECT_EQ(testsupport::fileSha256(JoinPath(downloads.path(), "song.flac")), testsupport::sha256(data));
  root.Cancel();
  loop.join();
  torrent::Shutdown();
}

}  // namespace
}  // namespace corvel
