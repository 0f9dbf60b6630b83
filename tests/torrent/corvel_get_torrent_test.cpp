// corvel-get with torrents: a .torrent and a magnet link from a seeder on loopback, a SIGKILL
// in the middle and the next run going on from the resume data, and seeding to a ratio.
#include <gtest/gtest.h>

#include <filesystem>

#include <libtorrent/read_resume_data.hpp>

#include "tools/child.h"
#include "torrent/fixture.h"

namespace corvel {
namespace {

using testsupport::Eventually;
using testsupport::fileSha256;
using testsupport::Seeder;
using testsupport::Tracker;
using tools::Child;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kCorvelGet = "/tools/corvel-get/corvel-get";

// Each test gets its own tracker and temporary folders. The tracker is a member, so it is already
// serving when SetUp writes its URL into the torrent.
class CorvelGetTorrent : public ::testing::Test {
 protected:
  void SetUp() override {
    // With makeTorrent's default 16 KiB pieces this gives 192 full pieces and a last one of 17
    // bytes, so a short final piece is covered too.
    data = RandomBytes(3 * 1024 * 1024 + 17, 9);
    testsupport::writeFile(JoinPath(seedDir.path(), "film.mkv"), data);
    torrentFile = testsupport::makeTorrent(JoinPath(seedDir.path(), "film.mkv"), tracker.URL());
    link = stateDir.Write("film.torrent", torrentFile);
  }
  // Puts the common options before the test's own. Port 0 lets the system pick a free one, and
  // both runs of a test share the download folder, which is where the second looks for resume
  // data.
  std::vector<std::string> args(std::vector<std::string> more) {
    std::vector<std::string> a = {"--bt-listen=127.0.0.1:0", "-d", downloads.path()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  std::string data, torrentFile, link;
  TempDir stateDir, downloads, seedDir, logs;
  Tracker tracker;
};

TEST_F(CorvelGetTorrent, KilledRunGoesOnFromResumeData) {
  // At 256 KiB/s the 3 MiB file needs about 12 seconds, which leaves time to see a checkpoint and
  // kill the run before it completes.
  Seeder seeder(256 * 1024);
  // Seed returns once the tracker lists the seeder, so the child's first announce can already find
  // it.
  seeder.Seed(torrentFile, seedDir.path(), tracker);
  const std::string resumeDir = JoinPath(downloads.path(), ".corvel-get/torrents");
  // Pieces the resume data vouches for (0 while there is none).
  auto piecesSaved = [&] {
    // With an error_code a missing folder gives an empty loop instead of an exception; the first
    // polls may come before the child has created it.
    std::error_code ec;
    int best = 0;
    for (const auto& e : fs::directory_iterator(resumeDir, ec)) {
      if (e.path().extension() != ".resume") continue;
      auto bytes = ReadFile(e.path().string());
      if (!bytes) continue;
      lt::error_code bad;
      auto p = lt::read_resume_data(lt::span<char const>(bytes->data(), static_cast<long>(bytes->size())), bad);
      // Data that does not parse counts as no pieces, so polling simply tries again.
      if (!bad) best = std::max(best, p.have_pieces.count());
    }
    return best;
  };
  {
    Child first(kCorvelGet, args({"--json", link}), logs.path());
    // A checkpoint with pieces in it, then SIGKILL: no chance to save anything more.
    ASSERT_TRUE(Eventually([&] { return piecesSaved() > 0; }, 120s)) << first.Stderr();
    first.Signal(SIGKILL);
    // Wait reports death by a signal as 128 plus its number, here 137; any other value means the
    // run ended before the kill.
    EXPECT_EQ(first.Wait(), 128 + SIGKILL);
  }
  EXPECT_GT(piecesSaved(), 0);
  // Zero means unlimited to libtorrent, so the second run is not held to the slow rate.
  seeder.SetUploadLimit(0);
  Child second(kCorvelGet, args({"--json", link}), logs.path());
  EXPECT_EQ(second.Wait(), 0) << second.Stderr();
  EXPECT_EQ(fileSha256(JoinPath(downloads.path(), "film.mkv")), testsupport::sha256(data));
  EXPECT_FALSE(fs::exists(JoinPath(downloads.path(), "film (1).mkv"))) << "the second run did not find the first one's file";
  EXPECT_FALSE(fs::exists(JoinPath(downloads.path(), ".corvel-get"))) << "resume data left after completion";
  EXPECT_NE(second.Stdout().find("\"event\":\"done\""), std::string::npos) << second.Stdout();
}

// A magnet link with --seed-ratio: done, then it uploads a full copy to a fresh peer and exits.
TEST_F(CorvelGetTorrent, MagnetLinkSeedsToTheRatioThenExits) {
  // Held by pointer so that the test can end this session midway.
  auto seeder = std::make_unique<Seeder>();
  seeder->Seed(torrentFile, seedDir.path(), tracker);
  const std::string magnet = "magnet:?xt=urn:btih:" + testsupport::hexHashOf(torrentFile) + "&tr=" + tracker.URL();
  Child get(kCorvelGet, args({"--seed-ratio=1", magnet}), logs.path());
  const std::string out = JoinPath(downloads.path(), "film.mkv");
  // The content is polled because the process stays up to seed after the download; its exit comes
  // only with the ratio.
  ASSERT_TRUE(Eventually([&] { return fileSha256(out) == testsupport::sha256(data); }, 120s)) << get.Stderr();
  seeder.reset();  // only corvel-get has the file now
  TempDir leechDir;
  Seeder leech;
  // Empty flags replace the default seed_mode, so this session starts without the data and has to
  // download it.
  leech.Seed(torrentFile, leechDir.path(), tracker, {});
  EXPECT_EQ(get.Wait(), 0) << get.Stderr();
  EXPECT_EQ(fileSha256(JoinPath(leechDir.path(), "film.mkv")), testsupport::sha256(data));
}

// No fixture or swarm is needed: the options are rejected with status 2. The magnet hashes are
// well-formed 40-digit ones, leaving the option as the only fault.
TEST(CorvelGetTorrentUsage, TorrentOptionsAreChecked) {
  TempDir logs;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {"negative ratio", {"--seed-ratio=-1", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"}, "--seed-ratio: want"},
      {"listen without port", {"--bt-listen=127.0.0.1", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"}, "--bt-listen: want"},
      {"-o with a torrent", {"-o", "x", "/tmp/a.torrent"}, "named by its own metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child get(kCorvelGet, c.args, logs.path());
    EXPECT_EQ(get.Wait(), 2);
    EXPECT_NE(get.Stderr().find(c.says), std::string::npos) << get.Stderr();
  }
  Child help(kCorvelGet, {"--help"}, logs.path());
  EXPECT_EQ(help.Wait(), 0);
  for (const char* word : {"magnet link", "--seed-ratio=RATIO", "--bt-listen="})
    EXPECT_NE(help.Stdout().find(word), std::string::npos) << word;
}

}  // namespace
}  // namespace corvel
