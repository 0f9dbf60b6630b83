// An application object over a real queue on a temporary state folder, with a fake shell that
// records what it is asked and answers dialogs, a fake tray and a fake desktop.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/files.h"
#include "queue/store.h"
#include "support/tempdir.h"

namespace corvel::app::testing {

using namespace std::chrono_literals;

// Drives an App through fakes that record what it asks for and return what a test has set. Make
// builds a real queue manager on a temporary folder, wires the fake desktop and tray into the
// options and creates the App; Start then hands it the fake shell. The App may call the fakes from
// several threads, so their lists sit behind mutexes and their counters are atomic. Options, queue
// timings and prepared errors have to be set before the step that uses them.
struct Event {
  std::string name;
  Json payload;
};

class FakeShell : public shell::Shell {
 public:
  Error Run(shell::WindowOptions) override { return {}; }
  // Stores the event before waking waiters, all under the mutex, so WaitEvent cannot miss one sent
  // between its check and its sleep.
  void Emit(const std::string& name, const Json& payload) override {
    std::lock_guard lk(mu);
    events.push_back({name, payload});
    cv.notify_all();
  }
  void Show() override { ++shown; }
  void Hide() override { ++hidden; }
  void Minimise() override {}
  void ToggleMaximise() override {}
  void SetAlwaysOnTop(bool on) override {
    std::lock_guard lk(mu);
    onTop.push_back(on);
  }
  void Quit() override { ++quits; }
  Result<std::string> ChooseFolder(const shell::DialogOptions& o) override { return answer(o); }
  Result<std::string> ChooseOpenFile(const shell::DialogOptions& o) override { return answer(o); }
  Result<std::string> ChooseSaveFile(const shell::DialogOptions& o) override { return answer(o); }
  Error InitNotifications() override { return notifyInitError; }
  Error Notify(const std::string& id, const std::string& title, const std::string& body) override {
    std::lock_guard lk(mu);
    notes.push_back({id, title, body});
    return {};
  }
  void ReleaseNotifications() override { ++released; }
  Error OpenURL(const std::string& url) override {
    std::lock_guard lk(mu);
    opened.push_back(url);
    return {};
  }
  Error SetClipboardText(const std::string&) override { return {}; }

  // An empty name selects every event. The result is a copy, so a test can go through it while
  // other threads keep emitting.
  std::vector<Event> Events(const std::string& name = "") {
    std::lock_guard lk(mu);
    std::vector<Event> out;
    for (const auto& e : events) {
      if (name.empty() || e.name == name) out.push_back(e);
    }
    return out;
  }
  // Searches from the newest event backwards and returns a copy, or nothing if no event has that
  // name.
  std::optional<Event> Last(const std::string& name) {
    std::lock_guard lk(mu);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->name == name) return *it;
    }
    return std::nullopt;
  }
  // Waits (generously) until an event of that name has been sent count times.
  bool WaitEvent(const std::string& name, size_t count = 1) {
    std::unique_lock lk(mu);
    // The predicate counts from the start of the record, so events sent before the call count too.
    // On timeout it returns false rather than failing the test itself.
    return cv.wait_for(lk, 20s, [&] {
      return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                               [&](const Event& e) { return e.name == name; })) >= count;
    });
  }

  // The three file dialogs share this one reply, and each request is kept in dialogs. The default
  // is an empty string with no error.
  Result<std::string> answer(const shell::DialogOptions& o) {
    std::lock_guard lk(mu);
    dialogs.push_back(o);
    return dialogAnswer;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  std::vector<bool> onTop;
  std::vector<shell::DialogOptions> dialogs;
  Result<std::string> dialogAnswer = std::string();
  // Returned by InitNotifications, so it must be set before Start to have an effect.
  Error notifyInitError;
  struct Note {
    std::string id, title, body;
  };
  std::vector<Note> notes;
  std::vector<std::string> opened;
  std::atomic<int> shown{0}, hidden{0}, quits{0}, released{0};
};

// Shared by the test and the FakeTray, so what was recorded stays readable after the App has
// dropped its tray handle.
struct TrayState {
  std::mutex mu;
  std::vector<std::string> tooltips;
  std::vector<bool> limitChecks;
  int stops = 0;
  TrayCallbacks callbacks;
};

class FakeTray : public TrayHandle {
 public:
  explicit FakeTray(std::shared_ptr<TrayState> s) : s_(std::move(s)) {}
  void SetTooltip(const std::string& text) override {
    std::lock_guard lk(s_->mu);
    s_->tooltips.push_back(text);
  }
  void SetLimitChecked(bool on) override {
    std::lock_guard lk(s_->mu);
    s_->limitChecks.push_back(on);
  }
  void Stop() override {
    std::lock_guard lk(s_->mu);
    ++s_->stops;
  }

 private:
  std::shared_ptr<TrayState> s_;
};

// What the fake desktop was asked to do.
struct DesktopLog {
  std::mutex mu;
  std::vector<std::string> calls;  // "open PATH", "show PATH", "power ACTION", "autostart on|off"
  Error autostartError;
  std::string clipboard;
  Error clipboardError;
  // Plays the clipboard's change counter. It starts at 1, so a watcher that begins at 0 sees a
  // change on its first look.
  std::atomic<uint64_t> sequence{1};
  // Counts attempts, including those that return clipboardError.
  std::atomic<int> clipboardReads{0};

  void Record(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  void Copy(std::string text) {
    {
      // The text is stored before the counter moves. In the other order a watcher could see the
      // new number, read the old text and then regard the change as handled.
      std::lock_guard lk(mu);
      clipboard = std::move(text);
    }
    ++sequence;
  }
};

// Each closure holds a shared pointer to the log or tray state, so the state lives as long as the
// desktop functions do.
inline Desktop FakeDesktop(std::shared_ptr<DesktopLog> log, std::shared_ptr<TrayState> tray) {
  Desktop d;
  // Without a tray state startTray stays empty, which is how a test gets a desktop with no tray.
  if (tray) {
    d.startTray = [tray](TrayCallbacks cb) -> std::unique_ptr<TrayHandle> {
      {
        // The lock covers only the store, and the callbacks are kept so that a test can click tray
        // items itself.
        std::lock_guard lk(tray->mu);
        tray->callbacks = cb;
      }
      return std::make_unique<FakeTray>(tray);
    };
  }
  d.clipboardSequence = [log] { return log->sequence.load(); };
  d.clipboardText = [log]() -> Result<std::string> {
    ++log->clipboardReads;
    std::lock_guard lk(log->mu);
    if (log->clipboardError) return log->clipboardError;
    return log->clipboard;
  };
  d.setStartWithWindows = [log](bool on) {
    // Record takes the log's mutex itself, so it has to finish before the lock below; std::mutex
    // cannot be locked twice by one thread. The request is logged even when autostartError is then
    // returned.
    log->Record(std::string("autostart ") + (on ? "on" : "off"));
    std::lock_guard lk(log->mu);
    return log->autostartError;
  };
  d.powerAction = [log](const std::string& action) {
    log->Record("power " + action);
    return Error{};
  };
  d.openPath = [log](const std::string& path) {
    log->Record("open " + path);
    return Error{};
  };
  d.showItem = [log](const std::string& path) {
    log->Record("show " + path);
    return Error{};
  };
  return d;
}

// An engine that never finishes on its own: jobs stay active until paused.
inline queue::Engine idleEngine() {
  return [](const Context& ctx, core::Job&, core::ProgressQueue&) {
    // Blocks the runner until its context is cancelled and then returns the context's error, so a
    // job never reaches success here.
    ctx.WaitDone();
    return ctx.Err();
  };
}

class AppTest : public ::testing::Test {
 protected:
  // Jobs to load from queue.json before the queue starts.
  void SetUp() override {}

  // Builds the queue and the object; call once per test, after writing any state files.
  void Make(bool withTray = true, std::vector<core::Job> jobs = {}) {
    // Jobs go to disk first because the manager is given only the folder and has to load them from
    // there.
    if (!jobs.empty()) {
      ASSERT_FALSE(queue::Save(state.path(), jobs));
    }
    queue::Options qo;
    qo.download = idleEngine();
    qo.timing = queueTiming;
    auto m = queue::Manager::New(state.path(), qo);
    ASSERT_TRUE(m.ok()) << m.error().message();
    mgr = *m;
    trayState = withTray ? std::make_shared<TrayState>() : nullptr;
    options.desktop = FakeDesktop(log, trayState);
    options.defaultDir = downloads.path();
    // A checkUpdate set by the test before Make is kept. The default fails at once, so no test
    // reaches the network by accident.
    if (!options.checkUpdate) {
      options.checkUpdate = [](const Context&) -> Result<update::Status> { return Error::New("offline"); };
    }
    app = App::NewApp(mgr, state.path(), options);
  }
  void Start() { app->startup(shell); }

  Result<Json> Call(const std::string& name, Json args = Json::array()) {
    // Goes through the bindings as the window would, so argument decoding is tested too. An
    // unknown name comes back as an error instead of throwing.
    auto b = app->Bindings();
    auto it = b.find(name);
    if (it == b.end()) return Error::New("no binding " + name);
    return it->second(args);
  }

  void TearDown() override {
    // The App holds a reference to shell, which is declared after it and so destroyed first;
    // shutting down here ends that use in time. The null check covers a test in which Make failed
    // or was not called.
    if (app) app->shutdown();
    app.reset();
  }

  TempDir state, downloads;
  std::shared_ptr<DesktopLog> log = std::make_shared<DesktopLog>();
  std::shared_ptr<TrayState> trayState;
  Options options;
  queue::Timing queueTiming;
  std::shared_ptr<queue::Manager> mgr;
  std::shared_ptr<App> app;
  FakeShell shell;
};

inline core::Job MakeJob(std::string id, std::string url, std::string status, std::string dir = "",
                         std::string filename = "") {
  core::Job j;
  j.ID = std::move(id);
  j.URL = std::move(url);
  j.Status = std::move(status);
  j.Dir = std::move(dir);
  j.Filename = std::move(filename);
  // A fixed time in milliseconds keeps the jobs identical from run to run.
  j.AddedAt = 1'800'000'000'000;
  return j;
}

}  // namespace corvel::app::testing
