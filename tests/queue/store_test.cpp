/*
 * Pins down how the download queue is kept on disk: where the state and default download folders
 * are, which bytes are written, and what a load makes of them. Most tests make a temporary folder,
 * save jobs built by sampleJob, then compare the raw files through readAll or the jobs that Load
 * returns. A QueueWriter kept across saves first writes queue.json whole, then appends changes to
 * queue.journal until that is folded back, and Load combines the two. Some tests change the umask
 * or environment variables, which belong to the whole process, so the tests can't share a process
 * in parallel.
 */
#include "queue/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "base/files.h"
#include "env.h"
#include "support/tempdir.h"

namespace corvel::queue {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;
using testing::EnvGuard;

// A failed read comes back as its message in angle brackets, so a comparison fails with the reason
// shown instead of dereferencing an empty result.
std::string readAll(const std::string& path) {
  auto r = ReadFile(path);
  return r ? *r : "<" + r.error().message() + ">";
}

// The journal's changes, without its first line (which names the queue.json they follow).
std::string changesIn(const std::string& journal) {
  std::string text = readAll(journal);
  // If the first line has no line feed, find gives npos, npos + 1 wraps to 0 and the whole text is
  // returned, so a check for "no changes" fails as it should.
  return text.starts_with("{\"over\":\"") ? text.substr(text.find('\n') + 1) : "<no first line>";
}

// Speed and Conns are nonzero on purpose: Load clears both, and a test can only see that if they
// were set. Tests that compare whole jobs after a load set them to 0 first.
core::Job sampleJob(std::string id, std::string status) {
  core::Job j;
  j.ID = std::move(id);
  j.URL = "http://127.0.0.1/f.bin";
  j.Dir = "/d";
  j.Filename = "f.bin";
  j.Size = 100;
  j.Done = 40;
  j.Speed = 7;
  j.Conns = 3;
  j.Status = std::move(status);
  j.AddedAt = 1700000000000;
  return j;
}

TEST(StateDirTest, FollowsConfigFolderAndCreatesIt) {
  TempDir tmp;
  const std::string home = tmp.path() + "/home";
  // With a known mask of 022, a folder created with mode 0777 ends up as 0755, the value checked
  // below; the mask of whoever runs the tests would otherwise decide it.
  const mode_t oldMask = ::umask(022);
  struct Case {
    const char* name;
    std::optional<std::string> xdg, home;
    std::string want;  // "" = error
  };
  // The cases share one home, so the first one that falls back to .config creates the folder and
  // the next two find it there. In the last case HOME is a plain file, under which no folder can
  // be made, so StateDir has to report an error.
  const Case cases[] = {
      {"xdg set", tmp.path() + "/xdg", home, tmp.path() + "/xdg/Brisko"},
      {"xdg unset", std::nullopt, home, home + "/.config/Brisko"},
      {"xdg relative counts as unset", "rel/conf", home, home + "/.config/Brisko"},
      {"xdg empty counts as unset", "", home, home + "/.config/Brisko"},
      {"nothing defined", std::nullopt, std::nullopt, ""},
      {"home is a file", std::nullopt, tmp.Write("plainfile", "x"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    auto dir = StateDir();
    if (c.want.empty()) {
      EXPECT_FALSE(dir.ok());
      continue;
    }
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    EXPECT_EQ(*dir, c.want);
    struct stat st{};
    ASSERT_EQ(::stat(c.want.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 0777 drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(StateDir().ok()) << "an existing folder is fine";
  }
  ::umask(oldMask);
}

TEST(DefaultDirTest, PrefersDesktopFolderThenDownloadsThenHome) {
  TempDir tmp;
  const std::string home = tmp.path() + "/home";
  fs::create_directories(home + "/.config");
  // Dl-xdg exists in every case and Gone in none, which is what separates a usable user-dirs entry
  // from one that must be passed over.
  fs::create_directories(home + "/Dl-xdg");
  struct Case {
    const char* name;
    std::string userDirs;  // content of user-dirs.dirs ("" = no file)
    bool downloadsDir, downloadsFile;
    std::string want;
  };
  // In "xdg absolute" there is no Downloads folder, so the expected path can only come from the
  // user-dirs entry. In "xdg folder missing" Downloads does exist, which shows that the search
  // goes on to it and not straight to home.
  const Case cases[] = {
      {"xdg folder", "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Dl-xdg\"\n", true, false, home + "/Dl-xdg"},
      {"xdg absolute", "XDG_DOWNLOAD_DIR=\"" + home + "/Dl-xdg\"\n", false, false, home + "/Dl-xdg"},
      {"xdg folder missing", "XDG_DOWNLOAD_DIR=\"$HOME/Gone\"\n", true, false, home + "/Downloads"},
      {"no xdg entry", "", true, false, home + "/Downloads"},
      {"no Downloads", "", false, false, home},
      {"Downloads is a file", "", false, true, home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same home, so what the previous one left must go first. Downloads may be a
    // folder or a plain file, and remove_all takes either; neither call fails when the path is
    // absent.
    fs::remove_all(home + "/Downloads");
    fs::remove(home + "/.config/user-dirs.dirs");
    if (!c.userDirs.empty()) tmp.Write("home/.config/user-dirs.dirs", c.userDirs);
    if (c.downloadsDir) fs::create_directories(home + "/Downloads");
    if (c.downloadsFile) tmp.Write("home/Downloads", "not a folder");
    EnvGuard env;
    env.Set("HOME", home);
    env.Set("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(DefaultDir(), c.want);
  }
  // Without HOME there is neither a user-dirs file to find nor a home to fall back on, and the
  // answer is the current folder.
  EnvGuard env;
  env.Set("HOME", std::nullopt);
  env.Set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(DefaultDir(), ".");
}

TEST(SaveTest, WritesIndentedRecordsWithoutFinalLineFeed) {
  TempDir dir;
  // Save's result is true on failure, so ASSERT_FALSE demands success. An empty queue is written
  // as an empty list, not as an empty file, which loading would report as damage.
  ASSERT_FALSE(Save(dir.path(), {}));
  EXPECT_EQ(readAll(dir.path() + "/queue.json"), "[]");

  core::Job j = sampleJob("a1", "queued");
  j.Headers["Cookie"] = {"k=v"};
  j.Segs = {{10, 19}};
  ASSERT_FALSE(Save(dir.path(), {j}));
  // The exact text fixes field order, two-space indent and which fields appear: "resumable" is
  // written even when false, while Retries, left at its default, has no entry.
  EXPECT_EQ(readAll(dir.path() + "/queue.json"),
            R"([
  {
    "id": "a1",
    "url": "http://127.0.0.1/f.bin",
    "headers": {
      "Cookie": [
        "k=v"
      ]
    },
    "dir": "/d",
    "filename": "f.bin",
    "size": 100,
    "done": 40,
    "speed": 7,
    "status": "queued",
    "addedAt": 1700000000000,
    "segs": [
      {
        "cur": 10,
        "end": 19
      }
    ],
    "conns": 3,
    "resumable": false
  }
])");
  EXPECT_FALSE(fs::exists(dir.path() + "/queue.json.tmp"));
}

// Both files hold what the browser sent (cookies, sign-in headers): only their owner reads them,
// also when an earlier program left them, or a temporary file of theirs, readable by others.
TEST(SaveTest, StateFilesArePrivateToTheirOwner) {
  TempDir dir;
  // Under this mask a plainly created file would be 0644, so the 0600 expected below has to come
  // from the saving code itself.
  const mode_t oldMask = ::umask(022);
  // Leaving the temporary files behind too matters: reopening an existing file keeps its mode, and
  // renaming it over the target would carry 0644 along.
  for (const char* name : {"queue.json", "queue.json.tmp", "stats.json", "stats.json.tmp"}) {
    ::chmod(dir.Write(name, "old").c_str(), 0644);
  }
  core::Job j = sampleJob("a1", "queued");
  j.Headers["Cookie"] = {"session=secret"};
  ASSERT_FALSE(Save(dir.path(), {j}));
  saveStats(dir.path(), Stats{1, 100});
  ::umask(oldMask);
  for (const char* name : {"queue.json", "stats.json"}) {
    struct stat st{};
    ASSERT_EQ(::stat((dir.path() + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(loadStats(dir.path()), (Stats{1, 100}));
}

// A writer reused across rewrites gives, at every step, the text of rendering the whole list.
TEST(SaveTest, ReusedWriterMatchesAFreshRendering) {
  // The reference text, built from nothing on each call, so it can't depend on what the writer
  // under test remembers.
  auto whole = [](const std::vector<core::Job>& jobs) {
    Json list = Json::array();
    for (const auto& j : jobs) list.push_back(core::ToJson(j));
    return DumpIndented(list);
  };
  core::Job a = sampleJob("a", "downloading"), b = sampleJob("b", "paused"), c = sampleJob("c", "done");
  core::Job a2 = a;
  a2.Done = 90;
  a2.Segs = {{90, 99}};
  core::Job b2 = b;
  b2.Headers["Referer"] = {"http://127.0.0.1/"};
  // The twin has a's ID but c's content. A writer that looked up earlier text by ID alone would
  // render it as a.
  core::Job aTwin = c;
  aTwin.ID = "a";
  // The order counts, because one writer goes through all the steps and each starts from what the
  // last one left. In "removed one back, changed back", for example, a returns with Done 40 after
  // it was last written with 90.
  const std::vector<std::pair<const char*, std::vector<core::Job>>> steps = {
      {"empty", {}},
      {"one", {a}},
      {"three", {a, b, c}},
      {"counters changed", {a2, b, c}},
      {"header added", {a2, b2, c}},
      {"reordered", {c, a2, b2}},
      {"two removed", {b2}},
      {"removed one back, changed back", {a, b2}},
      {"an ID twice", {a, aTwin, a}},
      {"emptied", {}},
      {"after empty", {c}},
  };
  QueueWriter w;
  for (const auto& [name, jobs] : steps) EXPECT_EQ(w.Text(jobs), whole(jobs)) << name;
}

TEST(SaveTest, FailureLeavesOldFile) {
  TempDir dir;
  ASSERT_FALSE(Save(dir.path(), {sampleJob("a1", "queued")}));
  const std::string before = readAll(dir.path() + "/queue.json");
  fs::create_directory(dir.path() + "/queue.json.tmp");  // blocks the temporary file, even for root
  // The new list is empty, so a save that touched queue.json despite the error would show up as a
  // changed text.
  EXPECT_TRUE(Save(dir.path(), {}));
  EXPECT_EQ(readAll(dir.path() + "/queue.json"), before);
}

TEST(LoadTest, MissingFileGivesEmptyQueue) {
  TempDir dir;
  auto none = Load(dir.path());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(dir.path() + "/queue.json")) << "loading writes nothing";
}

// What each kind of damage leaves of a text: the records that decode, and a line for the rest.
TEST(LoadTest, DecodingKeepsEveryReadableRecord) {
  const std::string good = R"({"id":"g1","url":"u","status":"done"})";
  const std::string good2 = R"({"id":"g2","url":"u","status":"paused"})";
  // A cut text yields no records at all, not even the whole ones before the cut. In "cut", "["
  // plus the 37 bytes of good plus 14 more make 52 bytes, and the error is placed at byte 53, one
  // past the end. Damage inside a well-formed list costs only the record concerned, which is
  // numbered from 1, and unknown fields are no problem at all.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> ids;
    std::vector<std::string> problems;  // prefixes
  } cases[] = {
      {"whole", "[" + good + "," + good2 + "]", {"g1", "g2"}, {}},
      {"empty", "", {}, {"the file is empty"}},
      {"blank", " \n", {}, {"the file is empty"}},
      {"cut", "[" + good + ",{\"id\":\"g2\",\"u", {}, {"the file is not valid JSON: it breaks off or goes wrong at byte 53 of 52"}},
      {"cut in a cookie", R"([{"id":"g1","headers":{"Cookie":["session=secret)", {},
       {"the file is not valid JSON: it breaks off or goes wrong at byte "}},
      {"not a list", R"({"id":"x"})", {}, {"the file does not hold a list of downloads"}},
      {"a wrong type", "[" + good + R"(,{"id":"bad","size":"big"},)" + good2 + "]", {"g1", "g2"},
       {"record 2 (id \"bad\") skipped: job: field \"size\": want a whole number"}},
      {"not a record", "[1," + good + "]", {"g1"}, {"record 1 skipped: job: want an object"}},
      {"no id", R"([{"url":"u"},)" + good + "]", {"g1"}, {"record 1 skipped: it has no id"}},
      {"an id twice", "[" + good + "," + good + "]", {"g1"},
       {"record 2 (id \"g1\") skipped: an earlier record has the same id"}},
      {"an unknown field", R"([{"id":"new","url":"u","status":"queued","mirrors":["a","b"],"priority":{"x":1}}])",
       {"new"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueText q = decodeQueue(c.text);
    std::vector<std::string> ids;
    for (const auto& j : q.jobs) ids.push_back(j.ID);
    EXPECT_EQ(ids, c.ids);
    // The loop below indexes both lists by the same i, so a difference in length has to end the
    // test here.
    ASSERT_EQ(q.problems.size(), c.problems.size());
    for (size_t i = 0; i < c.problems.size(); i++) {
      EXPECT_THAT(q.problems[i], ::testing::StartsWith(c.problems[i]));
      EXPECT_EQ(q.problems[i].find("secret"), std::string::npos) << "the log never quotes the file: " << q.problems[i];
    }
  }
}

TEST(LoadTest, UnreadableFileIsAnError) {
  TempDir dir;
  // A folder in the file's place exists but can't be read as a file. That must not pass for an
  // empty queue, as a missing file does.
  fs::create_directory(dir.path() + "/queue.json");
  EXPECT_FALSE(Load(dir.path()).ok());
}

// A job caught verifying is not taken as done: the manager verifies it again.
TEST(LoadTest, InterruptedJobsComeBackStoppedInFileOrder) {
  TempDir dir;
  // Each pair is the status saved and the status expected after a load that isn't asked to resume.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"downloading", "paused"}, {"probing", "paused"}, {"verifying", "verifying"}, {"queued", "queued"},
      {"paused", "paused"},      {"done", "done"},      {"error", "error"},
  };
  std::vector<core::Job> saved;
  for (size_t i = 0; i < cases.size(); ++i) {
    core::Job j = sampleJob("id" + std::to_string(i), cases[i].first);
    // Segs and Retries are set so that the checks below can tell "kept" from "reset to the
    // default".
    j.Segs = {{50, 99}};
    j.Retries = 2;
    saved.push_back(j);
  }
  ASSERT_FALSE(Save(dir.path(), saved));
  auto jobs = Load(dir.path());
  ASSERT_TRUE(jobs.ok());
  ASSERT_EQ(jobs->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const core::Job& j = (*jobs)[i];
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(j.ID, saved[i].ID);
    EXPECT_EQ(j.Status, cases[i].second);
    // Cleared whatever the status, since no transfer is running right after a load.
    EXPECT_EQ(j.Speed, 0);
    EXPECT_EQ(j.Conns, 0);
    EXPECT_EQ(j.Done, 40);
    EXPECT_EQ(j.Retries, 2);
    EXPECT_EQ(j.Segs, saved[i].Segs);
  }
}

// Resuming unfinished downloads at start queues the interrupted ones, from queue.json and from
// the journal alike, and nothing else.
TEST(LoadTest, ResumeUnfinishedQueuesOnlyInterruptedJobs) {
  const std::pair<const char*, const char*> cases[] = {
      {"downloading", "queued"}, {"probing", "queued"}, {"paused", "paused"}, {"queued", "queued"},
      {"verifying", "verifying"}, {"done", "done"},       {"error", "error"},
  };
  TempDir dir;
  std::vector<core::Job> saved;
  for (const auto& [status, _] : cases) saved.push_back(sampleJob(std::string("whole-") + status, status));
  // The same writer makes both saves: the first puts the seven "whole-" jobs in queue.json, the
  // second adds the seven "journal-" ones as journal lines. The prefixes keep the IDs apart, as a
  // repeated ID would be skipped.
  QueueWriter w;
  ASSERT_FALSE(w.Save(dir.path(), saved));
  for (const auto& [status, _] : cases) saved.push_back(sampleJob(std::string("journal-") + status, status));
  ASSERT_FALSE(w.Save(dir.path(), saved));
  for (bool resume : {true, false}) {
    auto jobs = Load(dir.path(), resume);
    ASSERT_TRUE(jobs.ok());
    ASSERT_EQ(jobs->size(), 2 * std::size(cases));
    for (size_t i = 0; i < jobs->size(); ++i) {
      // The 14 loaded jobs run through the seven cases twice. Job 8, for example, is case 8 % 7 =
      // 1, "probing" from the journal: "queued" with resume, "paused" without.
      const auto& [status, resumed] = cases[i % std::size(cases)];
      // One side is made a std::string because comparing two const char* would compare addresses,
      // not text.
      const bool interrupted = std::string(resumed) != status;
      EXPECT_EQ((*jobs)[i].Status, interrupted && !resume ? "paused" : resumed) << (*jobs)[i].ID << " resume " << resume;
      EXPECT_EQ((*jobs)[i].Done, 40) << "the progress is kept";
    }
  }
}

// After the first whole write, each save appends only what changed; loading applies it.
TEST(JournalTest, ASaveAppendsWhatChangedAndLoadAppliesIt) {
  TempDir dir;
  const std::string journal = dir.path() + "/queue.journal";
  std::vector<core::Job> jobs;
  for (const char* id : {"a", "b", "c"}) jobs.push_back(sampleJob(id, "paused"));
  // Load returns both as 0, so any other value would break the comparison of whole jobs below.
  for (auto& j : jobs) j.Speed = j.Conns = 0;
  QueueWriter w;
  ASSERT_FALSE(w.Save(dir.path(), jobs));
  EXPECT_EQ(readAll(dir.path() + "/queue.json"), QueueWriter().Text(jobs)) << "the first save is whole";
  EXPECT_EQ(changesIn(journal), "");
  const std::string whole = readAll(dir.path() + "/queue.json");

  struct Step {
    const char* name;
    std::function<void(std::vector<core::Job>&)> change;
    size_t lines;
  };
  // The steps build on each other: a b c, then a b c d, then a c d, and the rotation by two gives
  // d a c. Even the move costs one line, and an unchanged list adds none.
  const Step steps[] = {
      {"one record changed", [](auto& l) { l[0].Done = 50; }, 1},
      {"one added", [](auto& l) { l.push_back(sampleJob("d", "queued")); l.back().Speed = l.back().Conns = 0; }, 1},
      {"one removed", [](auto& l) { l.erase(l.begin() + 1); }, 1},
      {"moved", [](auto& l) { std::rotate(l.begin(), l.begin() + 2, l.end()); }, 1},
      {"nothing changed", [](auto&) {}, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The journal only grows here, so whatever lies past the old size is what this save added.
    const size_t before = readAll(journal).size();
    step.change(jobs);
    ASSERT_FALSE(w.Save(dir.path(), jobs));
    const std::string added = readAll(journal).substr(before);
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), static_cast<long>(step.lines)) << added;
    EXPECT_LT(added.size(), 400u) << "about the size of the change";
    EXPECT_EQ(readAll(dir.path() + "/queue.json"), whole) << "queue.json is not rewritten";
    // Loading after each step replays all the lines so far over the first queue.json, so a wrong
    // line would also spoil the later steps.
    EXPECT_EQ(*Load(dir.path()), jobs);
  }
}

TEST(JournalTest, DamageIsLeftOutAndKeptAside) {
  struct Case {
    const char* name;
    std::string tail;  // appended to a journal of whole changes
    bool damaged;      // logged and kept aside (a cut last line is a write that never ended)
  };
  const Case cases[] = {
      {"last line cut short", "{\"put\": {\"id\": \"x\", \"url\"", false},
      {"a line that is no change", "not json\n", true},
      {"a record of the wrong type", "{\"put\": {\"id\": \"x\", \"size\": \"big\"}}\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EnvGuard env;
    // The error log falls back to TMPDIR when the state folder can't take it; pointing both at one
    // folder means there is a single place to look.
    env.Set("TMPDIR", dir.path());
    std::vector<core::Job> jobs{sampleJob("a", "paused")};
    jobs[0].Speed = jobs[0].Conns = 0;
    QueueWriter w;
    ASSERT_FALSE(w.Save(dir.path(), jobs));
    jobs[0].Done = 60;
    ASSERT_FALSE(w.Save(dir.path(), jobs));
    auto fd = ::open((dir.path() + "/queue.journal").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, c.tail.data(), c.tail.size()), static_cast<ssize_t>(c.tail.size()));
    ::close(fd);
    EXPECT_EQ(*Load(dir.path()), jobs) << "every readable change applies";
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("queue.journal.damaged-")) aside.push_back(e.path().string());
    EXPECT_EQ(aside.size(), c.damaged ? 1u : 0u);
    // The cut line is dropped silently, so there may be no log at all; that counts as empty.
    const std::string log = ReadFile(dir.path() + "/CorvelDownloadManager-errors.log").value_or("");
    EXPECT_EQ(log.find("queue.journal line 3 skipped") != std::string::npos, c.damaged) << log;
  }
}

// The journal is folded into queue.json once it outgrows it; a program that ended between the
// new queue.json and the new journal loads the new queue.json alone (the old journal follows
// the old one).
TEST(JournalTest, AGrownJournalIsFoldedIntoQueueJson) {
  TempDir dir;
  const std::string journal = dir.path() + "/queue.journal";
  std::vector<core::Job> jobs{sampleJob("a", "paused"), sampleJob("b", "paused")};
  for (auto& j : jobs) j.Speed = j.Conns = 0;
  // The long header makes the record big, so that if each line repeats it, about 520 saves fill 1
  // MiB, far below the limit of 10000 rounds.
  jobs[1].Headers["Cookie"] = {std::string(2000, 'c')};
  QueueWriter w;
  ASSERT_FALSE(w.Save(dir.path(), jobs));
  std::string lastJournal;
  // Runs until a save leaves the journal shorter than before, which is the sign of a fold.
  // lastJournal then still holds the full text from just before it, needed again at the end.
  for (int i = 1; readAll(journal).size() >= lastJournal.size(); ++i) {
    lastJournal = readAll(journal);
    jobs[1].Done = i;
    ASSERT_FALSE(w.Save(dir.path(), jobs));
    ASSERT_LT(i, 10000) << "never folded";
  }
  EXPECT_GT(lastJournal.size(), size_t{1} << 20);
  EXPECT_EQ(changesIn(journal), "");
  // The change that set off the fold must itself be in the new queue.json, since the journal no
  // longer holds any.
  EXPECT_EQ(*parseQueue(readAll(dir.path() + "/queue.json")).rbegin(), jobs[1]);
  EXPECT_EQ(*Load(dir.path()), jobs);

  // The old journal's first line names the previous queue.json, so Load has to ignore it. Were it
  // applied, Done would fall back by one, to the value of the save before the fold.
  ASSERT_FALSE(WriteFileAtomic(journal, lastJournal));  // as if the program ended before starting it again
  EXPECT_EQ(*Load(dir.path()), jobs);
}

TEST(StatsFileTest, CompactTotalsAndLenientReading) {
  TempDir dir;
  EXPECT_EQ(loadStats(dir.path()), Stats{});
  saveStats(dir.path(), Stats{1, 1000});
  EXPECT_EQ(readAll(dir.path() + "/stats.json"), R"({"files":1,"bytes":1000})");
  EXPECT_EQ(loadStats(dir.path()), (Stats{1, 1000}));
  // Unreadable totals count as zero totals, the same as a missing file; loadStats gives its caller
  // no error to handle.
  dir.Write("stats.json", "garbage");
  EXPECT_EQ(loadStats(dir.path()), Stats{});
  saveStats(dir.path() + "/missing/folder", Stats{2, 2});  // ignored, no crash
}

TEST(ErrorLogTest, AppendsTimestampedLinesWithTempFolderFallback) {
  TempDir dir, tmp;
  EnvGuard env;
  env.Set("TMPDIR", tmp.path());
  logError(dir.path(), "first");
  logError(dir.path(), "second");
  const std::string log = readAll(dir.path() + "/CorvelDownloadManager-errors.log");
  EXPECT_THAT(log, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} first\n"
                                "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} second\n"));

  // Nothing can be created beneath a plain file, so this line can't be logged in the given folder
  // and has to land in TMPDIR.
  const std::string notAFolder = dir.Write("file", "x");
  logError(notAFolder, "elsewhere");
  EXPECT_THAT(readAll(tmp.path() + "/CorvelDownloadManager-errors.log"), MatchesRegex(".* elsewhere\n"));
}

}  // namespace
}  // namespace corvel::queue
