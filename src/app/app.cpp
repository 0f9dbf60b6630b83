/*
 * Ties the download queue to the settings, the window shell, the tray and the background tasks.
 * NewApp loads and applies the settings before it hooks into the queue manager, whose callbacks
 * then ask whether a job may start and pass job changes to watchers and the page. The shell
 * arrives later, in startup, so code that needs it copes with a null handle. Settings are changed
 * under saveMu, while setMu guards just the stored copy. shutdown cancels the shared life context,
 * and the destructor joins the task threads.
 */
#include "app/app.h"

#include <algorithm>
#include <limits>

#include "core/checksum.h"
#include "core/download.h"
#include "core/hls_download.h"
#include "core/limit.h"
#include "core/proxy.h"
#include "base/files.h"
#include "platform/platform.h"
#include "queue/store.h"
#include "torrent/torrent.h"

namespace corvel::app {

// options has been moved from by the time defaultDir is set, so opts is read instead; opts must
// therefore stay declared before defaultDir.
App::App(std::shared_ptr<queue::Manager> manager, std::string dir, Options options)
    : mgr(std::move(manager)),
      stateDir(std::move(dir)),
      opts(std::move(options)),
      defaultDir(opts.defaultDir.empty() ? queue::DefaultDir() : opts.defaultDir) {}

std::shared_ptr<App> App::NewApp(std::shared_ptr<queue::Manager> manager, std::string stateDir,
                                 Options options) {
  std::shared_ptr<App> a(new App(std::move(manager), std::move(stateDir), std::move(options)));
  // The headless service resumes what was running unless its settings say otherwise.
  a->set = settings::Load(a->stateDir, a->defaultDir, a->opts.headless);
  // Limits, proxy and torrent engine are set up before the callbacks go in, so CanStart never
  // answers ahead of them.
  a->apply(a->set);
  a->installCallbacks(a);
  return a;
}

App::~App() {
  // Cancel comes before the joins, so that tasks watching life can end. The threads hold a plain
  // this, so the object must outlive them.
  life.Cancel();
  std::vector<std::thread> running;
  {
    std::lock_guard lk(tasksMu);
    // Swapped out so that the joins run without tasksMu, which a finishing task might want.
    running.swap(tasks);
  }
  for (auto& t : running) {
    // A task may drop the last reference to the App and so run this destructor itself; a thread
    // cannot join itself.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

// The callbacks hold a weak pointer because the App owns a share of the manager: a strong one
// would form a cycle and neither would be freed. Once the App is gone, CanStart answers false and
// the others do nothing.
void App::installCallbacks(const std::weak_ptr<App>& self) {
  mgr->OnUpdate = [self](const core::Job& job) {
    if (auto a = self.lock()) a->onUpdate(job);
  };
  mgr->CanStart = [self] {
    auto a = self.lock();
    return a && a->canStart();
  };
  mgr->OnFinish = [self](const core::Job& job) {
    if (auto a = self.lock()) a->notify(job);
  };
  mgr->OnIdle = [self] {
    if (auto a = self.lock()) a->queueIdle();
  };
}

void App::emit(const std::string& name, const Json& payload) {
  if (shell::Shell* s = shellHandle()) s->Emit(name, payload);
}

int App::WatchJobs(std::function<void(const core::Job&)> watcher) {
  std::lock_guard lk(watchMu);
  int id = ++lastWatcher;
  // Shared, so that onUpdate can copy the list cheaply and a watcher removed during a call lives
  // until that call returns.
  watchers[id] = std::make_shared<const std::function<void(const core::Job&)>>(std::move(watcher));
  return id;
}

// A call that onUpdate has already copied may still run after this returns, so what the watcher
// captured must outlast it.
void App::UnwatchJobs(int id) {
  std::lock_guard lk(watchMu);
  watchers.erase(id);
}

void App::onUpdate(const core::Job& job) {
  std::vector<std::shared_ptr<const std::function<void(const core::Job&)>>> current;
  {
    std::lock_guard lk(watchMu);
    for (const auto& [id, w] : watchers) current.push_back(w);
  }
  // Called without watchMu, so a watcher may itself call WatchJobs or UnwatchJobs.
  for (const auto& w : current) (*w)(job);
  if (!shellHandle()) return;
  const char* name = job.Status == core::StatusDone    ? "job:done"
                     : job.Status == core::StatusError ? "job:error"
                                                       : "job:update";
  emit(name, core::ToJson(job));
}

// A block from the update state wins over the time window. opts.now, when set, replaces the system
// clock.
bool App::canStart() const {
  if (isBlocked()) return false;
  auto now = opts.now ? opts.now() : std::chrono::system_clock::now();
  return settings().InWindow(now);
}

// ---- settings ----

settings::Settings App::settings() const {
  std::shared_lock lk(setMu);
  return set;
}

void App::apply(const settings::Settings& s) {
  core::SetMaxSegments(static_cast<int>(std::clamp<int64_t>(s.Segments, 1, 32)));
  // Saturates instead of overflowing for absurd limits.
  constexpr int64_t maxKB = std::numeric_limits<int64_t>::max() / 1024;
  // KB to bytes: 500 becomes 512000, and a negative limit becomes 0.
  core::SetRateLimit(std::clamp<int64_t>(s.SpeedLimitKB, 0, maxKB) * 1024);
  (void)core::SetProxy(s.ProxyMode, s.ProxyURL);
  mgr->SetMaxConcurrent(static_cast<int>(std::clamp<int64_t>(s.MaxConcurrent, 0, 1 << 20)));
  torrent::Configure(stateDir, s);
  if (TrayHandle* t = trayHandle()) t->SetLimitChecked(s.SpeedLimitKB > 0);
}

App::SettingsResult App::SaveSettings(const settings::Settings& s) {
  std::lock_guard save(saveMu);
  return saveSettingsLocked(s);
}

// The caller holds saveMu. An error before the swap returns the settings still in force; a later
// one returns next, which is already in effect.
App::SettingsResult App::saveSettingsLocked(const settings::Settings& s) {
  if (Error e = settings::Check(s)) return {settings(), e};
  settings::Settings next = s;
  next.Normalize(defaultDir);
  if (Error e = settings::SealSecret(next)) return {settings(), e};
  if (next.ProxyMode == "manual") {
    // Tried before the swap because apply ignores SetProxy's error.
    if (Error e = core::SetProxy("manual", next.ProxyURL)) return {settings(), e};
  }
  settings::Settings old;
  {
    std::unique_lock lk(setMu);
    old = set;
    set = next;
  }
  // Runs after setMu is released, since settings() takes that lock again.
  apply(next);
  if (next.StartWithWindows != old.StartWithWindows) {
    Error e = opts.desktop.setStartWithWindows
                  ? opts.desktop.setStartWithWindows(next.StartWithWindows)
                  : Error::New("starting with the desktop session is not available here");
    if (e) return {next, Errorf("couldn't update Windows startup: %w", e)};
  }
  return {next, settings::Save(stateDir, next)};
}

App::SettingsResult App::SetSpeedLimit(int64_t kb) {
  std::lock_guard save(saveMu);
  return setSpeedLimitLocked(kb);
}

// The caller holds saveMu. Only a positive limit is remembered: after 500 and then 0, LastLimitKB
// is still 500 for ToggleSpeedLimit to bring back.
App::SettingsResult App::setSpeedLimitLocked(int64_t kb) {
  settings::Settings s = settings();
  if (kb > 0) s.LastLimitKB = kb;
  s.SpeedLimitKB = kb;
  return saveSettingsLocked(s);
}

App::SettingsResult App::ToggleSpeedLimit() {
  // One lock over read and change, so a tray click and a page call cannot undo each other.
  std::lock_guard save(saveMu);
  settings::Settings s = settings();
  if (s.SpeedLimitKB > 0) return setSpeedLimitLocked(0);
  return setSpeedLimitLocked(s.LastLimitKB > 0 ? s.LastLimitKB : 1024);
}

// ---- window rules ----

void App::ShowWindow() {
  shell::Shell* s = shellHandle();
  if (!s) return;
  s->Show();
  // Raising through always-on-top brings the window in front of the active one.
  s->SetAlwaysOnTop(true);
  s->SetAlwaysOnTop(false);
}

// Without a tray icon a hidden window could not be called back from there, so this quits instead,
// as it does when closing to the tray is off or the app is blocked.
void App::HideWindow() {
  shell::Shell* s = shellHandle();
  if (trayHandle() && settings().CloseToTray && !isBlocked()) {
    if (s) s->Hide();
    return;
  }
  Quit();
}

// True means the window was kept and hidden instead of closed.
bool App::beforeClose() {
  if (quitting.load() || isBlocked() || !trayHandle() || !settings().CloseToTray) return false;
  if (shell::Shell* s = shellHandle()) s->Hide();
  return true;
}

void App::Quit() {
  // Set before the shell is told, so a beforeClose reached while quitting does not hide the window
  // instead.
  quitting.store(true);
  if (shell::Shell* s = shellHandle()) s->Quit();
}

void App::OpenURL(const std::string& url) {
  if (!url.starts_with("https://")) return;
  if (shell::Shell* s = shellHandle()) (void)s->OpenURL(url);
}

// ---- hooks ----

void App::startup(shell::Shell& shell) {
  ctx.store(&shell, std::memory_order_release);
  notifyOK.store(!shell.InitNotifications());
  setupTray();
  std::lock_guard lk(tasksMu);
  // Checked under tasksMu: the destructor cancels life before taking that lock, so either no
  // thread starts here or the destructor finds it in tasks.
  if (life.Done()) return;
  tasks.emplace_back([this] { watchClipboard(); });
  tasks.emplace_back([this] { trayTicker(); });
  tasks.emplace_back([this] { watchUpdates(); });
}

void App::setupTray() {
  if (!opts.desktop.startTray || trayHandle()) return;
  TrayCallbacks cb;
  cb.onShow = [this] { ShowWindow(); };
  cb.onPauseAll = [this] { mgr->PauseAll(); };
  cb.onResumeAll = [this] { mgr->ResumeAll(); };
  cb.onQuit = [this] { Quit(); };
  cb.onToggleLimit = [this] {
    SettingsResult r = ToggleSpeedLimit();
    if (shellHandle()) emit("settings:changed", settings::ToPageJson(r.settings));
  };
  trayOwner = opts.desktop.startTray(std::move(cb));
  if (!trayOwner) return;
  // trayOwner keeps the tray alive; tray is the pointer other threads read, published only once it
  // is known not to be null.
  tray.store(trayOwner.get(), std::memory_order_release);
  // apply first ran in NewApp, before there was a tray, so the check mark is brought up to date
  // here.
  trayOwner->SetLimitChecked(settings().SpeedLimitKB > 0);
}

// The exchanges let this run twice without releasing notifications or stopping the tray again.
// Threads are only told to end here.
void App::shutdown() {
  shell::Shell* s = shellHandle();
  if (s && notifyOK.exchange(false)) s->ReleaseNotifications();
  if (TrayHandle* t = trayHandle(); t && !trayStopped.exchange(true)) t->Stop();
  life.Cancel();
}

// ---- small methods ----

Json App::GetAppInfo() const {
  // With no lookup set, the error makes "ffmpeg" false.
  auto ffmpeg = core::lookupFFmpeg ? core::lookupFFmpeg() : Result<std::string>(Error::New("no lookup"));
  Json j = Json::object();
  j["version"] = kVersion;
  j["ffmpeg"] = ffmpeg.ok() && !ffmpeg->empty();
  j["devMode"] = false;
  if (opts.headless) j["headless"] = true;
  return j;
}

Result<std::string> App::HashFile(const std::string& id, const std::string& algorithm) {
  auto job = mgr->Get(id);
  if (!job) return Errorf("no such job: %s", id);
  if (job->Status != core::StatusDone) return Error::New("download isn't finished yet");
  return core::HashFile(JoinPath(job->Dir, job->Filename), algorithm);
}

corvel::Result<grab::Result> App::GrabLinks(const std::string& address) {
  // The context comes from life, so closing down ends a grab as well as the time limit does.
  Context c = life.WithTimeout(opts.timing.grabLimit);
  auto r = grab::Page(c, address, {});
  c.Cancel();
  return r;
}

Result<std::string> App::ChooseFolder() {
  shell::Shell* s = shellHandle();
  if (!s) return Error::New("the window is not open yet");
  shell::DialogOptions d;
  d.title = "Choose download folder";
  d.directory = settings().DownloadDir;
  return s->ChooseFolder(d);
}

// Returns a copy taken under updMu, so OpenUpdatePage calls the shell without holding the lock.
update::Status App::GetUpdateStatus() const {
  std::lock_guard lk(updMu);
  update::Status s = upd;
  if (s.Current.empty()) s.Current = kVersion;
  return s;
}

void App::OpenUpdatePage() {
  update::Status s = GetUpdateStatus();
  if (s.URL.empty()) return;
  if (shell::Shell* sh = shellHandle()) (void)sh->OpenURL(s.URL);
}

// Takes updMu, so it must not be called with that lock held.
bool App::isBlocked() const {
  std::lock_guard lk(updMu);
  return blocked;
}

}  // namespace corvel::app
