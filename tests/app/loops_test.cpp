// The tray tooltip, the clipboard watcher, when-done, notifications and the update watcher.
#include "app/fixture.h"
#include "base/strings.h"

namespace corvel::app::testing {
namespace {

// Checks the App's background work by calling single steps of it directly, such as trayTick,
// clipboardTick, queueIdle and checkUpdate, instead of waiting for its loops. The tick functions
// take the last seen value from the caller, so a test controls what counts as a change. Effects
// are read back from the fake shell, tray and desktop and from the queue's job list. Nothing here
// runs the manager's scheduler, so a job's status changes only through explicit calls. Where a
// real thread matters, the test waits for an event before going on.
TEST(HumanBytes, OneDecimalInTheLargestFittingUnit) {
  // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in
  // KB, and 1023.999 prints as 1024.0. Plain bytes have no decimal, and negative sizes are shown
  // as zero.
  const struct {
    int64_t n;
    const char* text;
  } cases[] = {
      {-5, "0 B"},           {0, "0 B"},
      {1, "1 B"},            {1023, "1023 B"},
      {1024, "1.0 KB"},      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},
      {5LL << 30, "5.0 GB"}, {INT64_MAX, "8.0 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.text) << c.n;
}

// Probing jobs count as waiting along with queued ones, while paused, done and failed jobs count
// for nothing. Once something downloads, the waiting count is left out and the speeds are added:
// 1024 + 512 = 1536 bytes, shown as 1.5 KB/s.
TEST(TrayText, CountsDownloadingThenWaiting) {
  auto job = [](const char* status, int64_t speed = 0) {
    core::Job j = MakeJob("x", "https://h/", status);
    j.Speed = speed;
    return j;
  };
  const struct {
    std::vector<core::Job> jobs;
    const char* text;
  } cases[] = {
      {{}, "Corvel Download Manager — idle"},
      {{job("paused"), job("done"), job("error")}, "Corvel Download Manager — idle"},
      {{job("queued"), job("probing"), job("paused")}, "Corvel Download Manager — 2 waiting"},
      {{job("downloading", 1024), job("downloading", 512), job("queued")},
       "Corvel Download Manager — 2 downloading · 1.5 KB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(App::trayText(c.jobs), c.text);
}

TEST_F(AppTest, TooltipIsSetOnlyWhenItChanges) {
  Make(true, {MakeJob("a", "https://h/a", "paused")});
  std::string last;
  // This tick must leave last empty. If it stored the idle text, the first tick after Start would
  // see no change and the tray would never get it.
  app->trayTick(last);  // no tray before startup
  Start();
  app->trayTick(last);
  app->trayTick(last);
  mgr->ResumeAll();  // the paused job becomes queued
  app->trayTick(last);
  app->trayTick(last);
  std::lock_guard lk(trayState->mu);
  EXPECT_EQ(trayState->tooltips,
            (std::vector<std::string>{"Corvel Download Manager — idle", "Corvel Download Manager — 1 waiting"}));
}

// ---- clipboard ----

TEST_F(AppTest, ClipboardOffersDownloadableLinksOnly) {
  // This link is already in the queue, so copying it below must not produce an offer, although it
  // ends in .zip.
  Make(true, {MakeJob("q", "https://h/queued.zip", "paused")});
  Start();
  // Blanks around the text are trimmed, but one inside it disqualifies it. The extension matches
  // in either case while the scheme must be lower case, and an ftp link needs no extension. The
  // last case is 10 + 4096 + 4 = 4110 characters, too long to be offered.
  const struct {
    std::string text;
    bool offered;
  } cases[] = {
      {"https://h/file.zip?token=1#x", true},
      {"  https://h/movie.MP4  ", true},
      {"https://h/live/index.m3u8", true},
      {"ftp://h/anything", true},
      {"https://h/page", false},
      {"https://h/page.html", false},
      {"HTTPS://h/file.zip", false},
      {"https://h/a file.zip", false},
      {"see https://h/file.zip", false},
      {"https://h/queued.zip", false},
      {"https://h/" + std::string(4096, 'a') + ".zip", false},
  };
  // Starts below the log's counter and is advanced by clipboardTick, so each Copy in the loop is
  // seen as one new change.
  uint64_t seq = 0;
  for (const auto& c : cases) {
    log->Copy(c.text);
    size_t before = shell.Events("clipboard:link").size();
    app->clipboardTick(seq);
    auto ev = shell.Events("clipboard:link");
    ASSERT_EQ(ev.size(), before + (c.offered ? 1 : 0)) << c.text;
    if (c.offered) {
      // The offer carries the trimmed text with its query and fragment intact.
      EXPECT_EQ(ev.back().payload, std::string(TrimSpace(c.text)));
    }
  }
}

TEST_F(AppTest, ClipboardReadsOnlyOnChangeAndForgetsWhatWasCopiedWhileOff) {
  Make();
  Start();
  // Starting from the current number means only copies made after this point count as changes.
  uint64_t seq = log->sequence;
  log->Copy("https://h/a.zip");
  app->clipboardTick(seq);
  app->clipboardTick(seq);  // no change: no read, no offer
  EXPECT_EQ(log->clipboardReads, 1);
  log->Copy("https://h/a.zip");  // the same link again is offered again
  app->clipboardTick(seq);
  EXPECT_EQ(shell.Events("clipboard:link").size(), 2u);

  settings::Settings s = app->settings();
  s.ClipboardWatch = false;
  ASSERT_FALSE(app->SaveSettings(s).err);
  log->Copy("https://h/b.zip");
  // With the watch off the tick still moves seq forward. That is why the link is not offered when
  // the watch comes back on and nothing new has been copied.
  app->clipboardTick(seq);
  s.ClipboardWatch = true;
  ASSERT_FALSE(app->SaveSettings(s).err);
  app->clipboardTick(seq);
  EXPECT_EQ(shell.Events("clipboard:link").size(), 2u);

  // A failed read skips that change for good.
  log->clipboardError = Error::New("clipboard busy");
  log->Copy("https://h/c.zip");
  app->clipboardTick(seq);
  log->clipboardError = {};
  app->clipboardTick(seq);
  EXPECT_EQ(shell.Events("clipboard:link").size(), 2u);
}

// ---- when-done ----

TEST_F(AppTest, SetWhenDoneArmsOnlyTheFourWords) {
  Make();
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"sleep", "sleep"}, {"hibernate", "hibernate"}, {"shutdown", "shutdown"},
               {"none", "none"},   {"Sleep", "none"},          {"reboot", "none"},
               {"", "none"}};
  // The binding returns what was really armed, and GetWhenDone must agree. Matching is exact, so
  // "Sleep" with a capital disarms just as an unknown word does.
  for (const auto& c : cases) {
    EXPECT_EQ(*Call("SetWhenDone", Json::array({c.in})), c.out);
    EXPECT_EQ(*Call("GetWhenDone"), c.out);
  }
}

TEST_F(AppTest, CountdownCancelledLeavesTheComputerOn) {
  // An hour is far longer than the test, so only the cancel can end the countdown.
  options.timing.countdown = std::chrono::hours(1);
  Make(true, {MakeJob("a", "https://h/a", "queued")});
  Start();
  app->queueIdle();  // nothing armed: nothing happens
  EXPECT_TRUE(shell.Events("whendone:countdown").empty());
  app->SetWhenDone("sleep");
  // queueIdle blocks for the whole countdown, so it needs a thread of its own to let this one
  // cancel it.
  std::thread idle([&] { app->queueIdle(); });
  // Without this wait the call below could arrive first and start the countdown on this thread,
  // where nothing would be left to cancel it.
  ASSERT_TRUE(shell.WaitEvent("whendone:countdown"));
  app->queueIdle();  // a second idle report starts no second countdown
  EXPECT_EQ(shell.Events("whendone:countdown").size(), 1u);
  // The seconds shown to the user stay at 30 although this test set the countdown to an hour, so
  // the payload does not follow that option.
  EXPECT_EQ(shell.Events("whendone:countdown")[0].payload.dump(), R"({"action":"sleep","seconds":30})");
  EXPECT_GE(shell.shown, 1);
  ASSERT_TRUE(Call("CancelWhenDone").ok());
  // After the join the countdown has fully ended, so the checks below cannot race with a late
  // event or power call.
  idle.join();
  EXPECT_EQ(app->GetWhenDone(), "none");
  EXPECT_FALSE(app->countdownRunning());
  EXPECT_TRUE(shell.Events("whendone:fired").empty());
  EXPECT_TRUE(log->Calls().empty());
  // Still queued shows that the queue was not paused, which happens only when the countdown fires.
  EXPECT_EQ(mgr->List()[0].Status, "queued");
}

TEST_F(AppTest, CountdownFiredPausesTheQueueAndRunsThePowerAction) {
  options.timing.countdown = 20ms;
  options.timing.powerDelay = 1ms;
  Make(true, {MakeJob("a", "https://h/a", "queued")});
  Start();
  app->SetWhenDone("hibernate");
  // Runs on this thread and returns after the countdown, the pause and the power action, so the
  // results can be checked without waiting.
  app->queueIdle();
  EXPECT_EQ(shell.Events("whendone:fired").at(0).payload, "hibernate");
  EXPECT_EQ(mgr->List()[0].Status, "paused");
  EXPECT_EQ(log->Calls(), std::vector<std::string>{"power hibernate"});
  EXPECT_EQ(app->GetWhenDone(), "none");
  app->queueIdle();  // not re-armed
  EXPECT_EQ(log->Calls().size(), 1u);
}

// ---- notifications ----

TEST_F(AppTest, NotificationsForFinishedAndFailedJobs) {
  Make();
  auto job = [](const char* status, std::string filename, std::string err, int64_t size = 0) {
    core::Job j = MakeJob("id7", "https://h/x", status, "", std::move(filename));
    j.Error = std::move(err);
    j.Size = size;
    return j;
  };
  // OnFinish is the manager's hook, called here directly, so no job has to run. If this call sent
  // a note, the count of three below would be four.
  mgr->OnFinish(job("done", "a.bin", "", 10));  // before startup: nothing
  Start();
  // The size is added only for a finished job. A failed one shows its error after a dash, or
  // nothing more if the error is empty, and the URL stands in for a missing filename.
  const struct {
    core::Job job;
    const char* title;
    const char* body;
  } cases[] = {
      {job("done", "a.bin", "", 1536), "Download complete", "a.bin · 1.5 KB"},
      {job("error", "", ""), "Download failed", "https://h/x"},
      {job("error", "a.bin", "server said 404"), "Download failed", "a.bin — server said 404"},
  };
  for (const auto& c : cases) mgr->OnFinish(c.job);
  ASSERT_EQ(shell.notes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(shell.notes[i].id, "brisko-id7");
    EXPECT_EQ(shell.notes[i].title, cases[i].title);
    EXPECT_EQ(shell.notes[i].body, cases[i].body);
  }
  settings::Settings s = app->settings();
  s.Notify = false;
  ASSERT_FALSE(app->SaveSettings(s).err);
  mgr->OnFinish(cases[0].job);
  EXPECT_EQ(shell.notes.size(), 3u);
}

TEST_F(AppTest, NoNotificationsWhenTheServiceFailedToStart) {
  Make();
  // Must come before Start, because startup is what tries to set up notifications.
  shell.notifyInitError = Error::New("no notification service");
  Start();
  mgr->OnFinish(MakeJob("a", "https://h/a", "done", "", "a"));
  EXPECT_TRUE(shell.notes.empty());
  // Release is paired with a successful start, so released stays at zero. TearDown shuts down
  // again, so shutdown has to tolerate a second call.
  app->shutdown();
  EXPECT_EQ(shell.released, 0);
}

// ---- update status ----

struct ScriptedUpdates {
  std::mutex mu;
  std::vector<Result<update::Status>> replies;
  size_t next = 0;
  std::atomic<int> calls{0};
  // Hands out the replies in order and then repeats the last: with five replies, a sixth call gets
  // index 4 again. At least one reply is required, or at throws.
  Result<update::Status> Next() {
    std::lock_guard lk(mu);
    ++calls;
    return replies.at(std::min(next++, replies.size() - 1));
  }
};

update::Status Status(std::string latest, bool force, bool outdated) {
  update::Status s;
  s.Current = "1.1.2";
  s.Latest = std::move(latest);
  s.Force = force;
  s.Outdated = outdated;
  s.URL = "https://corvel.example/get";
  return s;
}

TEST_F(AppTest, NewVersionsAreAnnouncedOncePerLatest) {
  auto script = std::make_shared<ScriptedUpdates>();
  script->replies = {Status("1.1.2", false, false), Error::New("offline"), Status("1.2.0", false, true),
                     Status("1.2.0", false, true), Status("1.3.0", false, true)};
  // Only this thread's checks follow the script; the watcher's first check finds no network.
  options.checkUpdate = [script, me = std::this_thread::get_id()](const Context&) -> Result<update::Status> {
    if (std::this_thread::get_id() != me) return Error::New("offline");
    return script->Next();
  };
  Make();
  Start();
  std::vector<bool> ok;
  for (int i = 0; i < 5; ++i) ok.push_back(app->checkUpdate());
  // The result says whether the check itself succeeded, not whether there is an update: only the
  // offline reply gives false, and being up to date gives true.
  EXPECT_EQ(ok, (std::vector<bool>{true, false, true, true, true}));
  auto ev = shell.Events("update:available");
  // Five checks give two events: 1.2.0 is announced on the third check but not on the fourth, and
  // 1.3.0 on the fifth.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].payload["latest"], "1.2.0");
  EXPECT_EQ(ev[1].payload["latest"], "1.3.0");
  EXPECT_FALSE(app->isBlocked());
  EXPECT_EQ((*Call("GetUpdateStatus"))["latest"], "1.3.0");
  ASSERT_TRUE(Call("OpenUpdatePage").ok());
  EXPECT_EQ(shell.opened, std::vector<std::string>{"https://corvel.example/get"});
}

TEST_F(AppTest, RequiredUpdateBlocksOnceAndForAll) {
  auto script = std::make_shared<ScriptedUpdates>();
  script->replies = {Status("2.0.0", true, true)};
  options.checkUpdate = [script](const Context&) { return script->Next(); };
  // With both delays at a millisecond, a watcher that went on after blocking would soon check
  // again and be caught by the count below.
  options.timing.updateAfterSuccess = 1ms;
  options.timing.updateAfterFailure = 1ms;
  Make(true, {MakeJob("a", "https://h/a", "queued"), MakeJob("b", "https://h/b", "paused")});
  ASSERT_TRUE(mgr->CanStart());
  Start();  // the watcher checks at once, blocks and ends for good
  ASSERT_TRUE(shell.WaitEvent("update:required"));
  // Allows up to 50 waits of 2 ms, about 100 ms, for an unwanted second check and stops early if
  // one comes.
  for (int i = 0; i < 50 && script->calls < 2; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(script->calls, 1);
  ASSERT_TRUE(app->checkUpdate());  // the same forced reply again: nothing more
  EXPECT_EQ(shell.Events("update:required").size(), 1u);
  EXPECT_TRUE(shell.Events("update:available").empty());
  EXPECT_TRUE(app->isBlocked());
  // Blocking paused the queued job as well as leaving the paused one alone.
  for (const auto& j : mgr->List()) EXPECT_EQ(j.Status, "paused");

  EXPECT_FALSE(mgr->CanStart());
  SCOPED_TRACE("capture");
  ipc::Job r;
  r.url = "https://h/c.zip";
  EXPECT_EQ(app->fromBrowser(r).message(), "Corvel Download Manager needs an update before it can download");
  // The refused capture added nothing: these are the two jobs the test began with.
  EXPECT_EQ(mgr->List().size(), 2u);
  EXPECT_FALSE(app->beforeClose());
  app->HideWindow();
  // While an update is required neither call hides the window, and the two together ask the shell
  // to quit exactly once.
  EXPECT_EQ(shell.hidden, 0);
  EXPECT_EQ(shell.quits, 1);
}

TEST_F(AppTest, CanStartFollowsTheScheduleWindow) {
  // Fixes the clock at noon local time on 10 January, since tm_mon counts from zero. A tm_isdst of
  // -1 lets mktime work out daylight saving, so the hour is noon in any time zone.
  options.now = [] {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 10;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
  };
  Make();
  // With the schedule off the hour does not matter. The test never calls Start, so the manager's
  // CanStart hook is already in place once the App is built.
  EXPECT_TRUE(mgr->CanStart());
  settings::Settings s = app->settings();
  s.ScheduleOn = true;  // 02:00 to 08:00 by default; it is noon
  ASSERT_FALSE(app->SaveSettings(s).err);
  EXPECT_FALSE(mgr->CanStart());
}

}  // namespace
}  // namespace corvel::app::testing
