// Job operations of the queue manager (no scheduler running).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include <libtorrent/create_torrent.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "core/limit.h"
#include "core/meta.h"
#include "fixture.h"
#include "torrent/torrent.h"

namespace corvel::queue::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Checks the manager's job operations and, before them, the plain rule functions for names,
// checksums, options, mirrors and headers. A typical test saves a list with Prepare, creates the
// manager with Open, does one operation and compares the job in memory, the saved state and the
// updates in the recorder. Prepare has to come before Open, because the list is read when the
// manager is created; a second Open replaces the manager and works like a restart. Downloads run
// where a test calls scheduleNext or WakeAndSettle, against the fake engine. The small helpers
// turn lists into IDs, find files by prefix and write torrent resume data.
std::vector<std::string> ids(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.ID);
  return out;
}

// Forbidden characters are replaced one for one: the seven between x and y become seven
// underscores, and so does a tab inside a name. Dots and spaces at the end go together however
// they alternate, so "name. . .." leaves "name" and "..." leaves nothing. Callers have to cope
// with an empty result.
TEST(NewJobRulesTest, SanitizeName) {
  const std::pair<const char*, const char*> cases[] = {
      {"  report.pdf  ", "report.pdf"},  {"name. . ..", "name"},          {"a:b?c", "a_b_c"},
      {"x\\/*\"<>|y", "x_______y"},       {"tab\there", "tab_here"},       {"...", ""},
      {"", ""},                           {"ok name.txt", "ok name.txt"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeName(in), want) << in;
}

// A bare digest gets its algorithm from its length: 32 hex digits mean md5, 40 sha1, 64 sha256 and
// 128 sha512. Space around it is trimmed and letters are lowered. A length that fits none of
// these, such as 50, comes back without a prefix, and a prefix already given is lowered but
// neither respelled nor checked against the length.
TEST(NewJobRulesTest, NormalizeChecksum) {
  const std::string d32(32, 'A'), d40(40, 'b'), d64(64, 'C'), d128(128, 'd'), d50(50, 'e');
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {d32, "md5:" + std::string(32, 'a')},
      {d40, "sha1:" + d40},
      {" " + d64 + "\n", "sha256:" + std::string(64, 'c')},
      {d128, "sha512:" + d128},
      {d50, d50},
      {"SHA-256:ABCD", "sha-256:abcd"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeChecksum(in), want) << in;
}

TEST(NewJobRulesTest, IDsAreSixteenLowercaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = newID();
    EXPECT_THAT(id, MatchesRegex("[0-9a-f]{16}"));
    seen.insert(id);
  }
  // The set drops repeats, so 50 entries after 50 draws mean that no ID came twice.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(AddOptionsTest, JsonKeys) {
  AddOptions o{"/d", "f.bin", true, true, "md5:x", 4, 1 << 20, {"http://127.0.0.2/f.bin"}};
  // The text is compared whole, so renaming or reordering a key fails here even if reading and
  // writing still agree with each other. The shift 1 << 20 is written out as 1048576.
  EXPECT_EQ(DumpCompact(ToJson(o)),
            R"({"dir":"/d","filename":"f.bin","paused":true,"autoSort":true,"checksum":"md5:x","connections":4,)"
            R"("speedLimit":1048576,"mirrors":["http://127.0.0.2/f.bin"]})");
  auto back = AddOptionsFromJson(ToJson(o));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, o);
  // Every key is optional: an empty object reads as the default options instead of an error.
  EXPECT_EQ(*AddOptionsFromJson(Json::object()), AddOptions{});
  EXPECT_EQ(*AddOptionsFromJson(Json{{"dir", "/d"}, {"paused", true}}), (AddOptions{"/d", "", true}))
      << "an add request of an older page: no own values";
}

TEST(AddOptionsTest, WrongTypesAreRefusedByName) {
  // Numbers are refused, not converted: 2.5 is not rounded and "4" is not parsed. The value 1 <<
  // 40 does not fit a 32-bit int; cut down to its low 32 bits it would be 0, which means the
  // settings' count, so the mistake would pass unnoticed. One wrong element refuses the whole
  // mirror list.
  const std::pair<Json, const char*> cases[] = {
      {Json{{"paused", "yes"}}, "\"paused\""},
      {Json{{"connections", "4"}}, "\"connections\": want a whole number"},
      {Json{{"connections", 2.5}}, "\"connections\": want a whole number"},
      {Json{{"connections", int64_t{1} << 40}}, "\"connections\": want a whole number"},
      {Json{{"speedLimit", true}}, "\"speedLimit\": want a whole number"},
      {Json{{"mirrors", "http://127.0.0.2/f"}}, "\"mirrors\": want a list of links"},
      {Json{{"mirrors", Json::array({"http://127.0.0.2/f", 3})}}, "\"mirrors\": want a list of links"},
  };
  for (const auto& [in, want] : cases) {
    auto o = AddOptionsFromJson(in);
    ASSERT_FALSE(o.ok()) << in.dump();
    EXPECT_THAT(o.error().message(), HasSubstr(want)) << in.dump();
  }
}

TEST(OwnValuesTest, RulesOfConnectionsLimitMirrorsAndHeaders) {
  // The check returns an Error that is true when something is wrong, so EXPECT_FALSE means
  // accepted. The values sit on both edges of the range: 0, 1 and 32 pass, while -1 and 33 do not.
  for (int n : {0, 1, 32}) EXPECT_FALSE(checkConnections(n)) << n;
  for (int n : {-1, 33}) {
    EXPECT_EQ(checkConnections(n).message(),
              "connections must be from 1 to 32, or 0 for the settings' count, not " + std::to_string(n));
  }
  EXPECT_FALSE(checkSpeedLimit(0));
  // Limits are 64-bit: this value is beyond a 32-bit int and must pass, unlike the same number
  // given as a connection count.
  EXPECT_FALSE(checkSpeedLimit(int64_t{1} << 40));
  EXPECT_THAT(checkSpeedLimit(-1).message(), HasSubstr("or 0 for no limit of its own, not -1"));

  // Entries are trimmed first and blank ones are dropped without an error, so five entries leave
  // three, in the order given.
  auto kept = cleanMirrors({" http://127.0.0.2/f.bin\n", "", "  ", "https://127.0.0.3:8443/f.bin", "ftp://127.0.0.4/f"});
  ASSERT_TRUE(kept.ok());
  EXPECT_THAT(*kept, ElementsAre("http://127.0.0.2/f.bin", "https://127.0.0.3:8443/f.bin", "ftp://127.0.0.4/f"));
  for (const char* bad : {"127.0.0.2/f.bin", "file:///etc/passwd", "javascript:alert(1)", "http://", "magnet:?xt=1"}) {
    auto m = cleanMirrors({"http://127.0.0.2/ok", bad});
    ASSERT_FALSE(m.ok()) << bad;
    EXPECT_EQ(m.error().message(), "mirror " + Quote(bad) +
                                       " is not an http, https or ftp link: give the full address of another copy "
                                       "of the file");
  }

  // A known name gets its usual capitals, a header with an empty value is left out, and a name
  // with a space in it stays as it was written.
  auto h = cleanHeaders({{"user-agent", "UA"}, {"referer", ""}, {"x custom", "v"}});
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, (core::Header{{"User-Agent", {"UA"}}, {"x custom", {"v"}}}));
  // A break in a header would start a new header line in the request, so CR LF, a lone LF and a
  // lone CR are all refused, in the name as well as in the value. The Referer that is nothing but
  // "\r" must be refused too, not trimmed to empty and dropped like a blank value.
  const std::pair<const char*, const char*> injected[] = {
      {"Cookie", "a=1\r\nX-Evil: 1"}, {"Cookie", "a=1\nX-Evil: 1"}, {"X-A\r\nX-Evil", "1"}, {"Referer", "\r"}};
  for (const auto& [name, value] : injected) {
    auto bad = cleanHeaders({{"Accept", "*/*"}, {name, value}});
    ASSERT_FALSE(bad.ok()) << name;
    EXPECT_EQ(bad.error().message(),
              "header " + Quote(name) + " holds a line break: give each header's name and value on one line");
  }
}

class ManagerTest : public QueueTest {};

TEST_F(ManagerTest, AddBuildsTheRecordWritesAndEmits) {
  Open();
  // Nearly every input here needs tidying: the address is trimmed, the empty cookie is dropped,
  // the colon in the name turns into an underscore while its outer spaces and final dot go, and
  // the 64 hex digits are taken for a sha256 sum.
  auto id = m->AddWith("  http://127.0.0.1/a.bin \n", {{"user-agent", "UA"}, {"cookie", ""}, {"x custom", "v"}},
                       AddOptions{downloads.path(), "  a:b.bin. ", true, true, std::string(64, 'F')});
  ASSERT_TRUE(id.ok());
  Job j = Job_(*id);
  EXPECT_EQ(j.URL, "http://127.0.0.1/a.bin");
  EXPECT_EQ(j.Headers, (core::Header{{"User-Agent", {"UA"}}, {"x custom", {"v"}}}));
  EXPECT_EQ(j.Dir, downloads.path());
  EXPECT_EQ(j.Filename, "a_b.bin");
  EXPECT_EQ(j.Status, "paused");
  EXPECT_TRUE(j.AutoSort);
  EXPECT_EQ(j.Checksum, "sha256:" + std::string(64, 'f'));
  EXPECT_EQ(j.AddedAt, kStartMs);
  // A job that was just added has size 0, unlike those of queuedJob, which start at -1.
  EXPECT_EQ(j.Size, 0);
  EXPECT_THAT(QueueFile(), HasSubstr("\"id\": \"" + *id + "\""));
  ASSERT_EQ(recorder->updates().size(), 1u);
  // The update carries the same record that Get returns, so a listener needs no second look-up.
  EXPECT_EQ(recorder->updates()[0], j);

  // An empty folder asks for the default one. SetUp points HOME at a fresh temporary folder
  // without a Downloads folder in it, which is why the job ends up in the home folder itself.
  auto plain = m->Add("http://127.0.0.1/b.bin", {}, "");
  ASSERT_TRUE(plain.ok());
  Job b = Job_(*plain);
  EXPECT_EQ(b.Status, "queued");
  EXPECT_EQ(b.Dir, home.path()) << "no Downloads folder: the home folder";
  EXPECT_TRUE(b.Headers.empty());
}

TEST_F(ManagerTest, AddStoresTheJobsOwnValues) {
  Open();
  AddOptions o{downloads.path()};
  o.Connections = 4;
  o.SpeedLimit = 65536;
  o.Mirrors = {" http://127.0.0.2/a.bin ", "", "ftp://127.0.0.3/a.bin"};
  auto id = m->AddWith("http://127.0.0.1/a.bin", {}, o);
  ASSERT_TRUE(id.ok()) << id.error().message();
  Job j = Job_(*id);
  EXPECT_EQ(j.Connections, 4);
  EXPECT_EQ(j.SpeedLimit, 65536);
  EXPECT_THAT(j.Mirrors, ElementsAre("http://127.0.0.2/a.bin", "ftp://127.0.0.3/a.bin"));
  auto saved = Load(state.path());
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->size(), 1u);
  // Whole records are compared, so a field that is left out when saving or reading shows up here
  // even if no line above names it.
  EXPECT_EQ((*saved)[0], j) << "the values are saved with the job";
  // The control found through the job must agree with the record: a run takes its speed limit and
  // connection count from there.
  auto control = core::ControlOf(j);
  EXPECT_EQ(control->Rate.rate(), 65536);
  EXPECT_EQ(control->Connections.load(), 4);
}

TEST_F(ManagerTest, AddWithAWrongOwnValueAddsNothing) {
  struct Case {
    const char* what;
    std::function<void(AddOptions&, HeaderValues&)> set;
    const char* error;
  };
  const Case cases[] = {
      {"connections", [](AddOptions& o, HeaderValues&) { o.Connections = 33; }, "connections must be from 1 to 32"},
      {"limit", [](AddOptions& o, HeaderValues&) { o.SpeedLimit = -5; }, "the speed limit must be"},
      {"mirror", [](AddOptions& o, HeaderValues&) { o.Mirrors = {"http://127.0.0.2/a", "www.example"}; },
       "mirror \"www.example\" is not an http"},
      {"header", [](AddOptions&, HeaderValues& h) { h["Cookie"] = "a=1\r\nHost: 127.0.0.9"; },
       "header \"Cookie\" holds a line break"},
  };
  Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AddOptions o{downloads.path()};
    HeaderValues h{{"Accept", "*/*"}};
    // Each case spoils one value of a request that is otherwise good, so the error can come from
    // that value alone.
    c.set(o, h);
    auto id = m->AddWith("http://127.0.0.1/a.bin", h, o);
    ASSERT_FALSE(id.ok());
    EXPECT_THAT(id.error().message(), HasSubstr(c.error));
  }
  EXPECT_TRUE(m->List().empty());
  // Nothing was saved before in this test, so any saved state would come from one of the refused
  // adds.
  EXPECT_FALSE(QueueFileExists());
  EXPECT_TRUE(recorder->updates().empty());
}

TEST_F(ManagerTest, ChangeOptionsStoresWhatIsGivenAndKeepsTheRest) {
  // Job ids name the engine's process-wide controls: each test has its own.
  Job j = queuedJob("change-kept", "http://127.0.0.1/a.bin");
  // The job is paused because headers and mirrors cannot be changed while it downloads; the test
  // of a running job below shows the refusal.
  j.Status = "paused";
  j.Connections = 8;
  j.SpeedLimit = 1000;
  j.Headers = {{"Cookie", {"a=1"}}};
  j.Mirrors = {"http://127.0.0.2/a.bin"};
  Prepare({j});
  Open();

  const std::string id = j.ID;
  // Members of the change that are not named hold no value, which means "leave as it is" and
  // differs from a value of 0 or an empty list.
  ASSERT_FALSE(m->ChangeOptions(id, {.SpeedLimit = 4096}));
  Job after = Job_(id);
  EXPECT_EQ(after.SpeedLimit, 4096);
  EXPECT_EQ(after.Connections, 8) << "members left empty stay";
  EXPECT_EQ(after.Headers, j.Headers);
  EXPECT_EQ(after.Mirrors, j.Mirrors);
  ASSERT_EQ(recorder->updates().size(), 1u);
  EXPECT_EQ(recorder->updates()[0], after);
  EXPECT_EQ((*Load(state.path()))[0], after) << "saved";

  // Here 0 and the empty list are given values, so they replace what is stored: the 8 connections
  // become 0 and the mirror goes. The new headers replace the old ones as a whole, so the Cookie
  // disappears instead of being kept beside the Referer.
  ASSERT_FALSE(m->ChangeOptions(id, {.Connections = 0,
                                      .Headers = HeaderValues{{"referer", "http://127.0.0.1/"}},
                                      .Mirrors = std::vector<std::string>{}}));
  after = Job_(id);
  EXPECT_EQ(after.Connections, 0) << "back to the settings' count";
  EXPECT_EQ(after.Headers, (core::Header{{"Referer", {"http://127.0.0.1/"}}})) << "headers are replaced";
  EXPECT_TRUE(after.Mirrors.empty());
  auto control = core::ControlOf(after);
  // The limit still comes from the first change, since the second one did not name it.
  EXPECT_EQ(control->Rate.rate(), 4096);
  EXPECT_EQ(control->Connections.load(), 0);

  ASSERT_FALSE(m->Restart(id));
  EXPECT_EQ(Job_(id).SpeedLimit, 4096) << "a restart keeps the job's own values";
  EXPECT_EQ(m->ChangeOptions("nope", {.SpeedLimit = 1}).message(), "no such job: nope");
}

TEST_F(ManagerTest, ChangeOptionsWithOneWrongValueChangesNothing) {
  // Good and bad values are mixed with the bad one early in some cases and late in others, so a
  // change that stored members one by one as it checked them would leave a trace in at least one
  // case.
  const OptionChange cases[] = {
      {.Connections = 4, .SpeedLimit = -1},
      {.Connections = 40, .SpeedLimit = 10},
      {.SpeedLimit = 10, .Mirrors = std::vector<std::string>{"http://127.0.0.2/ok", "nope"}},
      {.Connections = 2, .Headers = HeaderValues{{"X-A", "1\n2"}}},
  };
  Job j = queuedJob("change-refused", "http://127.0.0.1/a.bin");
  j.Status = "paused";
  j.SpeedLimit = 777;
  Prepare({j});
  Open();
  const Job before = Job_(j.ID);
  for (const auto& c : cases) {
    // A true Error means refused. The record is compared after each case, so a leftover is blamed
    // on the case that caused it.
    EXPECT_TRUE(m->ChangeOptions(j.ID, c));
    EXPECT_EQ(Job_(j.ID), before);
    EXPECT_EQ(core::ControlOf(before)->Rate.rate(), 777) << "the engine's control is untouched too";
  }
  EXPECT_TRUE(recorder->updates().empty());
}

TEST_F(ManagerTest, ChangeOptionsOfARunningJob) {
  engine.Set(runUntilCancelled());
  Prepare({queuedJob("change-running", "http://127.0.0.1/a.bin")});
  Open();
  m->scheduleNext(root);
  // The runner works on a thread of its own, so the status is polled; the behaviour then holds the
  // job in this state until it is cancelled.
  ASSERT_TRUE(Eventually([&] { return Job_("change-running").Status == "downloading"; }));

  // The limit of 1 is allowed during a run, but it comes with headers that are not. The whole
  // change has to fail, which the check for a limit of 0 below confirms.
  EXPECT_EQ(m->ChangeOptions("change-running", {.SpeedLimit = 1, .Headers = HeaderValues{{"Cookie", "b=2"}}}).message(),
            "pause the download before changing its headers");
  EXPECT_EQ(m->ChangeOptions("change-running", {.Mirrors = std::vector<std::string>{"http://127.0.0.2/a.bin"}}).message(),
            "pause the download before changing its mirrors");
  EXPECT_EQ(Job_("change-running").SpeedLimit, 0) << "refused whole";

  ASSERT_FALSE(m->ChangeOptions("change-running", {.Connections = 3, .SpeedLimit = 50'000}));
  auto control = core::ControlOf(Job_("change-running"));
  EXPECT_EQ(control->Rate.rate(), 50'000) << "the limit applies at once";
  EXPECT_EQ(control->Connections.load(), 3) << "read at the next take-over";
  m->Pause("change-running");
  // Pause asks the run to stop, and the runner records its outcome later. Without this wait the
  // checks below could look at the job before the run's result has been merged into it.
  m->waitRunners();
  Job paused = Job_("change-running");
  EXPECT_EQ(paused.Status, "paused");
  // The run began with a copy of the record in which the limit was 0. Writing that copy back whole
  // at the end would undo the change, so the values set in the meantime have to win.
  EXPECT_EQ(paused.SpeedLimit, 50'000) << "the run's end keeps the values changed while it ran";
  EXPECT_EQ(paused.Connections, 3);
}

// Resume data of a three-file torrent for job `id`, as the torrent engine leaves it in the state
// folder when the torrent is paused: what tells the queue how many files it has.
void writeTorrentResume(const std::string& stateDir, const std::string& id) {
  lt::file_storage files;
  // Three files of 20,000 bytes make 60,000 bytes, which is four pieces of 16,384 with the last
  // one partly filled.
  for (const char* name : {"t/a.bin", "t/b.bin", "t/c.bin"}) files.add_file(name, 20'000);
  lt::create_torrent ct(files, 16 << 10, lt::create_torrent::v1_only);
  // The piece hashes are made up but have the 20 bytes of a SHA-1 hash. They need to be set for
  // the metadata to be generated; nothing here compares content with them.
  for (lt::piece_index_t i(0); i < lt::piece_index_t(ct.num_pieces()); ++i) ct.set_hash(i, lt::sha1_hash("01234567890123456789"));
  std::vector<char> info;
  lt::bencode(std::back_inserter(info), ct.generate());
  lt::add_torrent_params p;
  // torrent_info is built from encoded metadata, so the generated torrent goes through bencode
  // first. With it the resume data carries the file list, from which the number of files can be
  // read.
  p.ti = std::make_shared<lt::torrent_info>(info, lt::from_span);
  p.save_path = stateDir;
  fs::create_directories(fs::path(stateDir) / "torrents");
  const std::vector<char> buf = lt::write_resume_data_buf(p);
  // A failed ASSERT in a helper returns from the helper alone, so the calling test would go on
  // without the resume file.
  ASSERT_FALSE(WriteFileAtomic((fs::path(stateDir) / "torrents" / (id + ".resume")).string(),
                               std::string(buf.begin(), buf.end())));
}

TEST_F(ManagerTest, ChangeOptionsKeepsTheFileChoiceOfATorrentNotInTheSession) {
  // The torrent settings are process-wide and outlive the test, so the guard below resets them on
  // every way out, including a failed ASSERT. It runs before the temporary state folder is
  // removed.
  torrent::Configure(state.path(), {});
  struct Ended {
    ~Ended() { torrent::Configure("", {}); }
  } ended;
  Job known = queuedJob("skip-known", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567");
  known.Kind = "torrent";
  known.Status = "paused";
  known.TorrentSkip = {1};
  // This job gets no resume file, so its number of files is unknown. It has no Kind either: the
  // magnet address is enough for it to count as a torrent, while skip-plain with its http address
  // does not.
  Job magnet = queuedJob("skip-magnet", "magnet:?xt=urn:btih:1123456789abcdef0123456789abcdef01234567");
  // Queued is aria2's "waiting": the same rule as paused.
  Job done = known;
  done.ID = "skip-done";
  done.Status = "done";
  Job plain = queuedJob("skip-plain", "http://127.0.0.1/a.bin");
  plain.Status = "paused";
  writeTorrentResume(state.path(), known.ID);
  // The finished job has resume data as well, so its refusal is due to its status and not to
  // missing metadata.
  writeTorrentResume(state.path(), done.ID);
  Prepare({known, magnet, done, plain});
  Open();

  struct Case {
    std::string id;
    std::vector<int> skip;
    std::string error;  // empty: taken
  };
  // The torrent has three files, numbered 0 to 2. So {0, 3} names a file that does not exist, {0,
  // 1, 2} would leave nothing to download, and the empty list skips nothing. The cases for
  // skip-known build on each other: after the second one its stored choice is empty, and the
  // refused ones must leave it so.
  const Case cases[] = {
      {"skip-known", {0, 2}, ""},
      {"skip-known", {}, ""},
      {"skip-known", {-1}, "a torrent has no file number -1: its files count from 0"},
      {"skip-known", {2, 0}, "the skipped file numbers must be in ascending order, each once"},
      {"skip-known", {1, 1}, "the skipped file numbers must be in ascending order, each once"},
      {"skip-known", {0, 3}, "the torrent has no file number 3: it has 3 files"},
      {"skip-known", {0, 1, 2}, "keep at least one file: a torrent downloads at least one of its files"},
      // Before its metadata the files are not known: the choice waits for the run to check it.
      {"skip-magnet", {0, 5, 9}, ""},
      {"skip-done", {0},
       "this download is finished: its files no longer change; add the torrent again to fetch other files"},
      {"skip-plain", {0}, "only a torrent's files can be chosen, and this download is not a torrent"},
  };
  for (const auto& c : cases) {
    // Taken anew in each round, because accepted cases change the same job and add to the same
    // recorder.
    const Job before = Job_(c.id);
    const size_t updates = recorder->updates().size();
    Error e = m->ChangeOptions(c.id, {.TorrentSkip = c.skip});
    if (c.error.empty()) {
      ASSERT_FALSE(e) << c.id << ": " << e.message();
      const Job after = Job_(c.id);
      EXPECT_EQ(after.TorrentSkip, c.skip) << c.id;
      EXPECT_EQ(after.Status, before.Status) << c.id << ": the job stays as it was";
      ASSERT_EQ(recorder->updates().size(), updates + 1) << c.id;
      EXPECT_EQ(recorder->updates().back(), after);
      auto saved = Load(state.path());
      ASSERT_TRUE(saved.ok());
      auto it = std::find_if(saved->begin(), saved->end(), [&](const Job& j) { return j.ID == c.id; });
      ASSERT_NE(it, saved->end());
      EXPECT_EQ(it->TorrentSkip, c.skip) << c.id << ": saved";
    } else {
      EXPECT_EQ(e.message(), c.error) << c.id;
      EXPECT_EQ(Job_(c.id), before) << c.id << ": refused whole";
      EXPECT_EQ(recorder->updates().size(), updates) << c.id;
    }
  }
  // The limit of 5 would be fine by itself, but the choice beside it skips all three files. Both
  // are refused together.
  EXPECT_TRUE(m->ChangeOptions(known.ID, {.SpeedLimit = 5, .TorrentSkip = std::vector<int>{0, 1, 2}}));
  EXPECT_EQ(Job_(known.ID).SpeedLimit, 0) << "one wrong value changes nothing";
}

TEST_F(ManagerTest, ChangeOptionsRefusesTheFileChoiceOfATorrentAboutToRun) {
  // A run holds its own copy of the record: a choice kept in the queue's alone would be lost
  // when the run ends; outside the session it is refused until the torrent runs or is paused.
  engine.Set(runUntilCancelled());
  Job j = queuedJob("skip-starting", "magnet:?xt=urn:btih:2123456789abcdef0123456789abcdef01234567");
  Prepare({j});
  Open();
  m->scheduleNext(root);
  ASSERT_TRUE(Eventually([&] { return Job_(j.ID).Status == "downloading"; }));
  // The fake engine hands no torrent to a session, so the job stays at the point where it is
  // downloading but its files cannot be chosen yet.
  EXPECT_EQ(m->ChangeOptions(j.ID, {.TorrentSkip = std::vector<int>{0}}).message(),
            "this download's torrent is starting: choose its files once it runs, or pause it first");
  m->Pause(j.ID);
  // The run's own copy is written back when it ends, so the choice can be stored in the queue's
  // record once the runner has finished.
  m->waitRunners();
  ASSERT_FALSE(m->ChangeOptions(j.ID, {.TorrentSkip = std::vector<int>{0}}));
  EXPECT_EQ(Job_(j.ID).TorrentSkip, std::vector<int>{0});
}

TEST_F(ManagerTest, EmptyAddressIsRefusedAndNothingStored) {
  Open();
  // The address is trimmed before the check, so one made of blanks, tabs or line breaks counts as
  // empty.
  for (const char* url : {"", "   ", "\t\n"}) {
    auto id = m->Add(url, {}, "");
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().message(), "empty url");
  }
  EXPECT_TRUE(m->List().empty());
  EXPECT_FALSE(QueueFileExists());
  EXPECT_TRUE(recorder->updates().empty());
}

TEST_F(ManagerTest, DuplicatesAreAllowedAndHasURLFindsThem) {
  Open();
  std::string a = Add("http://127.0.0.1/same");
  std::string b = Add("http://127.0.0.1/same");
  EXPECT_NE(a, b);
  EXPECT_EQ(m->List().size(), 2u);
  // HasURL trims its argument as adding does, but compares the rest letter by letter: a path in
  // capitals is another address.
  EXPECT_TRUE(m->HasURL("  http://127.0.0.1/same "));
  EXPECT_FALSE(m->HasURL("http://127.0.0.1/SAME"));
  EXPECT_FALSE(m->HasURL("http://127.0.0.1/other"));
}

TEST_F(ManagerTest, UnknownIDsAreReported) {
  Open();
  const std::string want = "no such job: nope";
  EXPECT_EQ(m->Pause("nope").message(), want);
  EXPECT_EQ(m->Resume("nope").message(), want);
  EXPECT_EQ(m->Cancel("nope").message(), want);
  EXPECT_EQ(m->Restart("nope").message(), want);
  EXPECT_EQ(m->Move("nope", "up").message(), want);
  EXPECT_EQ(m->ChangeURL("nope", "http://127.0.0.1/x").message(), want);
  // The address is checked before the job is looked up, so an unknown ID with a blank address
  // gives the error about the address.
  EXPECT_EQ(m->ChangeURL("nope", "  ").message(), "empty url");
  EXPECT_FALSE(QueueFileExists());
  EXPECT_FALSE(m->Get("nope").has_value());
}

// Pause and Resume on a job without a runner, by status.
TEST_F(ManagerTest, PauseAndResumeByStatus) {
  struct Case {
    const char* status;
    int64_t retryAt;
    const char* afterPause;
    bool pauseWrites;
    const char* afterResume;
  };
  const Case cases[] = {
      {"queued", 0, "paused", true, "queued"},
      {"queued", kStartMs + 5000, "paused", true, "queued"},
      {"paused", 0, "paused", false, "queued"},
      {"error", 0, "error", false, "queued"},
      {"done", 0, "done", false, "done"},
  };
  std::vector<Job> prepared;
  for (const auto& c : cases) {
    // The wait is part of the ID because two cases share the status "queued": they become queued0
    // and queued1800000005000. A repeated ID would be loaded once and one case would be lost.
    Job j = queuedJob(std::string(c.status) + std::to_string(c.retryAt), "http://127.0.0.1/x");
    j.Status = c.status;
    j.RetryAt = c.retryAt;
    j.Retries = 2;
    j.Error = "earlier failure";
    prepared.push_back(j);
  }
  Prepare(prepared);
  Open();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string& id = prepared[i].ID;
    SCOPED_TRACE(id);
    // Removing the saved state and clearing the recorder first lets the checks below see what this
    // one call wrote and reported.
    DropQueueFile();
    recorder->Clear();
    ASSERT_FALSE(m->Pause(id));
    Job p = Job_(id);
    EXPECT_EQ(p.Status, c.afterPause);
    EXPECT_EQ(p.Error, "earlier failure") << "pausing keeps the message";
    EXPECT_EQ(p.Retries, 2);
    EXPECT_EQ(QueueFileExists(), c.pauseWrites);
    EXPECT_EQ(recorder->updates().size(), c.pauseWrites ? 1u : 0u);
  }
  // Resume from the original records.
  Prepare(prepared);
  Open();
  ASSERT_FALSE(m->Move(prepared[0].ID, "top"));  // the first save writes the whole list; the rest, changes
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string& id = prepared[i].ID;
    SCOPED_TRACE(id);
    DropQueueFile();
    recorder->Clear();
    ASSERT_FALSE(m->Resume(id));
    Job r = Job_(id);
    EXPECT_EQ(r.Status, c.afterResume);
    // Two cases stay as they are: a finished job, and a queued one that is not waiting for a
    // retry. A queued job with a retry time does change, since Resume ends the wait and clears its
    // message and retry count.
    const bool changed = std::string(c.status) != "done" && !(std::string(c.status) == "queued" && c.retryAt == 0);
    EXPECT_EQ(r.Error, changed ? "" : "earlier failure");
    EXPECT_EQ(r.Retries, changed ? 0 : 2);
    EXPECT_EQ(r.RetryAt, changed ? 0 : c.retryAt);
    EXPECT_EQ(QueueFileExists(), changed) << "a change is written; a Resume that changes nothing writes nothing";
    EXPECT_EQ(recorder->updates().size(), 1u) << "and always emits";
  }
}

TEST_F(ManagerTest, PauseAllAndResumeAllTouchTheRightJobs) {
  std::vector<Job> prepared;
  for (const char* s : {"queued", "paused", "error", "done"}) {
    Job j = queuedJob(s, "http://127.0.0.1/x");
    j.Status = s;
    prepared.push_back(j);
  }
  Job waiting = queuedJob("waiting", "http://127.0.0.1/x");
  // A job waiting for its retry has the status "queued" and a retry time in the future, so it is
  // no paused or failed job for ResumeAll to pick up.
  waiting.RetryAt = kStartMs + 10'000;
  waiting.Error = "server returned 503";
  prepared.push_back(waiting);
  Prepare(prepared);
  Open();
  // The argument decides about failed jobs: with false the job in "error" stays there, and the
  // call without an argument below queues it again.
  m->ResumeAll(/*failedToo=*/false);
  EXPECT_EQ(Job_("paused").Status, "queued");
  EXPECT_EQ(Job_("error").Status, "error");
  m->ResumeAll();
  EXPECT_EQ(Job_("paused").Status, "queued");
  EXPECT_EQ(Job_("error").Status, "queued");
  EXPECT_EQ(Job_("waiting").RetryAt, kStartMs + 10'000) << "ResumeAll leaves a retry wait alone";
  m->PauseAll();
  for (const char* id : {"queued", "paused", "error", "waiting"}) EXPECT_EQ(Job_(id).Status, "paused") << id;
  EXPECT_EQ(Job_("done").Status, "done");
  EXPECT_EQ(Job_("waiting").Error, "server returned 503");
}

TEST_F(ManagerTest, MoveByDirection) {
  struct Case {
    int index;
    const char* direction;
    std::vector<std::string> want;
  };
  // Moving up from the first place, down from the last one or in an unknown direction leaves the
  // order as it is and is no error. "top" and "bottom" shift the others along and do not swap two
  // jobs: a sent to the bottom of a, b, c gives b, c, a.
  const Case cases[] = {
      {0, "up", {"a", "b", "c"}},     {2, "down", {"a", "b", "c"}},  {1, "sideways", {"a", "b", "c"}},
      {1, "up", {"b", "a", "c"}},     {1, "down", {"a", "c", "b"}},  {0, "bottom", {"b", "c", "a"}},
      {2, "top", {"c", "a", "b"}},    {0, "down", {"b", "a", "c"}},  {2, "bottom", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.direction) + " " + std::to_string(c.index));
    // Each case starts from a, b, c again, so no move depends on the result of the one before.
    Prepare({queuedJob("a", "u"), queuedJob("b", "u"), queuedJob("c", "u")});
    Open();
    DropQueueFile();
    ASSERT_FALSE(m->Move(std::string(1, static_cast<char>('a' + c.index)), c.direction));
    EXPECT_EQ(ids(m->List()), c.want);
    EXPECT_TRUE(QueueFileExists()) << "Move always writes";
    auto saved = Load(state.path());
    EXPECT_EQ(ids(*saved), c.want);
    EXPECT_TRUE(recorder->updates().empty()) << "Move does not emit";
  }
}

TEST_F(ManagerTest, RemoveKeepsFilesAndIgnoresUnknownIDs) {
  Open();
  AddOptions named;
  named.Filename = "a.bin";
  std::string a = Add("http://127.0.0.1/a", named);
  std::string b = Add("http://127.0.0.1/b");
  // The file has the name and folder of job a, so it is exactly the one that Remove would delete
  // if it touched files.
  const std::string file = downloads.Write("a.bin", "data");
  recorder->Clear();
  m->Remove(a);
  EXPECT_EQ(ids(m->List()), std::vector<std::string>{b});
  EXPECT_TRUE(fs::exists(file));
  EXPECT_THAT(QueueFile(), ::testing::Not(HasSubstr(a)));
  DropQueueFile();
  m->Remove("unknown");
  EXPECT_FALSE(QueueFileExists()) << "nothing changed, nothing written";
  // The recorder was cleared before the first Remove, so this covers both calls: neither the
  // removal of a known job nor that of an unknown one sends an update.
  EXPECT_TRUE(recorder->updates().empty());
}

TEST_F(ManagerTest, ChangeURLResetsFailureState) {
  Job failed = queuedJob("failed", "http://127.0.0.1/old");
  failed.Status = "error";
  failed.ResolvedURL = "http://127.0.0.1/old-final";
  failed.Error = "server returned 404 Not Found";
  failed.Retries = 5;
  failed.RetryAt = kStartMs;
  failed.Filename = "keep.bin";
  failed.Done = 50;
  Job queued = queuedJob("queued", "http://127.0.0.1/q");
  Job done = queuedJob("done", "http://127.0.0.1/d");
  done.Status = "done";
  Prepare({failed, queued, done});
  Open();
  // A failed job becomes paused, not queued, so it does not start by itself. What belongs to the
  // old address is cleared, the resolved address, message, retry count and retry time, while the
  // file name and the 50 bytes already fetched are kept.
  ASSERT_FALSE(m->ChangeURL("failed", "  http://127.0.0.1/new  "));
  Job f = Job_("failed");
  EXPECT_EQ(f.URL, "http://127.0.0.1/new");
  EXPECT_EQ(f.Status, "paused");
  EXPECT_EQ(f.ResolvedURL, "");
  EXPECT_EQ(f.Error, "");
  EXPECT_EQ(f.Retries, 0);
  EXPECT_EQ(f.RetryAt, 0);
  EXPECT_EQ(f.Filename, "keep.bin");
  EXPECT_EQ(f.Done, 50);
  ASSERT_FALSE(m->ChangeURL("queued", "http://127.0.0.1/q2"));
  EXPECT_EQ(Job_("queued").Status, "queued");
  ASSERT_FALSE(m->ChangeURL("done", "http://127.0.0.1/d2"));
  EXPECT_EQ(Job_("done").Status, "done");
  EXPECT_EQ(m->ChangeURL("queued", " ").message(), "empty url");
  // The blank address refused just before has left the previous change in place.
  EXPECT_EQ(Job_("queued").URL, "http://127.0.0.1/q2");
}

TEST_F(ManagerTest, ClearCompletedRemovesOnlyFinishedJobs) {
  Job d1 = queuedJob("d1", "u"), q = queuedJob("q", "u"), d2 = queuedJob("d2", "u"), e = queuedJob("e", "u");
  d1.Status = d2.Status = "done";
  e.Status = "error";
  Prepare({q, e});
  Open();
  // Prepare has written a queue.json itself; it has to go first, or the check below would find
  // that one.
  DropQueueFile();
  m->ClearCompleted();
  EXPECT_FALSE(QueueFileExists()) << "nothing finished: nothing written";
  Prepare({d1, q, d2, e});
  Open();
  m->ClearCompleted();
  EXPECT_EQ(ids(m->List()), (std::vector<std::string>{"q", "e"}));
  EXPECT_EQ(ids(*Load(state.path())), (std::vector<std::string>{"q", "e"}));
}

TEST_F(ManagerTest, CancelDeletesFilesRestartKeepsAFinishedOne) {
  Job finished = queuedJob("finished", "http://127.0.0.1/f");
  finished.Status = "done";
  finished.Dir = downloads.path();
  finished.Filename = "f.bin";
  Job partial = queuedJob("partial", "http://127.0.0.1/p");
  partial.Status = "paused";
  partial.Dir = downloads.path();
  partial.Filename = "p.bin";
  Job again = finished;
  again.ID = "again";
  again.Filename = "g.bin";
  again.ResolvedURL = "http://127.0.0.1/g-final";
  again.Kind = "ftp";
  again.Checksum = "md5:00";
  again.Verified = "ok";
  again.Size = again.Done = 4;
  again.FinishedAt = kStartMs;
  again.Resumable = true;
  again.AutoSort = true;
  again.Headers = {{"Cookie", {"c"}}};
  Prepare({finished, partial, again});
  // The file ending in .corveldl lies beside the download it belongs to, and both Cancel and a
  // restart of a partial download have to take it away too.
  const std::string f = downloads.Write("f.bin", "done"), fMeta = downloads.Write("f.bin.corveldl", "{}");
  const std::string p = downloads.Write("p.bin", "part"), pMeta = downloads.Write("p.bin.corveldl", "{}");
  const std::string g = downloads.Write("g.bin", "good");
  Open();

  ASSERT_FALSE(m->Cancel("finished"));
  EXPECT_FALSE(fs::exists(f));
  EXPECT_FALSE(fs::exists(fMeta));
  ASSERT_FALSE(m->Restart("partial"));
  EXPECT_FALSE(fs::exists(p)) << "a partial file is removed on restart";
  EXPECT_FALSE(fs::exists(pMeta));

  recorder->Clear();
  ASSERT_FALSE(m->Restart("again"));
  EXPECT_TRUE(fs::exists(g)) << "a finished file stays";
  Job r = Job_("again");
  // The expected record starts from the old one, so every field not reset below must survive the
  // restart: the resolved address, kind, checksum, headers, AutoSort and Resumable among them. The
  // file name is cleared although the finished file stays on the disk.
  Job want = again;
  want.Status = "queued";
  want.Filename = want.Verified = "";
  want.Size = want.Done = want.FinishedAt = 0;
  EXPECT_EQ(r, want);
  EXPECT_EQ(recorder->updates().size(), 1u);
  // Cancel also takes the job off the list, while the restarted jobs keep their places.
  EXPECT_EQ(ids(m->List()), (std::vector<std::string>{"partial", "again"}));
}

TEST_F(ManagerTest, NewFailsOnUnreadableQueueAndRepairsInterruptedJobs) {
  // A folder in place of queue.json makes reading fail for root as well, where taking away
  // permissions would not. The manager must refuse to start then, because beginning with an empty
  // list could later overwrite the real one.
  fs::create_directory(state.path() + "/queue.json");
  EXPECT_FALSE(Manager::New(state.path(), options()).ok());
  fs::remove(state.path() + "/queue.json");

  Job dl = queuedJob("dl", "u"), ver = queuedJob("ver", "u");
  dl.Status = "downloading";
  dl.Conns = 4;
  dl.Speed = 99;
  ver.Status = "verifying";
  // This record repeats the ID "dl" with another address. The first one wins, which the address
  // "u" below proves.
  Job twin = queuedJob("dl", "other");
  Prepare({dl, ver, twin});
  // The totals are saved on their own and have to be in place before Open, like the list.
  saveStats(state.path(), Stats{3, 300});
  Open();
  EXPECT_EQ(Job_("dl").Status, "paused");
  EXPECT_EQ(Job_("dl").Conns, 0);
  EXPECT_EQ(Job_("ver").Status, "verifying") << "verified again once the scheduler runs, never taken as done";
  EXPECT_EQ(ids(m->List()), (std::vector<std::string>{"dl", "ver"})) << "a repeated ID is loaded once";
  EXPECT_EQ(Job_("dl").URL, "u");
  EXPECT_EQ(m->Stats(), (Stats{3, 300}));
  EXPECT_TRUE(recorder->updates().empty()) << "New emits nothing";
}

// The files a state folder holds whose names start with prefix.
std::vector<std::string> filesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  // The iterator promises no order, which does not matter as long as callers expect one match at
  // most, as the test below does.
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
  }
  return out;
}

// A damaged queue.json: the program starts with every record that can be read, the damaged file
// is kept under a name of its own (which no later write touches), and the error log says where
// and what was skipped.
TEST_F(ManagerTest, DamagedQueueFileIsKeptAsideAndEveryReadableRecordLoads) {
  Job a = queuedJob("a", "http://127.0.0.1/a"), b = queuedJob("b", "http://127.0.0.1/b"),
      c = queuedJob("c", "http://127.0.0.1/c");
  a.Headers["Cookie"] = {"k=v"};
  const std::string whole = QueueWriter().Text({a, b, c});
  std::string wrongType = whole;
  // The search starts at the ID of b, so the size that gets replaced is the one in the second
  // record. The 10 is the length of "size": -1 with its quotes, which leaves the rest of the text
  // as valid JSON.
  wrongType.replace(wrongType.find("\"size\": -1", wrongType.find("\"id\": \"b\"")), 10, "\"size\": \"12 MB\"");
  std::string unknownField = whole;
  unknownField.insert(unknownField.find("\"dir\""), "\"mirrors\": [\"http://127.0.0.2/b\"],\n    ");
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> loaded;
    bool keptAside;
    std::string logged;  // a line the error log holds (besides where the file went)
  } cases[] = {
      {"cut in half", whole.substr(0, whole.size() / 2), {}, true, "queue.json: the file is not valid JSON: it breaks off or goes wrong at byte "},
      {"empty", "", {}, true, "queue.json: the file is empty"},
      {"one record of a wrong type", wrongType, {"a", "c"}, true,
       "queue.json: record 2 (id \"b\") skipped: job: field \"size\": want a whole number"},
      {"a field unknown to this version", unknownField, {"a", "b", "c"}, false, ""},
  };
  // A text that breaks off yields no records, because single ones are picked out only after the
  // whole text has parsed. A wrong type inside valid JSON costs that one record: b is skipped as
  // record 2, counted from 1, and a and c load.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("queue.json", c.text);
    auto opened = Manager::New(dir.path(), options());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(ids((*opened)->List()), c.loaded);
    if (c.loaded.size() == 3) {
      EXPECT_EQ((*opened)->Get("a")->Headers, a.Headers);
    }

    const std::string log = ReadFile(dir.path() + "/CorvelDownloadManager-errors.log").value_or("");
    auto aside = filesStartingWith(dir.path(), "queue.json.damaged-");
    if (!c.keptAside) {
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(log, "");
      continue;
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFile(aside[0]).value_or("<unreadable>"), c.text) << "the damaged file is kept as it was";
    EXPECT_THAT(log, HasSubstr(c.logged));
    EXPECT_THAT(log, HasSubstr("queue.json is damaged: kept it as " + aside[0] + ";"));
    // The readable records are written back at once. The next start therefore finds a whole file
    // and has no reason to set a second copy aside.
    EXPECT_EQ(ids(parseQueue(ReadFile(dir.path() + "/queue.json").value_or(""))), c.loaded)
        << "queue.json holds what could be read";

    // Changes and later starts leave the kept file alone and keep no second copy.
    auto id = (*opened)->AddWith("http://127.0.0.1/new", {}, {.Dir = downloads.path()});
    ASSERT_TRUE(id.ok()) << id.error().message();
    ASSERT_TRUE(Manager::New(dir.path(), options()).ok());
    EXPECT_EQ(filesStartingWith(dir.path(), "queue.json.damaged-"), aside);
    EXPECT_EQ(ReadFile(aside[0]).value_or("<unreadable>"), c.text);
  }
}

// An add whose queue.json write fails is answered with the error and not kept, so nothing the
// caller was told is saved can be missing after a restart.
TEST_F(ManagerTest, AnAddThatCannotBeSavedIsRefusedAndNotKept) {
  Open();
  std::string kept = Add("http://127.0.0.1/kept");
  recorder->Clear();
  BlockStateWrites();  // every save fails, also for root
  auto refused = m->AddWith("http://127.0.0.1/x", {}, {.Dir = downloads.path()});
  ASSERT_FALSE(refused.ok());
  // The part in brackets comes from the system, so the pattern leaves its wording open and fixes
  // the text around it.
  EXPECT_THAT(refused.error().message(),
              MatchesRegex("the download was not added: couldn't save the download list in " + state.path() +
                           " \\(open [^)]+\\); check that the folder is writable and add it again"));
  EXPECT_EQ(ids(m->List()), std::vector<std::string>{kept});
  EXPECT_TRUE(recorder->updates().empty()) << "nothing is reported of a job that was not added";
  auto log = ReadFile(state.path() + "/CorvelDownloadManager-errors.log");
  ASSERT_TRUE(log.ok());
  // The pattern has to match the entire log and allows no line break inside the message, so this
  // also proves that the failed add left exactly one line.
  EXPECT_THAT(*log, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} save queue\\.json: [^\n]+\n"));

  // Other changes stay in memory and reach the file with the next write that succeeds.
  ASSERT_FALSE(m->Pause(kept));
  // Pausing reports success although its save fails as well, because the change still holds in
  // memory. An add is stricter, since its caller is given an ID to rely on.
  EXPECT_EQ(Job_(kept).Status, "paused");
  UnblockStateWrites();
  std::string later = Add("http://127.0.0.1/later");
  auto saved = Load(state.path());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(ids(*saved), (std::vector<std::string>{kept, later}));
  EXPECT_EQ((*saved)[0].Status, "paused");
}

// The state folder on a full disk: adds are answered with an error that names the folder and
// says what to do; every add that was answered with an ID is there after a restart.
TEST_F(ManagerTest, StateFolderOnAFullDisk) {
  const std::string disk = state.path() + "/small";
  ::mkdir(disk.c_str(), 0755);
  // Mounting needs rights that a normal test run may lack, so the test is skipped then instead of
  // failing.
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << "): the full-disk row needs one";
  }
  struct Unmount {
    std::string at;
    // This runs on every way out after the mount, and before the fixture deletes the state folder
    // that holds the mount point. MNT_DETACH takes the mount away even while something in it is
    // still open.
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string dir = disk + "/Brisko";
  ::mkdir(dir.c_str(), 0755);
  auto opened = Manager::New(dir, options());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto mgr = *opened;

  // Fill the disk but for a little room, then add until the list no longer fits.
  {
    // The disk holds 64 KiB and the filler takes 60, so at most 4 KiB are left for the download
    // list.
    std::string filler(60 * 1024, 'x');
    int fd = ::open((disk + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    while (!filler.empty()) {
      ssize_t n = ::write(fd, filler.data(), filler.size());
      // One write may take part of the filler, so the loop goes on with the rest. An error here
      // just means that the disk is already full, which is what the test wants.
      if (n <= 0) break;
      filler.erase(0, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  std::vector<std::string> acknowledged;
  Error refused;
  // Each add carries a cookie of 200 bytes, so about twenty are enough to use up 4 KiB. The bound
  // of 200 rounds is there to end the loop if no add is ever refused.
  for (int i = 0; i < 200 && !refused; i++) {
    auto id = mgr->AddWith("http://127.0.0.1/file-" + std::to_string(i), {{"Cookie", std::string(200, 'c')}},
                           {.Dir = downloads.path()});
    if (id.ok()) acknowledged.push_back(*id);
    else refused = id.error();
  }
  ASSERT_TRUE(refused) << "the disk never filled";
  EXPECT_THAT(refused.message(), MatchesRegex("the download was not added: the state folder " + dir +
                                              " is full \\(.*no space left on device\\); free some space there "
                                              "and add it again"));
  ASSERT_FALSE(mgr->AddWith("http://127.0.0.1/again", {}, {.Dir = downloads.path()}).ok()) << "still full";
  // The refused jobs are missing from memory too, so the list agrees with the IDs that were handed
  // out.
  EXPECT_EQ(ids(mgr->List()), acknowledged);

  auto restarted = Manager::New(dir, options());
  ASSERT_TRUE(restarted.ok()) << restarted.error().message();
  EXPECT_EQ(ids((*restarted)->List()), acknowledged) << "every acknowledged add survives the restart";

  // With room again, adds are taken.
  fs::remove(disk + "/filler");
  EXPECT_TRUE((*restarted)->AddWith("http://127.0.0.1/after", {}, {.Dir = downloads.path()}).ok());
  EXPECT_EQ((*restarted)->List().size(), acknowledged.size() + 1);
}

// The manager saves only the jobs it changed: whatever the operation, the saved state (queue.json
// with the journal) loads as the list in memory, and each save costs about its own change.
TEST_F(ManagerTest, EverySaveHoldsTheListAsItIsAtTheCostOfTheChange) {
  std::vector<Job> prepared;
  for (int i = 0; i < 2000; ++i) {
    Job j = queuedJob("j" + std::to_string(i), "http://127.0.0.1/f" + std::to_string(i));
    // Numbers divisible by 3 are finished, which makes 667 of the 2000 jobs; the other 1333 are
    // paused. The steps below pick their jobs by this rule, for example j0 as a finished one and
    // j1 as a paused one.
    j.Status = i % 3 ? "paused" : "done";
    j.Dir = downloads.path();
    prepared.push_back(j);
  }
  Prepare(prepared);
  Open();
  engine.Set(finishWith("data"));
  m->SetMaxConcurrent(5);
  ASSERT_FALSE(m->persist()) << "the first save is whole";
  const std::string journal = state.path() + "/queue.journal";
  struct Step {
    const char* what;
    std::function<void()> run;
    size_t mostBytes;  // appended to the journal
  };
  // Filled by the first step and read by the "move" step through the reference, so the add has to
  // stay ahead of it.
  std::string added;
  // The steps work on one list, so their order counts. Pausing j0 writes nothing because it is
  // finished. The run has a single queued job, j7 from the restart, which finishes and makes 668
  // done for "clear completed". With j8 and j10 gone and one job added, 1331 are left for the last
  // two steps. The byte limits round these counts up, to 700 and 1400 jobs.
  const Step steps[] = {
      {"add", [&] { added = Add("http://127.0.0.1/new", AddOptions{.Paused = true}); }, 600},
      {"pause", [&] { m->Pause("j0"); }, 0},
      {"resume", [&] { m->Resume("j1"); }, 600},
      {"pause again", [&] { m->Pause("j1"); }, 600},
      {"change the address", [&] { m->ChangeURL("j2", "http://127.0.0.1/moved"); }, 600},
      {"change own values", [&] { m->ChangeOptions("j4", {.SpeedLimit = 10}); }, 600},
      {"move", [&] { m->Move(added, "top"); }, 2000 * 24},
      {"move to", [&] { m->MoveTo("j5", 3); }, 2000 * 24},
      {"restart", [&] { m->Restart("j7"); }, 600},
      {"run", [&] { WakeAndSettle(); }, 6 * 1200},
      {"remove", [&] { m->Remove("j8"); }, 100},
      {"cancel", [&] { m->Cancel("j10"); }, 100},
      {"remove unknown", [&] { m->Remove("unknown"); }, 0},
      {"clear completed", [&] { m->ClearCompleted(); }, 700 * 40},
      {"resume all", [&] { m->ResumeAll(); }, 1400 * 600},
      {"pause all", [&] { m->PauseAll(); }, 1400 * 600},
  };
  auto settled = [](std::vector<Job> jobs) {  // as loading gives them back
    for (auto& j : jobs) {
      // The same repair is checked for the job "dl" in the test of interrupted jobs above.
      // "verifying" is not in the list because loading keeps that status.
      if (j.Status == "downloading" || j.Status == "probing") j.Status = "paused";
      j.Speed = j.Conns = 0;
    }
    return jobs;
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const size_t before = ReadFile(journal).value_or("").size();
    step.run();
    // Both sizes are unsigned, so the journal must not get shorter during a step: the difference
    // would wrap to a huge number and the limit check would fail.
    const size_t grew = ReadFile(journal).value_or("").size() - before;
    EXPECT_LE(grew, step.mostBytes);
    auto saved = Load(state.path());
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(*saved, settled(m->List()));
  }
}

TEST_F(ManagerTest, PagesOfTheListInQueueOrder) {
  std::vector<Job> prepared;
  for (int i = 0; i < 6; ++i) {
    Job j = queuedJob("j" + std::to_string(i), "http://127.0.0.1/f");
    j.Status = i % 2 ? "paused" : "done";
    prepared.push_back(j);
  }
  Prepare(prepared);
  Open();
  // After this the queue order differs from the order of the IDs, so a page sorted by ID would be
  // noticed.
  ASSERT_FALSE(m->Move("j5", "top"));
  const Manager::Filter done = [](const Job& j) { return j.Status == "done"; };
  struct Case {
    size_t offset, count;
    Manager::Filter filter;
    std::vector<std::string> want;
  };
  // The offset counts jobs that pass the filter, not places in the whole list: the finished ones
  // are j0, j2 and j4, so offset 1 gives j2 and j4. An empty filter lets all jobs through. An
  // offset at or past the end gives an empty page, and a count larger than what is left gives the
  // rest.
  const Case cases[] = {
      {0, 100, {}, {"j5", "j0", "j1", "j2", "j3", "j4"}},
      {1, 2, {}, {"j0", "j1"}},
      {5, 3, {}, {"j4"}},
      {6, 3, {}, {}},
      {0, 0, {}, {}},
      {0, 2, done, {"j0", "j2"}},
      {1, 5, done, {"j2", "j4"}},
      {3, 1, done, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(m->List(c.offset, c.count, c.filter)), c.want) << c.offset << "+" << c.count;
  EXPECT_EQ(m->Count(), 6u);
  EXPECT_EQ(m->Count(done), 3u);
  std::vector<std::string> seen;
  m->ForEach([&](const Job& j) { seen.push_back(j.ID); });
  EXPECT_EQ(seen, ids(m->List()));
}

TEST_F(ManagerTest, MaxConcurrentHasAFloorOfOne) {
  // The first job has to keep its place until the end of the test, because a finished one would
  // make room for b. TearDown cancels it through root.
  engine.Set(runUntilCancelled());
  Prepare({queuedJob("a", "u"), queuedJob("b", "u")});
  Open();
  m->SetMaxConcurrent(0);
  m->scheduleNext(root);
  // The second wake gives b another chance to start, so its status below shows that the limit
  // holds it back and not a lack of wakes.
  m->scheduleNext(root);
  // The run goes on in the background, so the exact status of a is open here; what counts is that
  // it has left the queue.
  EXPECT_NE(Job_("a").Status, "queued");
  EXPECT_EQ(Job_("b").Status, "queued") << "a limit of 0 means 1";
  m->SetMaxConcurrent(-4);
  m->scheduleNext(root);
  EXPECT_EQ(Job_("b").Status, "queued");
}

}  // namespace
}  // namespace corvel::queue::testing
