// The binding table, settings changes, the window rules and the file actions.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app/fixture.h"
#include "core/download.h"
#include "core/hls_download.h"
#include "core/limit.h"
#include "core/proxy.h"
#include "support/http_server.h"

namespace corvel::app::testing {
namespace {

// Drives an App through Call, which takes a method name and a JSON argument list, and checks three
// things: the answer, the saved settings file, and what the fixture's shell, desktop log and tray
// recorded. Make builds the app and its queue from the options set beforehand, so a test changes
// options first. Start then brings up the window, and job events reach the shell only after it.
// Several cases run against one app in table order, so later rows build on the state earlier rows
// left. Engine values such as the segment count, speed limit, proxy and FFmpeg lookup are
// process-wide, not owned by the app.
TEST_F(AppTest, BindingTableHasExactlyTheMethodNames) {
  Make();
  const std::set<std::string> want = {
      "AddURL", "AddURLs", "AppVersion", "Cancel", "CancelWhenDone", "ChangeOptions", "ChangeURL", "ChooseFolder",
      "ChooseTorrentFile", "ClearCompleted", "DiscardPending", "ExportList", "GetAppInfo", "GetSettings", "GetStats",
      "GetUpdateStatus", "GetWhenDone", "GrabLinks", "HashFile", "HideWindow", "ImportList", "InspectTorrent", "ListJobs",
      "Move", "OpenDownloadsFolder", "OpenExtensionFolder", "OpenFile", "OpenFolder", "OpenURL",
      "OpenUpdatePage", "Pause", "PauseAll", "Quit", "Remove", "Restart", "Resume", "ResumeAll",
      "SaveSettings", "SetSpeedLimit", "SetTorrentFiles", "SetWhenDone", "ShowWindow", "StopSeeding", "ToggleSpeedLimit",
      "TorrentDetails", "TorrentStats"};
  // Guards the list above rather than the app: a name typed twice would collapse in the set, and
  // the count would drop below 46. Adding or removing a binding means changing both the list and
  // this number.
  ASSERT_EQ(want.size(), 46u);
  std::set<std::string> got;
  for (const auto& [name, handler] : app->Bindings()) got.insert(name);
  // Comparing whole sets catches a binding that is missing as well as one that was added without
  // being listed here.
  EXPECT_EQ(got, want);
}

// Runs malformed calls against one started app and compares the exact message of each. A wrong
// type names the argument by its position counted from 1, and a bad field inside an options object
// is named as well. Some rows have well-formed arguments and fail later, such as the unknown job
// id "missing", so they show the wording of that second stage too.
TEST_F(AppTest, BadArgumentsFailWithAClearMessageAndChangeNothing) {
  Make();
  Start();
  const struct {
    const char* method;
    Json args;
    const char* message;
  } cases[] = {
      {"AddURL", Json::array(), "AddURL: expected 1 argument, got 0"},
      {"AddURL", Json::array({42}), "AddURL: argument 1 must be a string"},
      {"AddURL", Json::object(), "AddURL: the arguments must be a list"},
      {"AddURLs", Json::array({"https://h/a.zip"}), "AddURLs: expected 2 arguments, got 1"},
      {"AddURLs", Json::array({"https://h/a.zip", Json::object()}), "AddURLs: argument 1 must be a list of strings"},
      {"AddURLs", Json::array({Json::array({"https://h/a.zip", 1}), Json::object()}),
       "AddURLs: argument 1 must be a list of strings"},
      {"AddURLs", Json::array({Json::array({"https://h/a.zip"}), Json::object({{"paused", "yes"}})}),
       "AddURLs: argument 2: add options: field \"paused\": want true or false"},
      {"AddURLs", Json::array({Json::array({"https://h/a.zip"}), Json::object({{"pendingId", 7}})}),
       "AddURLs: argument 2: add options: field \"pendingId\": want a string"},
      {"AddURLs", Json::array({Json::array({"magnet:?xt=urn:btih:00"}), Json::object({{"torrentSkip", Json::array({-1})}})}),
       "AddURLs: argument 2: add options: field \"torrentSkip\": want a list of file numbers"},
      {"AddURLs", Json::array({Json::array({"magnet:?xt=urn:btih:00"}), Json::object({{"torrentSkip", "1"}})}),
       "AddURLs: argument 2: add options: field \"torrentSkip\": want a list of file numbers"},
      {"SetTorrentFiles", Json::array({"id", Json::array({1.5})}), "SetTorrentFiles: argument 2 must be a list of file numbers"},
      {"SetTorrentFiles", Json::array({"missing", Json::array({1})}), "no such job: missing"},
      {"TorrentDetails", Json::array({"missing"}), "no such job: missing"},
      {"StopSeeding", Json::array({"missing"}), "this download is not seeding"},
      {"InspectTorrent", Json::array({7}), "InspectTorrent: argument 1 must be a string"},
      {"InspectTorrent", Json::array({"file:///etc/passwd"}),
       "not a magnet link or a .torrent file: paste a magnet: link or a .torrent file's address or path"},
      {"InspectTorrent", Json::array({"https://h/a.zip"}),
       "not a magnet link or a .torrent file: paste a magnet: link or a .torrent file's address or path"},
      {"Move", Json::array({"id"}), "Move: expected 2 arguments, got 1"},
      {"Move", Json::array({"id", nullptr}), "Move: argument 2 must be a string"},
      {"SetSpeedLimit", Json::array({"100"}), "SetSpeedLimit: argument 1 must be a whole number"},
      {"SetSpeedLimit", Json::array({1.5}), "SetSpeedLimit: argument 1 must be a whole number"},
      {"SaveSettings", Json::array({"{}"}), "SaveSettings: argument 1 must be a settings object"},
      {"SaveSettings", Json::array({Json::object({{"segments", "4"}})}),
       "SaveSettings: argument 1: \"segments\" must be a whole number"},
      {"SaveSettings", Json::array({Json::object({{"NOTIFY", 1}})}),
       "SaveSettings: argument 1: \"notify\" must be true or false"},
      {"ExportList", Json::array({"id"}), "ExportList: argument 1 must be a list of strings"},
      {"HashFile", Json::array({"id", 256}), "HashFile: argument 2 must be a string"},
      {"ListJobs", Json::array({1}), "ListJobs: expected 0 arguments, got 1"},
      {"SetWhenDone", Json::array({true}), "SetWhenDone: argument 1 must be a string"},
  };
  // A file that does not exist yet reads as "", so the comparison at the end also notices a
  // refused call that creates it.
  const std::string settingsBefore = ReadFile(JoinPath(state.path(), "settings.json")).value_or("");
  for (const auto& c : cases) {
    auto r = Call(c.method, c.args);
    // ASSERT rather than EXPECT, because the next line reads the error, which a successful result
    // does not have.
    ASSERT_FALSE(r.ok()) << c.method << " " << c.args.dump();
    EXPECT_EQ(r.error().message(), c.message) << c.args.dump();
  }
  // The mixed list of a good link and the number 1 must not have queued its good half, so the
  // queue is still empty after the whole table.
  EXPECT_TRUE(mgr->List().empty());
  EXPECT_EQ(ReadFile(JoinPath(state.path(), "settings.json")).value_or(""), settingsBefore);
  // SetWhenDone was called with true instead of a string; the action still has its initial value.
  EXPECT_EQ(app->GetWhenDone(), "none");
}

// The headless service tells the page so: a browser tab there has no program of its own to quit.
TEST_F(AppTest, TheHeadlessServiceSaysSoInItsInfo) {
  // The lookup is replaced so that "ffmpeg" is false even on a machine that has FFmpeg installed.
  core::lookupFFmpeg = [] { return Result<std::string>(Error::New("not found")); };
  // Has to be set before Make, which builds the app from these options.
  options.headless = true;
  Make();
  // The "headless" key appears just in this mode: the same call in
  // SimpleMethodsAnswerInTheirJsonForms gives the other three keys without it.
  EXPECT_EQ(Call("GetAppInfo")->dump(), R"({"version":"1.1.2","ffmpeg":false,"devMode":false,"headless":true})");
}

// What the program keeps of a torrent (resume data, fetched metadata) goes with its job, by
// every way a job leaves the list; a job that stays keeps it.
TEST_F(AppTest, ATorrentsSavedStateLeavesWithItsJob) {
  // The prefix holds 39 hexadecimal digits; the one digit added per job completes a 40-digit info
  // hash and makes the four torrents distinct.
  const std::string magnet = "magnet:?xt=urn:btih:00112233445566778899aabbccddeeff0011223";
  Make(true, {MakeJob("done-bt", magnet + "1", "done", downloads.path()), MakeJob("paused-bt", magnet + "2", "paused", downloads.path()),
              MakeJob("gone-bt", magnet + "3", "paused", downloads.path()), MakeJob("kept-bt", magnet + "4", "paused", downloads.path())});
  // Saved state lies in the "torrents" folder of the state directory and is named after the job
  // id, not the info hash: "done-bt.resume" and "done-bt.metadata". The test writes these itself,
  // so no torrent has to run.
  const std::string dir = JoinPath(state.path(), "torrents");
  std::filesystem::create_directories(dir);
  auto kept = [&](const std::string& id) { return std::filesystem::exists(JoinPath(dir, id + ".resume")); };
  for (const char* id : {"done-bt", "paused-bt", "gone-bt", "kept-bt"}) {
    std::ofstream(JoinPath(dir, std::string(id) + ".resume")) << "d4:name1:xe";
    // The metadata is made as a directory, so removing it takes more than deleting a single file.
    std::filesystem::create_directories(JoinPath(dir, std::string(id) + ".metadata"));
  }
  const struct {
    const char* method;
    Json args;
    const char* gone;  // the job whose state went
  } cases[] = {
      {"ClearCompleted", Json::array(), "done-bt"},
      {"Remove", Json::array({"paused-bt"}), "paused-bt"},
      {"Cancel", Json::array({"gone-bt"}), "gone-bt"},
  };
  // The order matters little because the rows do not overlap: ClearCompleted takes the finished
  // job and leaves the three paused ones, two of which the next rows remove by id.
  for (const auto& c : cases) {
    ASSERT_TRUE(Call(c.method, c.args).ok()) << c.method;
    EXPECT_FALSE(kept(c.gone)) << c.method;
    EXPECT_FALSE(std::filesystem::exists(JoinPath(dir, std::string(c.gone) + ".metadata"))) << c.method;
  }
  // The job that stays is the control: cleaning that wiped the whole folder would pass the checks
  // in the loop but fail here.
  EXPECT_TRUE(kept("kept-bt"));
  ASSERT_EQ(mgr->List().size(), 1u);
}

// Comparing the dumped text, rather than single fields, fixes the key names, their order and the
// value types that the page receives.
TEST_F(AppTest, SimpleMethodsAnswerInTheirJsonForms) {
  core::lookupFFmpeg = [] { return Result<std::string>(Error::New("not found")); };
  Make(true, {MakeJob("j1", "https://h/a.zip", "paused", downloads.path(), "a.zip")});
  EXPECT_EQ(*Call("AppVersion"), Json("1.1.2"));
  EXPECT_EQ(Call("GetAppInfo")->dump(), R"({"version":"1.1.2","ffmpeg":false,"devMode":false})");
  EXPECT_EQ(Call("GetStats")->dump(), R"({"files":0,"bytes":0})");
  // No update check has run here, so the status carries the running version with the other fields
  // empty or false.
  EXPECT_EQ(Call("GetUpdateStatus")->dump(),
            R"({"current":"1.1.2","latest":"","force":false,"url":"","message":"","outdated":false})");
  auto list = Call("ListJobs");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], "j1");
  EXPECT_EQ((*Call("GetSettings"))["downloadDir"], downloads.path());
  // Puts the real lookup back, since the replacement is a global that would outlast this test's
  // app.
  core::lookupFFmpeg = core::lookupFFmpegOnPath;
}

// The queue's error text must come through unchanged, without the method name that argument errors
// carry. Rows with an empty message are calls that find nothing to do and still succeed: removing
// an unknown id, moving in an unknown direction, and clearing a list with no finished job.
TEST_F(AppTest, QueueMethodsPassTheQueuesErrorsThrough) {
  Make(true, {MakeJob("j1", "https://h/a.zip", "paused", downloads.path())});
  const struct {
    const char* method;
    Json args;
    const char* message;  // "" = succeeds
  } cases[] = {
      {"Pause", Json::array({"nope"}), "no such job: nope"},
      {"Resume", Json::array({"nope"}), "no such job: nope"},
      {"Restart", Json::array({"nope"}), "no such job: nope"},
      {"Cancel", Json::array({"nope"}), "no such job: nope"},
      {"Move", Json::array({"nope", "up"}), "no such job: nope"},
      {"ChangeURL", Json::array({"j1", "  "}), "empty url"},
      {"HashFile", Json::array({"nope", "sha256"}), "no such job: nope"},
      {"HashFile", Json::array({"j1", "sha256"}), "download isn't finished yet"},
      {"Remove", Json::array({"nope"}), ""},
      {"Move", Json::array({"j1", "sideways"}), ""},
      {"ClearCompleted", Json::array(), ""},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.args);
    // Tests the first character, so "" means that success is expected.
    if (*c.message) {
      ASSERT_FALSE(r.ok()) << c.method;
      EXPECT_EQ(r.error().message(), c.message);
    } else {
      ASSERT_TRUE(r.ok()) << c.method << ": " << r.error().message();
      // A method with nothing to report answers with JSON null, not an empty string or object.
      EXPECT_TRUE(r->is_null());
    }
  }
  // The paused job survives the three successful rows: it is neither the removed id nor finished.
  EXPECT_EQ(mgr->List().size(), 1u);
}

// The digest is the well-known SHA-256 test value for the three bytes "abc". The algorithm name is
// accepted as "SHA-256", with capitals and a dash, while the unsupported "crc32" gives an error.
TEST_F(AppTest, HashFileHashesTheFinishedFile) {
  downloads.Write("abc.txt", "abc");
  Make(true, {MakeJob("d", "https://h/abc.txt", "done", downloads.path(), "abc.txt")});
  auto r = Call("HashFile", Json::array({"d", "SHA-256"}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(Call("HashFile", Json::array({"d", "crc32"})).ok());
}

TEST_F(AppTest, OnlyHttpsAddressesAreOpened) {
  Make();
  Start();
  for (const char* url : {"http://example.com/", "file:///etc/passwd", "javascript:alert(1)", "HTTPS://x/"}) {
    ASSERT_TRUE(Call("OpenURL", Json::array({url})).ok());
  }
  ASSERT_TRUE(Call("OpenURL", Json::array({"https://example.com/"})).ok());
  // The one accepted address shows that opening works at all; without it an app that opened
  // nothing would pass.
  EXPECT_EQ(shell.opened, std::vector<std::string>{"https://example.com/"});
}

// An update that comes before Start is dropped, not stored for later: the five OnUpdate calls give
// four events. The status chooses the event name, "done" giving job:done and "error" giving
// job:error, while "downloading" and "paused" both give job:update.
TEST_F(AppTest, JobChangesBecomeEventsOnlyOnceTheWindowExists) {
  Make();
  auto job = MakeJob("j", "https://h/a.zip", "downloading");
  mgr->OnUpdate(job);
  EXPECT_TRUE(shell.Events().empty());
  Start();
  for (const char* status : {"downloading", "done", "error", "paused"}) {
    job.Status = status;
    mgr->OnUpdate(job);
  }
  auto ev = shell.Events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].name, "job:update");
  EXPECT_EQ(ev[1].name, "job:done");
  EXPECT_EQ(ev[2].name, "job:error");
  EXPECT_EQ(ev[3].name, "job:update");
  // The payload is the job itself, with its new status.
  EXPECT_EQ(ev[1].payload["status"], "done");
}

// Serves a small page from a local server and reads it back through the binding. Links come out as
// full addresses, so "/a.zip" is expected with the server's address in front, and a page that
// cannot be fetched is an error rather than an empty list.
TEST_F(AppTest, GrabLinksListsThePagesLinks) {
  HttpServer srv;
  FileOptions page;
  page.contentType = "text/html";
  srv.AddFile("/page", "<title>T</title><a href='/a.zip'>A</a><a href='b.mp4'>B</a>", page);
  Make();
  auto r = Call("GrabLinks", Json::array({srv.URL("/page")}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["title"], "T");
  ASSERT_EQ((*r)["links"].size(), 2u);
  EXPECT_EQ((*r)["links"][0]["url"], srv.URL("/a.zip"));
  EXPECT_FALSE(Call("GrabLinks", Json::array({srv.URL("/missing")})).ok());
}

// ---- settings ----

TEST_F(AppTest, SaveSettingsNormalisesAppliesAndSaves) {
  Make();
  settings::Settings s = app->settings();
  // Three values to correct or convert: 99 segments become 32, 0 concurrent downloads become 3,
  // and 100 KB/s reaches the limiter as 100 * 1024 = 102400 bytes per second.
  s.Segments = 99;
  s.MaxConcurrent = 0;
  s.SpeedLimitKB = 100;
  auto r = app->SaveSettings(s);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.settings.Segments, 32);
  EXPECT_EQ(r.settings.MaxConcurrent, 3);
  EXPECT_EQ(core::maxSegmentsSetting(), 32);
  EXPECT_EQ(core::speedLimiter.rate(), 100 * 1024);
  // Reloading from disk shows that the corrected values were written, not the ones passed in.
  auto saved = settings::Load(state.path(), downloads.path());
  EXPECT_EQ(saved, r.settings);

  // The other end of the ranges: 0 segments become 8 instead of being raised to 1, and a negative
  // limit becomes 0, which means no limit.
  s.Segments = 0;
  s.SpeedLimitKB = -5;
  r = app->SaveSettings(s);
  EXPECT_EQ(r.settings.Segments, 8);
  EXPECT_EQ(r.settings.SpeedLimitKB, 0);
  EXPECT_EQ(core::speedLimiter.rate(), 0);
}

// A save with a bad proxy is refused as a whole. The valid change of Segments to 2 that travels
// with it must not reach the settings in memory, the download engine or the file.
TEST_F(AppTest, RefusedProxyLeavesSettingsEngineAndFileUntouched) {
  Make();
  // A working manual proxy is saved first, so that there is a non-default state to lose if the
  // refused save applied even partly.
  settings::Settings good = app->settings();
  good.ProxyMode = "manual";
  good.ProxyURL = "http://127.0.0.1:3128";
  ASSERT_FALSE(app->SaveSettings(good).err);
  const std::string file = *ReadFile(JoinPath(state.path(), "settings.json"));
  // Asks the engine which proxy it would use for an address, since that is where a half-applied
  // change would show.
  const std::string proxyBefore = core::proxyFunc("http://example.com/").value_or("?");

  settings::Settings bad = good;
  bad.ProxyURL = "gopher://127.0.0.1:70";
  bad.Segments = 2;
  auto r = Call("SaveSettings", Json::array({settings::ToJson(bad)}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(app->settings(), good);
  EXPECT_EQ(core::maxSegmentsSetting(), static_cast<int>(good.Segments));
  EXPECT_EQ(core::proxyFunc("http://example.com/").value_or("?"), proxyBefore);
  EXPECT_EQ(*ReadFile(JoinPath(state.path(), "settings.json")), file);
  (void)core::SetProxy("none", "");
}

// Autostart is the one step here that can fail after the settings were accepted. The result then
// carries an error, yet the new values are live in memory while the file still holds the old ones,
// so Dense is true in one and false in the other.
TEST_F(AppTest, AutostartFailureKeepsTheNewSettingsButDoesNotWriteThem) {
  Make();
  log->autostartError = Error::New("read-only folder");
  settings::Settings s = app->settings();
  s.StartWithWindows = true;
  s.Dense = true;
  auto r = app->SaveSettings(s);
  EXPECT_EQ(r.err.message(), "couldn't update Windows startup: read-only folder");
  EXPECT_TRUE(app->settings().Dense);
  EXPECT_FALSE(settings::Load(state.path(), downloads.path()).Dense);
  // Only a change of the switch touches the autostart entry.
  log->autostartError = {};
  // StartWithWindows stays true, which equals the value already in memory, so this save has no
  // switch change to act on and goes through to the file.
  s.Dense = false;
  ASSERT_FALSE(app->SaveSettings(s).err);  // still on: the entry was never written
  // The failed attempt is logged too, and it is the single entry: the second save added none.
  EXPECT_EQ(log->Calls(), (std::vector<std::string>{"autostart on"}));
}

// Each step starts from the limit the previous one left. Setting 300 stores it as limit and last
// limit; setting 0 clears the limit but keeps 300, so the next toggle brings 300 back and the one
// after turns it off. A negative value counts as 0 and likewise leaves the last limit alone.
TEST_F(AppTest, SpeedLimitTogglesBetweenOffAndTheLastLimit) {
  Make();
  Start();
  const struct {
    const char* call;
    int64_t kb;  // for SetSpeedLimit
    int64_t wantLimit, wantLast;
  } steps[] = {
      {"ToggleSpeedLimit", 0, 1024, 1024},  // no last limit: 1024 KB/s
      {"SetSpeedLimit", 300, 300, 300},
      {"SetSpeedLimit", 0, 0, 300},
      {"ToggleSpeedLimit", 0, 300, 300},
      {"ToggleSpeedLimit", 0, 0, 300},
      {"SetSpeedLimit", -7, 0, 300},
  };
  for (const auto& s : steps) {
    // ToggleSpeedLimit takes no argument, so the list must be empty for it or the call would fail
    // on the argument count.
    Json args = std::string(s.call) == "SetSpeedLimit" ? Json::array({s.kb}) : Json::array();
    auto r = Call(s.call, args);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)["speedLimitKB"], s.wantLimit) << s.call << " " << s.kb;
    EXPECT_EQ((*r)["lastLimitKB"], s.wantLast) << s.call << " " << s.kb;
    // The settings count in KB/s and the limiter in bytes per second, so 300 is expected as
    // 307200.
    EXPECT_EQ(core::speedLimiter.rate(), s.wantLimit * 1024);
  }
  std::lock_guard lk(trayState->mu);
  // Start's mark, then one per change, following the limit.
  EXPECT_EQ(trayState->limitChecks, (std::vector<bool>{false, true, true, false, true, false, false}));
}

TEST_F(AppTest, TraysLimitItemTogglesAndAnnouncesTheSettings) {
  Make();
  Start();
  TrayCallbacks cb;
  {
    // The callbacks are copied and the lock released before one runs, because the toggle marks the
    // tray item and those marks belong to the state this mutex guards.
    std::lock_guard lk(trayState->mu);
    cb = trayState->callbacks;
  }
  cb.onToggleLimit();
  auto ev = shell.Events("settings:changed");
  // A change made from the tray does not come from the page, so the page learns of it by this
  // event. With no last limit stored, the toggle turns on 1024 KB/s.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload["speedLimitKB"], 1024);
  cb.onShow();
  EXPECT_EQ(shell.shown, 1);
  cb.onQuit();
  EXPECT_EQ(shell.quits, 1);
}

// ---- window rules ----

TEST_F(AppTest, CloseRulesHideOnlyWithTrayAndCloseToTray) {
  // The window hides when there is a tray, CloseToTray is on and no mandatory update blocks the
  // app; if one of these fails, closing quits. The first row meets all three and each other row
  // breaks exactly one.
  const struct {
    bool tray, closeToTray, blocked;
    bool hides;
  } cases[] = {
      {true, true, false, true},
      {false, true, false, false},
      {true, false, false, false},
      {true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tray << c.closeToTray << c.blocked);
    FakeShell sh;
    TempDir st;
    {
      // The setting is saved to disk first, since each case builds its own app from its own state
      // folder instead of using the fixture's.
      settings::Settings s = settings::Defaults(downloads.path());
      s.CloseToTray = c.closeToTray;
      ASSERT_FALSE(settings::Save(st.path(), s));
    }
    queue::Options qo;
    qo.download = idleEngine();
    auto m = queue::Manager::New(st.path(), qo);
    ASSERT_TRUE(m.ok());
    Options o;
    // A null tray state makes a desktop without a tray, where a hidden window could not be brought
    // back from the tray.
    o.desktop = FakeDesktop(log, c.tray ? std::make_shared<TrayState>() : nullptr);
    o.defaultDir = downloads.path();
    o.checkUpdate = [&](const Context&) -> Result<update::Status> {
      update::Status s;
      s.Current = "1.1.2";
      s.Latest = "9.0.0";
      // Both flags are needed: Status::Blocking is true only when the update is mandatory and the
      // running version is outdated.
      s.Force = s.Outdated = c.blocked;
      return s;
    };
    auto a = App::NewApp(*m, st.path(), o);
    a->startup(sh);
    if (c.blocked) {
      // The block takes effect once a check has delivered its status, so the check is run here
      // before the window is closed.
      ASSERT_TRUE(a->checkUpdate());
    }
    // The page's close button.
    a->HideWindow();
    EXPECT_EQ(sh.hidden, c.hides ? 1 : 0);
    // Together with the line above: a close either hides or quits, never both and never neither.
    EXPECT_EQ(sh.quits, c.hides ? 0 : 1);
    // Any other close: after a quit was asked for, the window always closes.
    bool keep = a->beforeClose();
    // True tells the shell to keep the window. In the three quitting cases HideWindow has already
    // asked for a quit, so the answer is false.
    EXPECT_EQ(keep, c.hides);
    a->shutdown();
  }
}

TEST_F(AppTest, ShowWindowRaisesThroughAlwaysOnTopAndQuitWins) {
  Make();
  app->ShowWindow();  // before startup: nothing to show
  Start();
  ASSERT_TRUE(Call("ShowWindow").ok());
  // One, not two: the call made before Start had no window and was ignored without failing.
  EXPECT_EQ(shell.shown, 1);
  // The window is set on top and released again straight away, which brings it to the front
  // without leaving it pinned there.
  EXPECT_EQ(shell.onTop, (std::vector<bool>{true, false}));
  ASSERT_TRUE(Call("Quit").ok());
  EXPECT_EQ(shell.quits, 1);
  // After Quit the close must go through; a true here would keep the window and the program open.
  EXPECT_FALSE(app->beforeClose());
}

// The second shutdown must do nothing: notifications are released once and the tray is stopped
// once.
TEST_F(AppTest, ShutdownReleasesNotificationsAndStopsTheTrayOnce) {
  Make();
  Start();
  app->shutdown();
  app->shutdown();
  EXPECT_EQ(shell.released, 1);
  std::lock_guard lk(trayState->mu);
  EXPECT_EQ(trayState->stops, 1);
}

// ---- file actions and link lists ----

TEST_F(AppTest, FileActionsOpenThroughTheDesktop) {
  downloads.Write("a.zip", "x");
  Make(true, {MakeJob("done", "https://h/a.zip", "done", downloads.path(), "a.zip"),
              MakeJob("gone", "https://h/b.zip", "done", downloads.path(), "b.zip"),
              MakeJob("queued", "https://h/c.zip", "paused", downloads.path())});
  const std::string a = JoinPath(downloads.path(), "a.zip");
  const struct {
    const char* method;
    const char* id;
    // A std::string, unlike the fields above, because some of the texts are joined from the
    // temporary folder's path when the table is built.
    std::string message;  // "" = succeeds
    std::string call;     // what the desktop was asked
  } cases[] = {
      {"OpenFolder", "done", "", "show " + a},
      {"OpenFolder", "gone", "", "open " + downloads.path()},
      {"OpenFolder", "queued", "", "open " + downloads.path()},
      {"OpenFolder", "nope", "no such job: nope", ""},
      {"OpenFile", "done", "", "open " + a},
      {"OpenFile", "queued", "download isn't finished yet", ""},
      {"OpenFile", "gone", "file is no longer at " + JoinPath(downloads.path(), "b.zip"), ""},
      {"OpenFile", "nope", "no such job: nope", ""},
  };
  // A finished download is shown in its folder. If its file is missing, or the job has none yet,
  // OpenFolder falls back to the plain folder, while OpenFile gives an error with the reason.
  for (const auto& c : cases) {
    size_t before = log->Calls().size();
    auto r = Call(c.method, Json::array({c.id}));
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << c.method << " " << c.id << ": " << r.error().message();
      // Exactly one request per success, and below none per failure, so a refused action cannot
      // also open something.
      ASSERT_EQ(log->Calls().size(), before + 1);
      EXPECT_EQ(log->Calls().back(), c.call);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_EQ(log->Calls().size(), before);
    }
  }
  ASSERT_TRUE(Call("OpenDownloadsFolder").ok());
  EXPECT_EQ(log->Calls().back(), "open " + downloads.path());
}

TEST_F(AppTest, ExtensionFolderBesideOrTwoLevelsAboveTheExecutable) {
  TempDir root;
  // Lays out the executable as build/src/corvel, which puts the root folder two levels above the
  // folder that holds it.
  const std::string bin = JoinPath(root.path(), "build/src");
  ASSERT_EQ(::mkdir(JoinPath(root.path(), "build").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  // Captures bin by value because options belongs to the fixture and outlives this local variable.
  options.executablePath = [bin] { return Result<std::string>(JoinPath(bin, "corvel")); };
  Make();

  auto r = Call("OpenExtensionFolder");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "extension folder not found next to Corvel Download Manager — reinstall to restore it");
  // A plain file of the right name does not count as the folder.
  root.Write("extension", "a file, not a folder");
  EXPECT_FALSE(Call("OpenExtensionFolder").ok());

  // The file has to go first, since mkdir fails when the name is already taken.
  ASSERT_EQ(::unlink(JoinPath(root.path(), "extension").c_str()), 0);
  ASSERT_EQ(::mkdir(JoinPath(root.path(), "extension").c_str(), 0755), 0);
  ASSERT_TRUE(Call("OpenExtensionFolder").ok());
  EXPECT_EQ(log->Calls().back(), "open " + JoinPath(root.path(), "extension"));

  // Now both places have the folder, and the one beside the executable wins.
  ASSERT_EQ(::mkdir(JoinPath(bin, "extension").c_str(), 0755), 0);
  ASSERT_TRUE(Call("OpenExtensionFolder").ok());
  EXPECT_EQ(log->Calls().back(), "open " + JoinPath(bin, "extension"));
}

TEST_F(AppTest, ImportAcceptsUpToEightMebibytes) {
  Make();
  Start();
  // 8 << 20 is 8388608 bytes. That size is still accepted, and one byte more is refused.
  const std::string exact(8 << 20, 'a');
  const struct {
    std::string name;
    size_t size;
    bool ok;
  } cases[] = {{"exact.txt", exact.size(), true}, {"over.txt", exact.size() + 1, false}, {"small.txt", 5, true}};
  for (const auto& c : cases) {
    std::string path = downloads.Write(c.name, std::string(c.size, 'a'));
    shell.dialogAnswer = path;
    auto r = Call("ImportList");
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->get<std::string>().size(), c.size);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "file is too large to be a link list");
    }
  }
  ASSERT_FALSE(shell.dialogs.empty());
  EXPECT_EQ(shell.dialogs[0].title, "Import links");
  ASSERT_EQ(shell.dialogs[0].filters.size(), 2u);
  // "All files" shows names without a dot too: GTK matches the pattern literally.
  EXPECT_EQ(shell.dialogs[0].filters[1].patterns, std::vector<std::string>{"*"});

  // Bytes that are not UTF-8 reach the page as replacement characters.
  shell.dialogAnswer = downloads.Write("latin1.txt", "https://h/caf\xe9.zip\r\n");
  // The byte E9 is "é" in Latin-1 but does not form valid UTF-8 before a dot, so it becomes
  // U+FFFD, written as EF BF BD. The line ending CR LF stays as it was.
  EXPECT_EQ(*Call("ImportList"), "https://h/caf\xef\xbf\xbd.zip\r\n");

  shell.dialogAnswer = std::string();  // cancelled
  // Closing the dialog gives an empty text and no error, unlike the two cases below, where the
  // dialog or the reading fails.
  EXPECT_EQ(*Call("ImportList"), "");
  shell.dialogAnswer = Error::New("dialog broke");
  EXPECT_EQ(Call("ImportList").error().message(), "dialog broke");
  shell.dialogAnswer = JoinPath(downloads.path(), "missing.txt");
  EXPECT_FALSE(Call("ImportList").ok());
}

// An empty list and null both mean the whole queue, whatever the jobs' status. Named ids select
// jobs but do not order them: "3", "1" is written as 1, 3. An id that matches no job still gives a
// successful export, of an empty file.
TEST_F(AppTest, ExportWritesTheChosenLinksWithCRLF) {
  Make(true, {MakeJob("1", "https://h/a.zip", "done"), MakeJob("2", "ftp://h/b.iso", "paused"),
              MakeJob("3", "https://h/c.mp4", "queued")});
  Start();
  const std::string path = JoinPath(downloads.path(), "links.txt");
  const struct {
    Json ids;
    std::string text;
  } cases[] = {
      {Json::array(), "https://h/a.zip\r\nftp://h/b.iso\r\nhttps://h/c.mp4\r\n"},
      {nullptr, "https://h/a.zip\r\nftp://h/b.iso\r\nhttps://h/c.mp4\r\n"},
      {Json::array({"3", "1"}), "https://h/a.zip\r\nhttps://h/c.mp4\r\n"},  // queue order
      {Json::array({"gone"}), ""},
  };
  for (const auto& c : cases) {
    shell.dialogAnswer = path;
    auto r = Call("ExportList", Json::array({c.ids}));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, path);
    // All cases write to the same path, so the empty text of the last row also shows that the old
    // content is replaced, not appended to.
    EXPECT_EQ(*ReadFile(path), c.text) << c.ids.dump();
  }
  EXPECT_EQ(shell.dialogs.back().title, "Export links");
  EXPECT_EQ(shell.dialogs.back().filename, "corvel-links.txt");
  shell.dialogAnswer = std::string();
  // A cancelled export answers "" instead of the path, so the page can tell it from a finished
  // one.
  EXPECT_EQ(*Call("ExportList", Json::array({Json::array()})), "");
  shell.dialogAnswer = JoinPath(downloads.path(), "no/such/folder/x.txt");
  EXPECT_FALSE(Call("ExportList", Json::array({Json::array()})).ok());
}

TEST_F(AppTest, ChooseFolderOpensAtTheDownloadFolder) {
  Make();
  Start();
  shell.dialogAnswer = std::string("/picked");
  EXPECT_EQ(*Call("ChooseFolder"), "/picked");
  EXPECT_EQ(shell.dialogs.back().title, "Choose download folder");
  // The dialog starts in the download folder of the current settings, and the answer is the picked
  // path unchanged.
  EXPECT_EQ(shell.dialogs.back().directory, downloads.path());
}

}  // namespace
}  // namespace corvel::app::testing
