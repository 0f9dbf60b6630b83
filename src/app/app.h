// The application object: the page's whole interface to the system (one binding table of 46
// methods) and the system's whole voice towards it (11 events). It owns the settings in force and
// pushes them into the engine, the queue and the tray; turns the queue's callbacks into events and
// notifications; takes browser captures from the instance socket; runs the clipboard watcher, the
// tray tooltip, the when-done countdown and the update watcher; and implements the window rules.
//
// Threads: bound calls, socket requests, the queue's callbacks, tray clicks and the background
// loops all reach the object at once. Its four locks (setMu, whenMu, pendMu, updMu) are never
// nested and never held across a call into the queue, the shell or the tray. saveMu only orders
// whole settings changes (read, change, apply, save) against each other and is taken before any
// of the four.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/job.h"
#include "grab/grab.h"
#include "ipc/pipe.h"
#include "queue/manager.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "update/update.h"

namespace corvel::app {

inline constexpr const char* kVersion = "1.1.2";
inline constexpr const char* kAppName = "Corvel Download Manager";
// Largest link list ImportList reads, inclusive.
inline constexpr int64_t kMaxImportBytes = 8 << 20;

// The options of an add from the page: the queue's options plus two of the dialog's own.
struct AddRequest {
  queue::AddOptions options;  // "dir", "filename", "paused", "autoSort", "checksum", "torrentSkip", ...
  bool allowDuplicates = false;
  std::string pendingId;
};
Result<AddRequest> AddRequestFromJson(const Json& j);

struct AddResult {
  int64_t added = 0;
  std::vector<std::string> duplicates;  // "duplicates": null when empty
};
Json ToJson(const AddResult& r);

// Periods of the background work; tests shorten them.
struct Timing {
  std::chrono::milliseconds clipboard{800};
  std::chrono::milliseconds tray{1000};
  std::chrono::milliseconds countdown{30000};
  std::chrono::milliseconds powerDelay{1000};  // between pausing the queue and the power action
  std::chrono::milliseconds updateAfterSuccess{5 * 60 * 1000};
  std::chrono::milliseconds updateAfterFailure{60 * 1000};
  std::chrono::milliseconds grabLimit{30000};
};

struct Options {
  Desktop desktop;
  Timing timing;
  // Fallback download folder; empty = queue::DefaultDir().
  std::string defaultDir;
  // The update check; empty = the maker's endpoint with this version.
  std::function<Result<update::Status>(const Context&)> checkUpdate;
  // The running executable; empty = platform::ExecutablePath.
  std::function<Result<std::string>()> executablePath;
  // Wall clock for the schedule window and pending ids; empty = the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Run as the headless service: the page has no window of its own to close.
  bool headless = false;
};

class App {
 public:
  // Loads settings.json from stateDir, applies it and installs the queue's callbacks (which hold
  // the object weakly, so the queue may outlive it).
  static std::shared_ptr<App> NewApp(std::shared_ptr<queue::Manager> manager, std::string stateDir,
                                     Options options = {});
  ~App();  // stops the background tasks and waits for them
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The 46 bound methods by name, each checking its JSON arguments (count and types) before
  // anything changes. The handlers refer to this object: it must outlive the shell that runs them.
  shell::Bindings Bindings();

  // Shell hooks. startup keeps a reference to shell for the rest of the object's life.
  void startup(shell::Shell& shell);
  bool beforeClose();
  void shutdown();

  settings::Settings settings() const;
  void apply(const settings::Settings& s);

  // Every change of a job the queue reports, for front ends beside the page (remote control).
  // Watchers run on the reporting task, several at once, without any of the object's locks;
  // after UnwatchJobs returns, a call already under way may still finish.
  int WatchJobs(std::function<void(const core::Job&)> watcher);
  void UnwatchJobs(int id);

  // The instance socket's handler.
  Error fromBrowser(const ipc::Job& request);

  // ---- bound methods, by their names ----
  Result<std::string> AddURL(const std::string& url);
  Result<AddResult> AddURLs(const std::vector<std::string>& lines, const AddRequest& request);
  void DiscardPending(const std::string& pendingId);

  struct SettingsResult {
    settings::Settings settings;  // the settings in force afterwards
    Error err;
  };
  SettingsResult SaveSettings(const settings::Settings& s);
  SettingsResult SetSpeedLimit(int64_t kb);
  SettingsResult ToggleSpeedLimit();

  void ShowWindow();
  void HideWindow();
  void Quit();
  void OpenURL(const std::string& url);

  Json GetAppInfo() const;
  Result<std::string> HashFile(const std::string& id, const std::string& algorithm);
  corvel::Result<grab::Result> GrabLinks(const std::string& address);
  Result<std::string> ChooseFolder();

  std::string SetWhenDone(const std::string& action);
  std::string GetWhenDone() const;
  void CancelWhenDone();

  update::Status GetUpdateStatus() const;
  void OpenUpdatePage();

  Error OpenFolder(const std::string& id);
  Error OpenFile(const std::string& id);
  Error OpenDownloadsFolder();
  Error OpenExtensionFolder();
  Result<std::string> ImportList();
  Result<std::string> ExportList(const std::vector<std::string>& ids);

  // The page in a browser tab fetches a finished file instead of opening it: the file of the job
  // with this id, with OpenFile's checks, and the name to save it as.
  struct FinishedFile {
    std::string path, name;
  };
  Result<FinishedFile> FileToServe(const std::string& id);

  // ---- internal, exposed for the tests ----
  void queueIdle();
  void notify(const core::Job& job);
  bool checkUpdate();
  bool isBlocked() const;
  // One tick of each background loop.
  void trayTick(std::string& lastText);
  void clipboardTick(uint64_t& lastSeq);
  // The tooltip text for a list of jobs.
  static std::string trayText(const std::vector<core::Job>& jobs);
  bool countdownRunning() const;

 private:
  App(std::shared_ptr<queue::Manager> manager, std::string stateDir, Options options);
  void installCallbacks(const std::weak_ptr<App>& self);
  void onUpdate(const core::Job& job);
  bool canStart() const;
  void emit(const std::string& name, const Json& payload);
  shell::Shell* shellHandle() const { return ctx.load(std::memory_order_acquire); }
  TrayHandle* trayHandle() const { return tray.load(std::memory_order_acquire); }
  SettingsResult saveSettingsLocked(const settings::Settings& s);  // saveMu held
  SettingsResult setSpeedLimitLocked(int64_t kb);                  // saveMu held
  void setupTray();
  void watchClipboard();
  void trayTicker();
  void watchUpdates();
  Error openPath(const std::string& path);
  std::string newPendingId();

  std::atomic<shell::Shell*> ctx{nullptr};
  const std::shared_ptr<queue::Manager> mgr;
  const std::string stateDir;
  const Options opts;
  const std::string defaultDir;

  std::unique_ptr<TrayHandle> trayOwner;  // written once by startup, before tray is published
  std::atomic<TrayHandle*> tray{nullptr};
  std::atomic<bool> trayStopped{false};

  std::mutex saveMu;
  mutable std::shared_mutex setMu;
  settings::Settings set;  // setMu

  std::atomic<bool> notifyOK{false};
  std::atomic<bool> quitting{false};

  mutable std::mutex whenMu;
  std::string whenDone = "none";          // whenMu
  std::optional<Context> whenCancel;      // whenMu: exists only while a countdown runs

  mutable std::mutex pendMu;
  std::map<std::string, ipc::Job> pending;  // pendMu
  int64_t lastPendingNs = 0;                // pendMu

  std::mutex watchMu;  // a leaf lock: held only to copy or change the map
  std::map<int, std::shared_ptr<const std::function<void(const core::Job&)>>> watchers;  // watchMu
  int lastWatcher = 0;                                                                    // watchMu

  mutable std::mutex updMu;
  update::Status upd;    // updMu
  bool blocked = false;  // updMu

  const Context life = Context::Background().WithCancel();  // cancelled when the object ends
  std::mutex tasksMu;
  std::vector<std::thread> tasks;  // tasksMu
};

// Byte counts for people: "0 B", "1023 B", "1.5 KB", … "8.0 EB".
std::string humanBytes(int64_t n);

}  // namespace corvel::app
