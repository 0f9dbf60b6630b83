// The torrent engine against a swarm on loopback: a tracker and a seeder made here, torrents
// made with create_torrent or written by hand (hostile ones).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/files.h"
#include <libtorrent/hasher.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "core/limit.h"
#include "core/worker.h"
#include "support/loopback.h"
#include "torrent/fixture.h"

namespace corvel {
namespace {

using testsupport::EngineRun;
using testsupport::Eventually;
using testsupport::fileSha256;
using testsupport::Seeder;
using testsupport::Tracker;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

settings::Settings testSettings() {
  settings::Settings s;
  s.Dht = false;
  s.SeedRatioPercent = 0;
  return s;
}

class TorrentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    torrent::ListenOnly("127.0.0.1:0");
    torrent::setCheckpointPeriodForTest(200ms);
    torrent::Configure(stateDir.path(), testSettings());
  }
  void TearDown() override {
    torrent::Shutdown();
    EXPECT_FALSE(torrent::SessionRunning());
  }

  // A folder torrent "Album" of three files, seeded from seedDir.
  std::string makeAlbum(size_t scale = 1) {
    files = {
        {"Album/a.bin", RandomBytes(300 * 1024 * scale, 1)},
        {"Album/sub/b.bin", RandomBytes(1024 * 1024 * scale + 123, 2)},
        {"Album/c.txt", "liner notes\n"},
    };
    for (const auto& [rel, data] : files) testsupport::writeFile(JoinPath(seedDir.path(), rel), data);
    return testsupport::makeTorrent(JoinPath(seedDir.path(), "Album"), tracker.URL());
  }

  core::Job job(const std::string& url, const std::string& id = "job1") {
    core::Job j;
    j.ID = id;
    j.URL = url;
    j.Dir = downloads.path();
    j.Status = std::string(core::StatusDownloading);
    return j;
  }

  void expectFilesMatch(const std::string& under, const std::set<std::string>& skipped = {}) {
    for (const auto& [rel, data] : files) {
      const std::string path = JoinPath(under, rel);
      if (skipped.count(rel)) {
        struct stat sb {};
        EXPECT_FALSE(::stat(path.c_str(), &sb) == 0 && static_cast<size_t>(sb.st_size) == data.size() &&
                     fileSha256(path) == testsupport::sha256(data))
            << rel << " was skipped but downloaded";
        continue;
      }
      EXPECT_EQ(fileSha256(path), testsupport::sha256(data)) << rel;
    }
  }

  int64_t totalSize(const std::set<std::string>& skipped = {}) const {
    int64_t n = 0;
    for (const auto& [rel, data] : files)
      if (!skipped.count(rel)) n += static_cast<int64_t>(data.size());
    return n;
  }

  TempDir stateDir, downloads, seedDir;
  Tracker tracker;
  std::vector<std::pair<std::string, std::string>> files;
};

// A .torrent given as a path, a file:// link and an http link all download the folder.
TEST_F(TorrentTest, FolderTorrentFromEachKindOfLinkHasTheSeedersFiles) {
  const std::string torrentFile = makeAlbum();
  HttpServer web;
  web.AddFile("/album.torrent", torrentFile);
  const std::string onDisk = stateDir.Write("album.torrent", torrentFile);
  struct Case {
    const char* name;
    std::string link;
  } cases[] = {
      {"path", onDisk},
      {"file link", "file://" + onDisk},
      {"http link", web.URL("/album.torrent")},
  };
  Seeder seeder;
  seeder.Seed(torrentFile, seedDir.path(), tracker);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir into;
    core::Job j = job(c.link, std::string("job-") + c.name[0]);
    j.Dir = into.path();
    EngineRun run(j);
    ASSERT_FALSE(run.Wait()) << run.Wait().message();
    const core::Job& done = run.Job();
    EXPECT_EQ(done.Status, core::StatusDone);
    EXPECT_EQ(done.Kind, "torrent");
    EXPECT_EQ(done.Filename, "Album");
    EXPECT_EQ(done.Size, totalSize());
    EXPECT_EQ(done.Done, totalSize());
    EXPECT_EQ(done.InfoHash, testsupport::hexHashOf(torrentFile));
    EXPECT_GT(done.FinishedAt, 0);
    expectFilesMatch(into.path());
    // Seeding is off (ratio 0): the torrent leaves the session and the session ends.
    EXPECT_TRUE(Eventually([] { return !torrent::SessionRunning(); }, 30s));
  }
}

// A magnet link gets the metadata from the seeder first (the job says so), keeps it with the
// resume data and downloads the files.
TEST_F(TorrentTest, MagnetLinkGetsMetadataThenFiles) {
  const std::string torrentFile = makeAlbum();
  Seeder seeder;
  seeder.Seed(torrentFile, seedDir.path(), tracker);
  const std::string magnet = "magnet:?xt=urn:btih:" + testsupport::hexHashOf(torrentFile) +
                             "&dn=Album&tr=" + tracker.URL();
  EngineRun run(job(magnet));
  ASSERT_FALSE(run.Wait()) << run.Wait().message();
  bool sawMetadata = false;
  for (const auto& p : run.Reports())
    if (p.Fields && p.Fields->StatusText == "getting metadata") sawMetadata = true;
  EXPECT_TRUE(sawMetadata);
  EXPECT_EQ(run.Job().Status, core::StatusDone);
  EXPECT_EQ(run.Job().StatusText, "");
  EXPECT_EQ(run.Job().Size, totalSize());
  expectFilesMatch(downloads.path());
  EXPECT_FALSE(fs::exists(JoinPath(stateDir.path(), "torrents/job1.metadata")));
  // The resume data holds the metadata: a later run needs no peer to know the files.
  auto resume = ReadFile(JoinPath(stateDir.path(), "torrents/job1.resume"));
  ASSERT_TRUE(resume.ok());
  EXPECT_NE(resume->find("4:info"), std::string::npos);
}

// Skipped files are not downloaded and do not count in the job's size.
TEST_F(TorrentTest, SkippedFilesAreLeftOut) {
  const std::string torrentFile = makeAlbum();
  Seeder seeder;
  seeder.Seed(torrentFile, seedDir.path(), tracker);
  // libtorrent orders a folder's files by path: a.bin, c.txt, sub/b.bin.
  lt::torrent_info ti(lt::span<char const>(torrentFile.data(), static_cast<long>(torrentFile.size())), lt::from_span);
  int bigIndex = -1;
  for (auto i : ti.files().file_range())
    if (ti.files().file_path(i) == "Album/sub/b.bin") bigIndex = static_cast<int>(i);
  ASSERT_GE(bigIndex, 0);
  core::Job j = job(stateDir.Write("a.torrent", torrentFile));
  j.TorrentSkip = {bigIndex};
  EngineRun run(j);
  ASSERT_FALSE(run.Wait()) << run.Wait().message();
  EXPECT_EQ(run.Job().Size, totalSize({"Album/sub/b.bin"}));
  expectFilesMatch(downloads.path(), {"Album/sub/b.bin"});
}

// Files skipped while the torrent runs are left out from then on, and the size follows.
TEST_F(TorrentTest, FilesSkippedWhileRunningAreLeftOut) {
  const std::string torrentFile = makeAlbum(2);
  Seeder seeder(128 * 1024);
  seeder.Seed(torrentFile, seedDir.path(), tracker);
  lt::torrent_info ti(lt::span<char const>(torrentFile.data(), static_cast<long>(torrentFile.size())), lt::from_span);
  int bigIndex = -1;
  for (auto i : ti.files().file_range())
    if (ti.files().file_path(i) == "Album/sub/b.bin") bigIndex = static_cast<int>(i);
  EngineRun run(job(stateDir.Write("a.torrent", torrentFile)));
  ASSERT_TRUE(Eventually([] { return torrent::StatusOf("job1").has_value(); }));
  // The seeder, as the remote control's getPeers shows it.
  torrent::PeerInfo peer;
  ASSERT_TRUE(Eventually([&] {
    auto peers = torrent::PeersOf("job1");
    if (peers.empty() || !peers.front().Seed) return false;  // a seed once its pieces are known
    peer = peers.front();
    return true;
  }));
  EXPECT_EQ(peer.IP, "127.0.0.1");
  EXPECT_GT(peer.Port, 0);
  EXPECT_EQ(peer.PeerID.size(), 40u);
  EXPECT_EQ(peer.Bitfield.size(), static_cast<size_t>((ti.num_pieces() + 7) / 8 * 2));
  auto status = torrent::StatusOf("job1");
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->MultiFile);
  EXPECT_FALSE(status->Seeding);
  EXPECT_EQ(status->Files.size(), 3u);
  EXPECT_TRUE(torrent::SetSkippedFiles("job1", {99}));  // no such file
  ASSERT_FALSE(torrent::SetSkippedFiles("job1", {bigIndex}));
  ASSERT_FALSE(run.Wait()) << run.Wait().message();
  EXPECT_EQ(run.Job().TorrentSkip, std::vector<int>{bigIndex});
  EXPECT_EQ(run.Job().Size, totalSize({"Album/sub/b.bin"}));
  expectFilesMatch(downloads.path(), {"Album/sub/b.bin"});
}

// The job's own limit and the total limit both hold for a torrent, peers on loopback included.
TEST_F(TorrentTest, SpeedLimitsHold) {
  const std::string torrentFile = makeAlbum();
  Seeder seeder;
  seeder.Seed(torrentFile, seedDir.path(), tracker);
  const std::string link = stateDir.Write("a.torrent", torrentFile);
  constexpr int64_t limit = 256 * 1024;
  struct Case {
    const char* name;
    int64_t own, total;
  } cases[] = {{"the job's own", limit, 0}, {"the total", 0, limit}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir into;
    core::Job j = job(link, std::string("limit-") + c.name[4]);
    j.Dir = into.path();
    j.SpeedLimit = c.own;
    core::SetRateLimit(c.total);
    const auto start = Clock::now();
    EngineRun run(j);
    ASSERT_FALSE(run.Wait()) << run.Wait().message();
    core::SetRateLimit(0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Allowing for a first burst: at the limit the album takes about 5.3 s.
    EXPECT_GT(seconds, 0.6 * static_cast<double>(totalSize()) / limit);
    expectFilesMatch(into.path());
  }
}

// Pausing saves resume data and takes the torrent out of the session; a crash (the resume data
// older than the files) and a restart go on from the resume data without checking the files.
TEST_F(TorrentTest, PauseAndCrashResumeWithoutFullCheck) {
  const std::string torrentFile = makeAlbum(2);
  Seeder seeder(256 * 1024);
  seeder.Seed(torrentFile, seedDir.path(), tracker);
  const std::string link = stateDir.Write("a.torrent", torrentFile);
  const std::string resumePath = JoinPath(stateDir.path(), "torrents/job1.resume");
  const std::string crashCopy = JoinPath(stateDir.path(), "crash.resume");
  {
    EngineRun run(job(link));
    ASSERT_TRUE(Eventually([&] { return run.LastDone() > totalSize() / 5 || run.Ended(); }, 120s));
    ASSERT_FALSE(run.Ended()) << run.Wait().message();
    // A checkpoint from while it ran is what a SIGKILL now would leave.
    ASSERT_TRUE(Eventually([&] {
      auto r = ReadFile(resumePath);
      if (!r) return false;
      lt::error_code bad;
      auto p = lt::read_resume_data(lt::span<char const>(r->data(), static_cast<long>(r->size())), bad);
      return !bad && p.have_pieces.count() > 0;
    }));
    fs::copy_file(resumePath, crashCopy);
    ASSERT_TRUE(Eventually([&] { return run.LastDone() > totalSize() / 3 || run.Ended(); }, 120s));
    run.Cancel();
    EXPECT_TRUE(run.Wait().Is(ErrCanceled));
    EXPECT_EQ(run.Job().Status, core::StatusDownloading);  // the queue decides "paused"
  }
  EXPECT_TRUE(Eventually([] { return !torrent::SessionRunning(); }, 30s)) << "a paused torrent keeps the session";
  {
    // What the drawer shows of the paused job: its files from the resume data.
    core::Job paused = job(link);
    paused.Filename = "Album";
    auto saved = torrent::SavedInfo(paused);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->InfoHash, testsupport::hexHashOf(torrentFile));
    std::set<std::string> paths;
    for (const auto& f : saved->Files) paths.insert(f.Path);
    EXPECT_EQ(paths, (std::set<std::string>{"Album/a.bin", "Album/c.txt", "Album/sub/b.bin"}));
  }

  // Paused: the next run starts where the pause left it.
  seeder.SetUploadLimit(256 * 1024);
  {
    core::Job again = job(link);
    again.Filename = "Album";
    EngineRun run(again);
    ASSERT_TRUE(Eventually([&] { return !run.Reports().empty() || run.Ended(); }));
    EXPECT_GT(run.Reports().front().Done, totalSize() / 4);
    run.Cancel();
    run.Wait();
  }
  // Crashed: the older resume data comes back; the pieces written after it are fetched again.
  fs::copy_file(crashCopy, resumePath, fs::copy_options::overwrite_existing);
  seeder.SetUploadLimit(0);
  core::Job again = job(link);
  again.Filename = "Album";
  again.InfoHash = testsupport::hexHashOf(torrentFile);
  const int checksBefore = torrent::fileChecksForTest();
  EngineRun run(again);
  ASSERT_FALSE(run.Wait()) << run.Wait().message();
  expectFilesMatch(downloads.path());
  EXPECT_EQ(torrent::fileChecksForTest(), checksBefore) << "the files were checked in full instead of trusting the resume data";
}

// What the add dialog shows before a torrent is added: its files from a .torrent, the hash and
// name of a magnet link; links that are neither are refused.
TEST_F(TorrentTest, InspectShowsWhatATorrentHolds) {
  const std::string torrentFile = makeAlbum();
  auto info = torrent::Inspect(Context::Background(), stateDir.Write("a.torrent", torrentFile));
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_TRUE(info->HasMetadata);
  EXPECT_TRUE(info->MultiFile);
  EXPECT_EQ(info->Name, "Album");
  EXPECT_EQ(info->Size, totalSize());
  EXPECT_EQ(info->Trackers, std::vector<std::string>{tracker.URL()});
  std::map<std::string, int64_t> sizes;
  for (const auto& f : info->Files) sizes[f.Path] = f.Size;
  EXPECT_EQ(sizes, (std::map<std::string, int64_t>{{"Album/a.bin", 300 * 1024},
                                                   {"Album/c.txt", 12},
                                                   {"Album/sub/b.bin", 1024 * 1024 + 123}}));

  const std::string hash = testsupport::hexHashOf(torrentFile);
  auto magnet = torrent::Inspect(Context::Background(), "magnet:?xt=urn:btih:" + hash + "&dn=Album&tr=" + tracker.URL());
  ASSERT_TRUE(magnet.ok()) << magnet.error().message();
  EXPECT_FALSE(magnet->HasMetadata);
  EXPECT_EQ(magnet->InfoHash, hash);
  EXPECT_EQ(magnet->Name, "Album");
  EXPECT_EQ(magnet->Trackers, std::vector<std::string>{tracker.URL()});

  for (const char* bad : {"magnet:?xt=urn:btih:nothex", "http://127.0.0.1:1/a.zip", "/no/such/file.torrent"}) {
    SCOPED_TRACE(bad);
    auto r = torrent::Inspect(Context::Background(), bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(IsPermanent(r.error())) << r.error().message();
  }
  EXPECT_FALSE(torrent::SessionRunning()) << "looking at a torrent started the session";
}

// A link that now gives another torrent than the job began with is not taken for it.
TEST_F(TorrentTest, AnotherTorrentAtTheLinkIsRefused) {
  core::Job j = job(stateDir.Write("a.torrent", makeAlbum()));
  j.InfoHash = std::string(40, 'a');
  j.Filename = "Album";
  EngineRun run(j);
  Error e = run.Wait();
  ASSERT_TRUE(e);
  EXPECT_TRUE(IsPermanent(e));
  EXPECT_NE(e.message().find("another torrent"), std::string::npos) << e.message();
  EXPECT_TRUE(fs::is_empty(downloads.path()));
}

// Hand-made torrents: a file list of our choosing, the pieces' hashes left as zeros.
std::string handMade(const std::string& name, const std::vector<std::pair<std::vector<std::string>, int64_t>>& list,
                     int64_t pieceLength = 16 << 10, const std::string& extraAttr = "") {
  lt::entry info(lt::entry::dictionary_t);
  info["name"] = name;
  info["piece length"] = pieceLength;
  int64_t total = 0;
  if (list.size() == 1 && list[0].first.empty()) {
    info["length"] = list[0].second;
    total = list[0].second;
  } else {
    lt::entry::list_type files;
    for (const auto& [path, size] : list) {
      lt::entry f(lt::entry::dictionary_t);
      lt::entry::list_type parts;
      for (const auto& p : path) parts.emplace_back(p);
      f["path"] = parts;
      f["length"] = size;
      if (!extraAttr.empty() && size == 0) {
        f["attr"] = extraAttr;
        f["symlink path"] = lt::entry::list_type{lt::entry(name), lt::entry(list[0].first[0])};
      }
      files.push_back(f);
      total += size;
    }
    info["files"] = files;
  }
  const int64_t pieces = (total + pieceLength - 1) / pieceLength;
  info["pieces"] = std::string(static_cast<size_t>(pieces) * 20, '\0');
  lt::entry t(lt::entry::dictionary_t);
  t["info"] = info;
  return testsupport::bencoded(t);
}

// Torrents that cannot be downloaded safely are refused before anything is written, with a
// permanent error that says why.
TEST_F(TorrentTest, HostileTorrentsAreRefused) {
  std::vector<std::pair<std::vector<std::string>, int64_t>> many;
  for (int i = 0; i <= torrent::maxFiles; i++) many.push_back({{Sprintf("f%d", i)}, 1});
  struct Case {
    const char* name;
    std::string torrent;
    const char* says;
  } cases[] = {
      {"more files than allowed", handMade("many", many), "more than the 10000"},
      {"1 PiB announced", handMade("huge", {{{}, int64_t(1) << 50}}, int64_t(1) << 34), "cannot be read"},
      {"8 TiB, more than the disk has", handMade("big", {{{}, int64_t(1) << 43}}, int64_t(1) << 28), "free"},
      {"symbolic link", handMade("links", {{{"ok.txt"}, 10}, {{"link"}, 0}}, 16 << 10, "l"), "symbolic link"},
      {"not bencoded", "this is not a torrent", "cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir into;
    core::Job j = job(stateDir.Write("hostile.torrent", c.torrent));
    j.Dir = into.path();
    EngineRun run(j);
    if (!Eventually([&] { return run.Ended(); }, 30s)) ADD_FAILURE() << "taken on instead of refused";
    run.Cancel();
    Error e = run.Wait();
    ASSERT_TRUE(e);
    EXPECT_TRUE(IsPermanent(e)) << e.message();
    EXPECT_NE(e.message().find(c.says), std::string::npos) << e.message();
    EXPECT_TRUE(fs::is_empty(into.path())) << "something was written";
  }
  EXPECT_FALSE(torrent::SessionRunning());
}

// A torrent whose names climb out, start at the root or hold control characters downloads with
// its pieces intact, and every file lands inside the job's folder.
TEST_F(TorrentTest, HostileNamesDownloadInsideTheFolder) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> content = {
      {{"..", "..", "evil.txt"}, RandomBytes(20000, 5)},
      {{"/etc", "passwd"}, RandomBytes(9000, 6)},
      {{"bell\x07\x1b[2J.txt"}, RandomBytes(30000, 7)},
  };
  constexpr int64_t pieceLength = 16 << 10;
  std::string all;
  lt::entry::list_type list;
  for (const auto& [path, data] : content) {
    lt::entry f(lt::entry::dictionary_t);
    lt::entry::list_type parts;
    for (const auto& p : path) parts.emplace_back(p);
    f["path"] = parts;
    f["length"] = static_cast<int64_t>(data.size());
    list.push_back(f);
    all += data;
  }
  std::string pieces;
  for (size_t at = 0; at < all.size(); at += pieceLength) {
    pieces += lt::hasher(all.data() + at, static_cast<int>(std::min<size_t>(pieceLength, all.size() - at)))
                  .final()
                  .to_string();
  }
  lt::entry info(lt::entry::dictionary_t);
  info["name"] = "../../T";
  info["piece length"] = pieceLength;
  info["pieces"] = pieces;
  info["files"] = list;
  lt::entry t(lt::entry::dictionary_t);
  t["announce"] = tracker.URL();
  t["info"] = info;
  const std::string torrentFile = testsupport::bencoded(t);
  // The seeder keeps the files where its libtorrent puts them.
  lt::torrent_info ti(lt::span<char const>(torrentFile.data(), static_cast<long>(torrentFile.size())), lt::from_span);
  for (auto i : ti.files().file_range())
    testsupport::writeFile(JoinPath(seedDir.path(), ti.files().file_path(i)), content[static_cast<size_t>(static_cast<int>(i))].second);
  Seeder seeder;
  seeder.Seed(torrentFile, seedDir.path(), tracker);

  TempDir sandbox;
  const std::string into = JoinPath(sandbox.path(), "a/b/into");
  fs::create_directories(into);
  core::Job j = job(stateDir.Write("h.torrent", torrentFile));
  j.Dir = into;
  EngineRun run(j);
  ASSERT_FALSE(run.Wait()) << run.Wait().message();
  std::set<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(sandbox.path()))
    if (e.is_regular_file()) found.insert(fs::relative(e.path(), sandbox.path()).string());
  ASSERT_EQ(found.size(), content.size());
  std::set<std::string> hashes;
  for (const auto& f : found) {
    EXPECT_TRUE(f.starts_with("a/b/into/" + run.Job().Filename + "/")) << f;
    for (unsigned char c : f) EXPECT_GE(c, 0x20) << f;
    hashes.insert(fileSha256(JoinPath(sandbox.path(), f)));
  }
  for (const auto& [path, data] : content) EXPECT_TRUE(hashes.count(testsupport::sha256(data))) << path.back();
}

// Every path from a torrent lands inside the job's folder under the naming rules.
TEST(TorrentPaths, PlannedPathsStayInsideTheFolder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::vector<std::string>, int64_t>> files;
    std::string top;
    std::vector<std::string> want;
  } cases[] = {
      {"control characters", {{{"a\x01" "b\x1f.txt"}, 1}, {{"d\tir", "c"}, 1}}, "", {"T/a_b_.txt", "T/d_ir/c"}},
      {"dot dot and absolute parts",
       {{{"..", "..", "evil.txt"}, 1}, {{"/etc", "passwd"}, 1}},
       "",
       {"T/evil.txt", "T/etc/passwd"}},
      {"names that clash once safe", {{{"x?"}, 1}, {{"x*"}, 1}}, "", {"T/x_", "T/x_ (1)"}},
      {"long names cut", {{{std::string(300, 'n') + ".mkv"}, 1}, {{"b"}, 1}}, "", {"T/" + std::string(196, 'n') + ".mkv", "T/b"}},
      {"long names that clash once cut",
       {{{std::string(300, 'n') + "1.mkv"}, 1}, {{std::string(300, 'n') + "2.mkv"}, 1}},
       "",
       {"T/" + std::string(196, 'n') + ".mkv", "T/" + std::string(192, 'n') + " (1).mkv"}},
      {"the job's own name wins", {{{"a"}, 1}, {{"b"}, 1}}, "Album (1)", {"Album (1)/a", "Album (1)/b"}},
      {"reserved device name", {{{"CON"}, 1}, {{"b"}, 1}}, "", {"T/_CON", "T/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = handMade("T", c.files);
    auto ti = torrent::parseTorrentFile(bytes);
    ASSERT_TRUE(ti.ok()) << ti.error().message();
    auto plan = torrent::planFiles((*ti)->files(), c.top);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    std::vector<std::string> got;
    for (const auto& p : plan->paths) {
      if (p.empty()) continue;
      EXPECT_EQ(p.find(".."), std::string::npos) << p;
      EXPECT_NE(p.front(), '/') << p;
      got.push_back(p);
    }
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

// After completion the job is done and the torrent seeds until the ratio; stopping seeding
// by hand ends it too. With no torrent left the session stops listening.
TEST_F(TorrentTest, SeedingStopsAtTheRatioOrWhenStopped) {
  settings::Settings s = testSettings();
  s.SeedRatioPercent = 100;
  s.SeedMinutes = 0;
  torrent::Configure(stateDir.path(), s);
  const std::string torrentFile = makeAlbum();
  const std::string link = stateDir.Write("a.torrent", torrentFile);
  {
    Seeder seeder;
    seeder.Seed(torrentFile, seedDir.path(), tracker);
    EngineRun run(job(link));
    ASSERT_FALSE(run.Wait()) << run.Wait().message();
    EXPECT_EQ(run.Job().Status, core::StatusDone);
  }  // the first seeder leaves: the engine is the only source now
  auto status = torrent::StatusOf("job1");
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Seeding);
  EXPECT_EQ(status->Uploaded, 0);
  EXPECT_TRUE(torrent::SetSkippedFiles("job1", {})) << "a finished job would download again behind the queue";

  // A fresh peer takes a full copy from us: ratio 1.0 reached, the torrent leaves the session.
  TempDir leechDir;
  Seeder leech;
  leech.Seed(torrentFile, leechDir.path(), tracker, {});
  EXPECT_TRUE(Eventually([] { return !torrent::SessionRunning(); }, 120s)) << "seeding went on past the ratio";
  expectFilesMatch(leechDir.path());

  // Seeding again, stopped by hand.
  core::Job again = job(link, "job2");
  again.Dir = downloads.path();
  again.Filename = "Album";
  EngineRun run(again);
  ASSERT_FALSE(run.Wait()) << run.Wait().message();
  ASSERT_TRUE(torrent::StatusOf("job2").has_value());
  EXPECT_FALSE(torrent::StopSeeding("job2"));
  EXPECT_TRUE(Eventually([] { return !torrent::SessionRunning(); }, 30s));
  EXPECT_TRUE(torrent::StopSeeding("job2"));  // not seeding any more
}

lt::add_torrent_params resumeOf(const std::string& path) {
  auto r = ReadFile(path);
  if (!r) return {};
  lt::error_code bad;
  return lt::read_resume_data(lt::span<char const>(r->data(), static_cast<long>(r->size())), bad);
}

// A finished job as the queue keeps it after its run: what SeedAgain is handed at the next start.
core::Job finished(const core::Job& run) {
  core::Job j = run;
  j.Status = std::string(core::StatusDone);
  return j;
}

// Seeding that a quit cut short goes on at the next start without checking the files, and the
// ratio counts what every run uploaded; seeding that ended stays ended.
TEST_F(TorrentTest, SeedingGoesOnAfterARestartUntilTheRatioOverEveryRun) {
  settings::Settings s = testSettings();
  s.SeedRatioPercent = 200;
  s.SeedMinutes = 0;
  torrent::Configure(stateDir.path(), s);
  const std::string torrentFile = makeAlbum();
  const std::string mark = JoinPath(stateDir.path(), "torrents/job1.seeding");
  const std::string resumePath = JoinPath(stateDir.path(), "torrents/job1.resume");
  core::Job done;
  {
    Seeder seeder;
    seeder.Seed(torrentFile, seedDir.path(), tracker);
    EngineRun run(job(stateDir.Write("a.torrent", torrentFile)));
    ASSERT_FALSE(run.Wait()) << run.Wait().message();
    done = finished(run.Job());
  }
  EXPECT_TRUE(fs::exists(mark));
  // A first peer takes a full copy: ratio 1.0 of 2.0. The checkpoints while seeding keep it, as a
  // crash now would find it.
  TempDir leech1;
  {
    Seeder leech;
    leech.Seed(torrentFile, leech1.path(), tracker, {});
    ASSERT_TRUE(Eventually([&] { return resumeOf(resumePath).total_uploaded >= totalSize(); }, 120s));
    expectFilesMatch(leech1.path());
  }
  torrent::Shutdown();  // the program quits while seeding
  ASSERT_FALSE(torrent::SessionRunning());
  EXPECT_TRUE(fs::exists(mark));

  const int checksBefore = torrent::fileChecksForTest();
  ASSERT_FALSE(torrent::SeedAgain(done));
  auto status = torrent::StatusOf("job1");
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Seeding);
  EXPECT_GE(status->Uploaded, totalSize()) << "the upload of the first run was not counted";
  // A second peer: ratio 2.0 over both runs ends the seeding.
  TempDir leech2;
  Seeder leech;
  leech.Seed(torrentFile, leech2.path(), tracker, {});
  EXPECT_TRUE(Eventually([] { return !torrent::SessionRunning(); }, 120s)) << "seeding went on past the ratio";
  expectFilesMatch(leech2.path());
  EXPECT_EQ(torrent::fileChecksForTest(), checksBefore) << "seeding again checked the files";
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_GE(resumeOf(resumePath).total_uploaded, 2 * totalSize()) << "the last figures were not kept";
  // Ended: the next start seeds nothing.
  ASSERT_FALSE(torrent::SeedAgain(done));
  EXPECT_FALSE(torrent::SessionRunning());
}

// The seed time counts the time seeded in earlier runs; a torrent stopped by hand, or one whose
// files are gone, does not seed again at the next start.
TEST_F(TorrentTest, SeedingEndsForGoodWhenTimeIsUpStoppedOrFilesAreGone) {
  settings::Settings s = testSettings();
  s.SeedRatioPercent = 100;
  s.SeedMinutes = 60;
  torrent::Configure(stateDir.path(), s);
  const std::string torrentFile = makeAlbum();
  const std::string link = stateDir.Write("a.torrent", torrentFile);
  const std::string resumePath = JoinPath(stateDir.path(), "torrents/job1.resume");
  const std::string mark = JoinPath(stateDir.path(), "torrents/job1.seeding");
  core::Job done;
  {
    Seeder seeder;
    seeder.Seed(torrentFile, seedDir.path(), tracker);
    EngineRun run(job(link));
    ASSERT_FALSE(run.Wait()) << run.Wait().message();
    done = finished(run.Job());
  }
  torrent::Shutdown();
  const std::string seeded = *ReadFile(resumePath);

  struct Case {
    const char* name;
    std::function<void()> before;
  } cases[] = {
      {"an hour seeded in earlier runs",
       [&] {
         lt::add_torrent_params p = resumeOf(resumePath);
         p.finished_time = 3600;
         std::vector<char> buf = lt::write_resume_data_buf(p);
         ASSERT_FALSE(WriteFileAtomic(resumePath, std::string_view(buf.data(), buf.size())));
       }},
      {"stopped by hand",
       [&] {
         ASSERT_FALSE(torrent::SeedAgain(done));
         ASSERT_TRUE(Eventually([] { return torrent::StatusOf("job1").has_value(); }));
         ASSERT_FALSE(torrent::StopSeeding("job1"));
         ASSERT_TRUE(Eventually([] { return !torrent::SessionRunning(); }, 30s));
       }},
      {"its files deleted", [&] { fs::remove_all(JoinPath(downloads.path(), "Album")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(WriteFileAtomic(resumePath, seeded));
    ASSERT_FALSE(WriteFileAtomic(mark, ""));
    c.before();
    ASSERT_FALSE(torrent::SeedAgain(done));
    EXPECT_TRUE(Eventually([] { return !torrent::SessionRunning(); }, 30s)) << "it seeds again";
    EXPECT_FALSE(fs::exists(mark));
    ASSERT_FALSE(torrent::SeedAgain(done));
    EXPECT_FALSE(torrent::SessionRunning());
  }
  EXPECT_FALSE(fs::exists(JoinPath(downloads.path(), "Album"))) << "a seeding torrent downloaded its files again";
}

// A removed job's run writes nothing once Forget has deleted its files: neither a run that had
// not started when the job was removed, nor one ending while Forget runs.
TEST_F(TorrentTest, AForgottenRunWritesNothingAfterwards) {
  const std::string torrentFile = makeAlbum();
  const std::string link = stateDir.Write("a.torrent", torrentFile);
  const std::string torrents = JoinPath(stateDir.path(), "torrents");
  {
    SCOPED_TRACE("removed before its run started");
    torrent::Forget("early");
    Context cancelled = Context::Background().WithCancel();
    cancelled.Cancel();  // the queue cancels the run, then forgets the job
    core::Job j = job(link, "early");
    EXPECT_TRUE(torrent::Download(cancelled, j, nullptr).Is(ErrCanceled));
    EXPECT_FALSE(fs::exists(JoinPath(torrents, "early.resume")));
  }
  {
    SCOPED_TRACE("removed while it runs");
    const std::string id = "running";
    core::Job j = job(link, id);
    EngineRun run(j);
    ASSERT_TRUE(Eventually([&] { return torrent::StatusOf(id).has_value(); }));
    // As the queue's Remove: the run is cancelled (its last save under way) and the job forgotten.
    run.Cancel();
    torrent::Forget(id);
    EXPECT_TRUE(run.Wait().Is(ErrCanceled));
    for (const char* suffix : {".resume", ".seeding", ".metadata"})
      EXPECT_FALSE(fs::exists(JoinPath(torrents, id + suffix))) << suffix;
  }
}

// Cancel's removal deletes what the torrent wrote and only that: the user's own file beside
// them and a file a symbolic link leads to stay; so does a folder that still holds something.
// The .torrent the program stored for the job goes once no other job uses it.
TEST_F(TorrentTest, RemovedWithFilesDeletesOnlyWhatTheTorrentWrote) {
  const std::string torrentFile = makeAlbum();
  Seeder seeder;
  seeder.Seed(torrentFile, seedDir.path(), tracker);
  const std::string stored = JoinPath(stateDir.path(), "torrents/" + testsupport::hexHashOf(torrentFile) + ".torrent");
  testsupport::writeFile(stored, torrentFile);
  const std::string userTorrent = stateDir.Write("mine.torrent", torrentFile);

  struct Case {
    const char* name;
    std::string link;
    bool sourceInUse;
    std::function<void(const std::string& album)> userDoes;
    std::vector<std::string> stay;  // relative to the job's folder
    bool keepsStored;
  } cases[] = {
      {"nothing of the user's", userTorrent, false, [](const std::string&) {}, {}, true},
      {"the user's file in its folder", stored, true,
       [](const std::string& album) { testsupport::writeFile(JoinPath(album, "sub/mine.txt"), "mine"); },
       {"Album/sub/mine.txt"}, true},
      {"its sub-folder moved away and linked", stored, false,
       [&](const std::string& album) {
         fs::rename(JoinPath(album, "sub"), JoinPath(seedDir.path(), "moved"));
         fs::create_directory_symlink(JoinPath(seedDir.path(), "moved"), JoinPath(album, "sub"));
       },
       {"Album/sub"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir into;
    core::Job j = job(c.link, "removed");
    j.Dir = into.path();
    EngineRun run(j);
    ASSERT_FALSE(run.Wait()) << run.Wait().message();
    const core::Job done = finished(run.Job());
    const std::string album = JoinPath(into.path(), "Album");
    ASSERT_TRUE(fs::exists(JoinPath(album, "a.bin")));
    c.userDoes(album);
    torrent::Removed(done, true, c.sourceInUse);
    std::set<std::string> left;
    for (auto it = fs::recursive_directory_iterator(into.path()); it != fs::recursive_directory_iterator(); ++it)
      left.insert(it->path().lexically_relative(into.path()).string());
    std::set<std::string> want(c.stay.begin(), c.stay.end());
    for (const auto& rel : c.stay)
      for (auto p = fs::path(rel).parent_path(); !p.empty(); p = p.parent_path()) want.insert(p.string());
    EXPECT_EQ(left, want);
    EXPECT_EQ(fs::exists(stored), c.keepsStored);
    EXPECT_TRUE(fs::exists(userTorrent)) << "a .torrent of the user's was deleted";
    EXPECT_FALSE(fs::exists(JoinPath(stateDir.path(), "torrents/removed.resume")));
  }
  // The moved folder's file, reached only through the link, is still there.
  EXPECT_EQ(fileSha256(JoinPath(seedDir.path(), "moved/b.bin")), testsupport::sha256(files[1].second));
}

// Each tracker's state as the drawer shows it: one that answers works and has its next
// announce planned; one that cannot be reached shows its error.
TEST_F(TorrentTest, TrackerStatesShowWhichTrackersWork) {
  makeAlbum();
  const std::string dead = Sprintf("http://127.0.0.1:%d/announce", FreeLoopbackPort());
  lt::file_storage fstore;
  lt::add_files(fstore, JoinPath(seedDir.path(), "Album"));
  lt::create_torrent ct(fstore, 16 << 10, lt::create_torrent::v1_only);
  ct.add_tracker(dead, 0);  // the first tier fails, so the next one is asked
  ct.add_tracker(tracker.URL(), 1);
  lt::set_piece_hashes(ct, seedDir.path());
  const std::string torrentFile = testsupport::bencoded(ct.generate());
  EngineRun run(job(stateDir.Write("t.torrent", torrentFile)));  // no seeder: it stays in the session
  std::vector<torrent::TrackerInfo> states;
  ASSERT_TRUE(Eventually([&] {
    auto st = torrent::StatusOf("job1");
    if (!st || st->TrackerStates.size() != 2) return false;
    states = st->TrackerStates;
    return states[0].State == torrent::trackerError && states[1].State == torrent::trackerWorking;
  }, 60s)) << (states.empty() ? "no trackers" : states[0].State + " / " + states[1].State);
  EXPECT_EQ(states[0].URL, dead);
  EXPECT_FALSE(states[0].Message.empty());
  EXPECT_EQ(states[1].URL, tracker.URL());
  EXPECT_EQ(states[1].Message, "");
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // The test tracker asks for one every second, which libtorrent stretches to a few minutes.
  EXPECT_GT(states[1].NextAnnounce, now - 2000);
  EXPECT_LT(states[1].NextAnnounce, now + 3600 * 1000);
  EXPECT_EQ(torrent::StatusOf("job1")->Trackers, (std::vector<std::string>{dead, tracker.URL()}));
}

// The torrent settings reach the session and each torrent in it, and changes reach them at once.
TEST_F(TorrentTest, TorrentSettingsReachTheSession) {
  const std::string link = stateDir.Write("a.torrent", makeAlbum());
  settings::Settings s = testSettings();
  s.UploadLimitKB = 300;
  s.MaxPeers = 7;
  s.Encryption = "required";
  s.PeerExchange = false;
  torrent::Configure(stateDir.path(), s);
  EngineRun run(job(link));  // no seeder: it stays in the session
  ASSERT_TRUE(Eventually([] { return torrent::handleForTest("job1").has_value(); }));
  struct Want {
    int upload, peers, encryption;
    bool pex;
  };
  auto expectInForce = [](const Want& w) {
    auto pack = torrent::sessionSettingsForTest();
    ASSERT_TRUE(pack.has_value());
    EXPECT_EQ(pack->get_int(lt::settings_pack::upload_rate_limit), w.upload);
    EXPECT_EQ(pack->get_int(lt::settings_pack::in_enc_policy), w.encryption);
    EXPECT_EQ(pack->get_int(lt::settings_pack::out_enc_policy), w.encryption);
    auto h = torrent::handleForTest("job1");
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->max_connections(), w.peers);
    EXPECT_EQ(!(h->flags() & lt::torrent_flags::disable_pex), w.pex);
  };
  {
    SCOPED_TRACE("as the torrent was added");
    expectInForce({300 * 1024, 7, lt::settings_pack::pe_forced, false});
  }
  s.UploadLimitKB = 0;
  s.MaxPeers = 9;
  s.Encryption = "disabled";
  s.PeerExchange = true;
  torrent::Configure(stateDir.path(), s);
  {
    SCOPED_TRACE("changed while it runs");
    expectInForce({0, 9, lt::settings_pack::pe_disabled, true});
  }
}

}  // namespace
}  // namespace corvel
