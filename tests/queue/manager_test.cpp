// Job operations of the queue manager (no scheduler running).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "core/meta.h"
#include "fixture.h"

namespace corvel::queue::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Puts the queue manager through its job operations and compares what a call leaves behind: the
// record in memory, queue.json in the state folder, and the updates the recorder collected. A test
// that needs existing jobs calls Prepare before Open, since Open builds the manager from what the
// state folder holds at that moment. Deleting the queue file before an operation turns its
// existence afterwards into proof that this operation wrote it. The helpers that clean names,
// checksums and options are tested first, without a manager.
std::vector<std::string> ids(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.ID);
  return out;
}

// Forbidden characters and control characters are replaced one for one, so the seven between x and
// y become seven underscores. Dots and spaces at the end are stripped together until neither is
// left, which takes "name. . .." down to "name". A name made of dots alone comes out empty, so a
// caller must be ready for an empty result.
TEST(NewJobRulesTest, SanitizeName) {
  const std::pair<const char*, const char*> cases[] = {
      {"  report.pdf  ", "report.pdf"},  {"name. . ..", "name"},          {"a:b?c", "a_b_c"},
      {"x\\/*\"<>|y", "x_______y"},       {"tab\there", "tab_here"},       {"...", ""},
      {"", ""},                           {"ok name.txt", "ok name.txt"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeName(in), want) << in;
}

TEST(NewJobRulesTest, NormalizeChecksum) {
  // A bare digest gets its algorithm from its length: 32 digits give md5, 40 sha1, 64 sha256 and
  // 128 sha512. Fifty digits fit none of these and pass through without a prefix, so the failure
  // shows up later, when the file is verified. Text that already has a prefix is lowercased but
  // not respelled: "SHA-256" keeps its hyphen.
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
  // The set swallows repeats, so a size of 50 means that no two of the 50 IDs were equal.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(AddOptionsTest, JsonKeys) {
  AddOptions o{"/d", "f.bin", true, true, "md5:x"};
  // Comparing the dumped text, and not parsed values, pins the spelling and the order of the keys.
  EXPECT_EQ(DumpCompact(ToJson(o)),
            R"({"dir":"/d","filename":"f.bin","paused":true,"autoSort":true,"checksum":"md5:x"})");
  auto back = AddOptionsFromJson(ToJson(o));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, o);
  // A value of the wrong type is an error and is not coerced to false, while absent keys simply
  // keep their defaults, as the empty object shows.
  EXPECT_FALSE(AddOptionsFromJson(Json{{"paused", "yes"}}).ok());
  EXPECT_EQ(*AddOptionsFromJson(Json::object()), AddOptions{});
}

class ManagerTest : public QueueTest {};

TEST_F(ManagerTest, AddBuildsTheRecordWritesAndEmits) {
  Open();
  // The input is untidy on purpose: blanks around the address and the name, a header in lower
  // case, one with an empty value, and one whose name holds a space. The empty header is dropped,
  // "user-agent" becomes "User-Agent", and "x custom" stays as typed.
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
  EXPECT_EQ(j.Size, 0);
  EXPECT_THAT(QueueFile(), HasSubstr("\"id\": \"" + *id + "\""));
  // One call gives one update, and it equals the stored record in full, cleaned name and checksum
  // included.
  ASSERT_EQ(recorder->updates().size(), 1u);
  EXPECT_EQ(recorder->updates()[0], j);

  auto plain = m->Add("http://127.0.0.1/b.bin", {}, "");
  ASSERT_TRUE(plain.ok());
  Job b = Job_(*plain);
  EXPECT_EQ(b.Status, "queued");
  EXPECT_EQ(b.Dir, home.path()) << "no Downloads folder: the home folder";
  EXPECT_TRUE(b.Headers.empty());
}

TEST_F(ManagerTest, EmptyAddressIsRefusedAndNothingStored) {
  Open();
  // The address is trimmed before it is tested, so blanks count as empty. The refusal comes before
  // the job is stored, which is why no file and no update may appear.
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
  // HasURL trims its argument as Add does, but then compares exactly: a different letter case is a
  // different address.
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
  // The address is checked before the job is looked up, so a blank address with an unknown ID
  // reports the address and not the ID.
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
    // The ID joins status and retry time because two rows share the status "queued". With equal
    // IDs the second row would be dropped on loading.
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
    // Prepare and the earlier rows leave a queue file behind. It has to go before the call, or the
    // check on pauseWrites would see an old write.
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
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string& id = prepared[i].ID;
    SCOPED_TRACE(id);
    DropQueueFile();
    recorder->Clear();
    ASSERT_FALSE(m->Resume(id));
    Job r = Job_(id);
    EXPECT_EQ(r.Status, c.afterResume);
    // Resume leaves two kinds of row as they are: a finished job, and a queued one with no retry
    // time. A queued job that waits for a retry does change: its RetryAt goes from kStartMs + 5000
    // to 0, its Retries from 2 to 0, and its message is cleared, so it can start at once.
    const bool changed = std::string(c.status) != "done" && !(std::string(c.status) == "queued" && c.retryAt == 0);
    EXPECT_EQ(r.Error, changed ? "" : "earlier failure");
    EXPECT_EQ(r.Retries, changed ? 0 : 2);
    EXPECT_EQ(r.RetryAt, changed ? 0 : c.retryAt);
    EXPECT_TRUE(QueueFileExists()) << "Resume always writes";
    EXPECT_EQ(recorder->updates().size(), 1u) << "and always emits";
  }
}

TEST_F(ManagerTest, PauseAllAndResumeAllTouchTheRightJobs) {
  std::vector<Job> prepared;
  // Each ID is the job's starting status and stays the same when the status changes, so
  // Job_("paused") below is the job that began as paused.
  for (const char* s : {"queued", "paused", "error", "done"}) {
    Job j = queuedJob(s, "http://127.0.0.1/x");
    j.Status = s;
    prepared.push_back(j);
  }
  Job waiting = queuedJob("waiting", "http://127.0.0.1/x");
  waiting.RetryAt = kStartMs + 10'000;
  waiting.Error = "server returned 503";
  prepared.push_back(waiting);
  Prepare(prepared);
  Open();
  // This differs from Resume on a single job, which would cancel the retry wait.
  m->ResumeAll();
  EXPECT_EQ(Job_("paused").Status, "queued");
  EXPECT_EQ(Job_("error").Status, "queued");
  EXPECT_EQ(Job_("waiting").RetryAt, kStartMs + 10'000) << "ResumeAll leaves a retry wait alone";
  m->PauseAll();
  // The job named "error" is among the paused ones because ResumeAll has just put it back in the
  // queue.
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
  // The first three rows change nothing: up from the first place, down from the last, and a
  // direction that does not exist. None of them is an error, and even these write the file.
  const Case cases[] = {
      {0, "up", {"a", "b", "c"}},     {2, "down", {"a", "b", "c"}},  {1, "sideways", {"a", "b", "c"}},
      {1, "up", {"b", "a", "c"}},     {1, "down", {"a", "c", "b"}},  {0, "bottom", {"b", "c", "a"}},
      {2, "top", {"c", "a", "b"}},    {0, "down", {"b", "a", "c"}},  {2, "bottom", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.direction) + " " + std::to_string(c.index));
    Prepare({queuedJob("a", "u"), queuedJob("b", "u"), queuedJob("c", "u")});
    Open();
    DropQueueFile();
    // The ID is worked out from the index: 2 gives 'a' + 2, which is "c".
    ASSERT_FALSE(m->Move(std::string(1, static_cast<char>('a' + c.index)), c.direction));
    EXPECT_EQ(ids(m->List()), c.want);
    EXPECT_TRUE(QueueFileExists()) << "Move always writes";
    // Reading the file back shows that the new order was saved and does not live in memory alone.
    auto saved = Load(state.path());
    EXPECT_EQ(ids(*saved), c.want);
    EXPECT_TRUE(recorder->updates().empty()) << "Move does not emit";
  }
}

TEST_F(ManagerTest, RemoveKeepsFilesAndWritesEvenForUnknownIDs) {
  Open();
  AddOptions named;
  named.Filename = "a.bin";
  std::string a = Add("http://127.0.0.1/a", named);
  std::string b = Add("http://127.0.0.1/b");
  const std::string file = downloads.Write("a.bin", "data");
  // Drops the updates of the two Add calls, so the empty list at the end speaks for the removals
  // alone.
  recorder->Clear();
  m->Remove(a);
  EXPECT_EQ(ids(m->List()), std::vector<std::string>{b});
  EXPECT_TRUE(fs::exists(file));
  EXPECT_THAT(QueueFile(), ::testing::Not(HasSubstr(a)));
  DropQueueFile();
  m->Remove("unknown");
  EXPECT_TRUE(QueueFileExists());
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
  // A failed job comes back as paused and not as queued, so a new address does not start it by
  // itself. What belonged to the old address is cleared (resolved address, message, retry count
  // and time), while the name and the 50 bytes already counted stay.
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
  // The refused call leaves the address from the successful change in place.
  EXPECT_EQ(m->ChangeURL("queued", " ").message(), "empty url");
  EXPECT_EQ(Job_("queued").URL, "http://127.0.0.1/q2");
}

TEST_F(ManagerTest, ClearCompletedRemovesOnlyFinishedJobs) {
  Job d1 = queuedJob("d1", "u"), q = queuedJob("q", "u"), d2 = queuedJob("d2", "u"), e = queuedJob("e", "u");
  d1.Status = d2.Status = "done";
  e.Status = "error";
  Prepare({q, e});
  Open();
  DropQueueFile();
  // Without a finished job this call skips the write, unlike Move and Remove, which write even
  // when nothing changes.
  m->ClearCompleted();
  EXPECT_FALSE(QueueFileExists()) << "nothing finished: nothing written";
  // The finished jobs stand before and between the others, so the result also shows that the
  // remaining ones keep their relative order.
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
  // This record has its optional fields filled in, so that the comparison after Restart tells the
  // fields that are reset from those that are kept.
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
  // The file with the added .corveldl ending belongs to the download beside it and has to
  // disappear together with it.
  const std::string f = downloads.Write("f.bin", "done"), fMeta = downloads.Write("f.bin.corveldl", "{}");
  const std::string p = downloads.Write("p.bin", "part"), pMeta = downloads.Write("p.bin.corveldl", "{}");
  const std::string g = downloads.Write("g.bin", "good");
  Open();

  // Cancel deletes the file even though the job is done, whereas Restart leaves a finished file on
  // disk.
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
  // Starting from the old record and blanking the reset fields makes this one comparison cover
  // both sides: name, verification result, sizes and finish time are cleared, while resolved
  // address, kind, checksum, headers and the flags survive.
  Job want = again;
  want.Status = "queued";
  want.Filename = want.Verified = "";
  want.Size = want.Done = want.FinishedAt = 0;
  EXPECT_EQ(r, want);
  EXPECT_EQ(recorder->updates().size(), 1u);
  EXPECT_EQ(ids(m->List()), (std::vector<std::string>{"partial", "again"}));
}

TEST_F(ManagerTest, NewFailsOnUnreadableQueueAndRepairsInterruptedJobs) {
  // A directory in place of the file cannot be read as one, whatever the user's rights, so New has
  // to report an error. That differs from a readable file with garbled text, which opens as an
  // empty queue.
  fs::create_directory(state.path() + "/queue.json");
  EXPECT_FALSE(Manager::New(state.path(), options()).ok());
  fs::remove(state.path() + "/queue.json");

  // These are the statuses a process leaves on disk when it ends in the middle of a run. No runner
  // exists after loading, so "downloading" becomes "paused" with its connection count at 0, and
  // "verifying" becomes "done".
  Job dl = queuedJob("dl", "u"), ver = queuedJob("ver", "u");
  dl.Status = "downloading";
  dl.Conns = 4;
  dl.Speed = 99;
  ver.Status = "verifying";
  // The same ID with another address: the first record wins, as the check for "u" shows.
  Job twin = queuedJob("dl", "other");
  Prepare({dl, ver, twin});
  saveStats(state.path(), Stats{3, 300});
  Open();
  EXPECT_EQ(Job_("dl").Status, "paused");
  EXPECT_EQ(Job_("dl").Conns, 0);
  EXPECT_EQ(Job_("ver").Status, "done");
  EXPECT_EQ(ids(m->List()), (std::vector<std::string>{"dl", "ver"})) << "a repeated ID is loaded once";
  EXPECT_EQ(Job_("dl").URL, "u");
  EXPECT_EQ(m->Stats(), (Stats{3, 300}));
  EXPECT_TRUE(recorder->updates().empty()) << "New emits nothing";
}

TEST_F(ManagerTest, GarbledQueueIsReplacedByTheFirstWrite) {
  state.Write("queue.json", "{{{ not json");
  Open();
  EXPECT_TRUE(m->List().empty());
  std::string id = Add("http://127.0.0.1/x");
  // Loading succeeds with just the new job, so the unreadable text was replaced as a whole and not
  // added to.
  auto saved = Load(state.path());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(ids(*saved), std::vector<std::string>{id});
}

TEST_F(ManagerTest, FailedQueueWritesAreLoggedOnceAndLoseNothing) {
  Open();
  fs::create_directory(state.path() + "/queue.json.tmp");  // every save fails, also for root
  std::string id = Add("http://127.0.0.1/x");
  EXPECT_TRUE(m->Get(id).has_value()) << "the queue in memory is unaffected";
  auto log = ReadFile(state.path() + "/CorvelDownloadManager-errors.log");
  ASSERT_TRUE(log.ok());
  // MatchesRegex has to match the whole text and the pattern has room for one line, so a second
  // log entry would fail here.
  EXPECT_THAT(*log, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} save queue\\.json: [^\n]+\n"));
  EXPECT_EQ(recorder->updates().size(), 1u) << "the operation still emits";
}

TEST_F(ManagerTest, MaxConcurrentHasAFloorOfOne) {
  engine.Set(runUntilCancelled());
  Prepare({queuedJob("a", "u"), queuedJob("b", "u")});
  Open();
  // The first wake-up gives the single slot to a, and the second finds it taken. The engine holds
  // a until it is cancelled, so the slot stays occupied to the end of the test.
  m->SetMaxConcurrent(0);
  m->scheduleNext(root);
  m->scheduleNext(root);
  // The check is loose because the runner may already have moved a on from its first status.
  EXPECT_NE(Job_("a").Status, "queued");
  EXPECT_EQ(Job_("b").Status, "queued") << "a limit of 0 means 1";
  m->SetMaxConcurrent(-4);
  m->scheduleNext(root);
  EXPECT_EQ(Job_("b").Status, "queued");
}

}  // namespace
}  // namespace corvel::queue::testing
