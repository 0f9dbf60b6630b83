// Torrent jobs in the queue: the record's torrent fields; a magnet link added to a queue with the
// default engine downloading to "done"; seeding again when the queue starts again; what a
// removed torrent leaves; a paused torrent's size as its files are chosen.
#include <gtest/gtest.h>

#include <filesystem>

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

namespace fs = std::filesystem;

// A queue with the default engine over a folder torrent "Album" that a seeder on loopback has.
class QueueTorrentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    torrent::ListenOnly("127.0.0.1:0");
    torrent::setCheckpointPeriodForTest(200ms);
    configure(100);
    files = {{"Album/a.bin", RandomBytes(300 * 1024, 1)}, {"Album/sub/b.bin", RandomBytes(900 * 1024, 2)}};
    for (const auto& [rel, data] : files) testsupport::writeFile(JoinPath(seedDir.path(), rel), data);
    torrentFile = testsupport::makeTorrent(JoinPath(seedDir.path(), "Album"), tracker.URL());
    // Where the remote control keeps a torrent sent to it.
    stored = JoinPath(stateDir.path(), "torrents/" + testsupport::hexHashOf(torrentFile) + ".torrent");
    testsupport::writeFile(stored, torrentFile);
    start();
  }
  void TearDown() override {
    stop();
    torrent::Shutdown();
  }
  void configure(int64_t ratioPercent) {
    settings::Settings s;
    s.Dht = false;
    s.SeedRatioPercent = ratioPercent;
    s.SeedMinutes = 0;
    torrent::Configure(stateDir.path(), s);
  }
  void start() {
    auto made = queue::Manager::New(stateDir.path());
    ASSERT_TRUE(made.ok()) << made.error().message();
    m = *made;
    root = Context::Background().WithCancel();
    loop = std::thread([this] { m->Run(root); });
  }
  // The program quits: the queue stops, then the torrent session.
  void stop() {
    if (!loop.joinable()) return;
    root.Cancel();
    loop.join();
  }
  std::string add(bool paused = false) {
    queue::AddOptions o;
    o.Dir = downloads.path();
    o.Paused = paused;
    auto id = m->AddWith(stored, {}, o);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : "";
  }
  bool statusIs(const std::string& id, std::string_view status) {
    return Eventually([&] {
      auto j = m->Get(id);
      return j && j->Status == status;
    }, 120s);
  }
  bool seeding(const std::string& id) {
    auto t = torrent::StatusOf(id);
    return t && t->Seeding;
  }
  std::string album() const { return JoinPath(downloads.path(), "Album"); }

  TempDir stateDir, downloads, seedDir;
  testsupport::Tracker tracker;
  std::vector<std::pair<std::string, std::string>> files;
  std::string torrentFile, stored;
  std::shared_ptr<queue::Manager> m;
  Context root = Context::Background();
  std::thread loop;
};

// A finished torrent still seeding when the program quits seeds again when the queue starts
// again, until the ratio; then it owes nothing more.
TEST_F(QueueTorrentTest, SeedingGoesOnWhenTheQueueStartsAgain) {
  std::string id;
  {
    testsupport::Seeder seeder;
    seeder.Seed(torrentFile, seedDir.path(), tracker);
    id = add();
    ASSERT_TRUE(statusIs(id, "done"));
  }
  ASSERT_TRUE(seeding(id));
  stop();
  torrent::Shutdown();
  ASSERT_FALSE(torrent::SessionRunning());

  start();
  ASSERT_TRUE(Eventually([&] { return seeding(id); })) << "the queue's start did not seed the torrent again";
  TempDir leechDir;
  testsupport::Seeder leech;
  leech.Seed(torrentFile, leechDir.path(), tracker, {});
  EXPECT_TRUE(Eventually([] { return !torrent::SessionRunning(); }, 120s)) << "seeding went on past the ratio";
  for (const auto& [rel, data] : files)
    EXPECT_EQ(testsupport::fileSha256(JoinPath(leechDir.path(), rel)), testsupport::sha256(data)) << rel;
  // Ended for good: nothing is left for a later start to seed.
  EXPECT_FALSE(fs::exists(JoinPath(stateDir.path(), "torrents/" + id + ".seeding")));
}

// A seeding torrent taken off the list leaves the session with its resume data and the
// .torrent kept for it (once no other job uses it); Cancel deletes its files as well.
TEST_F(QueueTorrentTest, ARemovedTorrentLeavesNothingBehind) {
  testsupport::Seeder seeder;
  seeder.Seed(torrentFile, seedDir.path(), tracker);
  struct Case {
    const char* name;
    std::function<void(queue::Manager&, const std::string& id)> remove;
    bool filesStay;
  } cases[] = {
      {"Remove", [](queue::Manager& q, const std::string& id) { q.Remove(id); }, true},
      {"Cancel", [](queue::Manager& q, const std::string& id) { ASSERT_FALSE(q.Cancel(id)); }, false},
      {"ClearCompleted", [](queue::Manager& q, const std::string&) { q.ClearCompleted(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(album());
    testsupport::writeFile(stored, torrentFile);
    const std::string id = add();
    ASSERT_TRUE(statusIs(id, "done"));
    ASSERT_TRUE(seeding(id));
    // Another download of the same .torrent keeps it while it is listed.
    const std::string other = add(true);
    c.remove(*m, id);
    EXPECT_FALSE(m->Get(id).has_value());
    EXPECT_FALSE(torrent::StatusOf(id).has_value()) << "still in the session";
    EXPECT_TRUE(Eventually([] { return !torrent::SessionRunning(); }, 30s));
    EXPECT_FALSE(fs::exists(JoinPath(stateDir.path(), "torrents/" + id + ".resume")));
    EXPECT_FALSE(fs::exists(JoinPath(stateDir.path(), "torrents/" + id + ".seeding")));
    EXPECT_EQ(fs::exists(album()), c.filesStay);
    EXPECT_TRUE(fs::exists(stored)) << "another download still uses it";
    m->Remove(other);
    EXPECT_FALSE(fs::exists(stored));
  }
}

// A paused torrent's size follows its choice of files at once, not at its next run.
TEST_F(QueueTorrentTest, APausedTorrentsSizeFollowsItsFiles) {
  testsupport::Seeder seeder(64 * 1024);
  seeder.Seed(torrentFile, seedDir.path(), tracker);
  const std::string id = add();
  ASSERT_TRUE(Eventually([&] {
    auto j = m->Get(id);
    return j && j->Done > 0;
  }, 120s));
  ASSERT_FALSE(m->Pause(id));
  ASSERT_TRUE(statusIs(id, "paused"));
  const auto before = m->Get(id);
  ASSERT_EQ(before->Size, static_cast<int64_t>(files[0].second.size() + files[1].second.size()));
  lt::torrent_info ti(lt::span<char const>(torrentFile.data(), static_cast<long>(torrentFile.size())), lt::from_span);
  int big = -1;
  for (auto i : ti.files().file_range())
    if (ti.files().file_path(i) == "Album/sub/b.bin") big = static_cast<int>(i);
  ASSERT_FALSE(m->ChangeOptions(id, {.TorrentSkip = std::vector<int>{big}}));
  const auto after = m->Get(id);
  EXPECT_EQ(after->Size, static_cast<int64_t>(files[0].second.size()));
  EXPECT_LE(after->Done, after->Size);
}

}  // namespace
}  // namespace corvel
