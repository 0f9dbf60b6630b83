// The download queue: owns every job, its order and state, the concurrency limit and the
// lifetime totals; schedules queued jobs, runs each through the download engine, retries,
// verifies checksums, and keeps the saved state (queue.json and its journal) current.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/job.h"
#include "queue/store.h"

namespace corvel::queue {

// Options of a new job; also part of the interface's add request (fixed JSON keys).
struct AddOptions {
  std::string Dir{};                   // "dir": empty = DefaultDir()
  std::string Filename{};              // "filename": empty = the engine derives it
  bool Paused = false;                 // "paused"
  bool AutoSort = false;               // "autoSort"
  std::string Checksum{};              // "checksum"
  int Connections = 0;                 // "connections": 1 to 32; 0 = the settings' count
  int64_t SpeedLimit = 0;              // "speedLimit": bytes per second; 0 = no own limit
  std::vector<std::string> Mirrors{};  // "mirrors": further http(s)/ftp links to the same file
  std::vector<int> TorrentSkip{};      // "torrentSkip": indexes of a torrent's files not downloaded
  bool operator==(const AddOptions&) const = default;
};
Json ToJson(const AddOptions& o);
// Missing keys keep their zero values; a key of the wrong type is an error.
Result<AddOptions> AddOptionsFromJson(const Json& j);

// Request headers as callers hand them in: one value per name.
using HeaderValues = std::map<std::string, std::string>;

// Per-download values of an existing job; members left empty stay as they are.
struct OptionChange {
  std::optional<int> Connections{};                   // 0 = back to the settings' count
  std::optional<int64_t> SpeedLimit{};                // 0 = no own limit
  std::optional<HeaderValues> Headers{};              // replaces the job's headers; not while it runs
  std::optional<std::vector<std::string>> Mirrors{};  // replaces its mirrors; not while it runs
  // The torrent's files not downloaded (ascending, each once; at least one file kept): through
  // the torrent session while the torrent is in it, else kept for its next run. Not once done.
  std::optional<std::vector<int>> TorrentSkip{};
};

inline constexpr int kMaxConnections = 32;  // a download's own connection count, at most

// The download engine as a runner calls it: runs one job to completion on `job` (the runner's
// own copy of the record, which nobody else touches during the call), offering progress reports
// to `progress` without ever waiting. Returns no error once the file is complete and the job
// marked "done"; returns soon after `ctx` is cancelled.
using Engine = std::function<Error(const Context& ctx, core::Job& job, core::ProgressQueue& progress)>;

// Periods of the scheduler and runners; tests shorten them.
struct Timing {
  std::chrono::milliseconds wake{500};        // scheduler wake period
  std::chrono::milliseconds publish{250};     // runner publish period
  std::chrono::milliseconds runnerGrace{3000};// Cancel/Restart: longest wait for a runner to end
  std::chrono::milliseconds saveBackoff{50};  // persist: wait after failed attempt k is (k+1) × this
  // Runners' ticks save the counters at most this often, however many jobs run; changes of
  // state are written at once.
  std::chrono::milliseconds progressSave{1000};
};

struct Options {
  Engine download;                // empty = the real engine
  std::function<int64_t()> now;   // wall clock in ms since the Unix epoch; empty = the system clock
  Timing timing;
  // Jobs that were running when the program last ended (quit or crash) are queued again at
  // load instead of paused (the setting "resumeAtStart").
  bool resumeUnfinished = false;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Loads the saved queue and stats.json from stateDir; fails only when queue.json exists and
  // cannot be read (a damaged one is kept aside and what can be read of it is loaded). Nothing
  // is emitted.
  static Result<std::shared_ptr<Manager>> New(const std::string& stateDir, Options opts = {});

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Set right after New and not changed afterwards.
  std::function<bool()> CanStart;                  // asked with the queue's lock held: must not call back
  std::function<void(const core::Job&)> OnFinish;  // a run ended "done" or "error"
  std::function<void()> OnIdle;                    // the queue went idle (on a task of its own)
  std::function<void(const core::Job&)> OnUpdate;  // a job the interface shows changed; may run on several tasks at once

  bool HasURL(std::string_view url) const;
  Result<std::string> Add(std::string_view url, const HeaderValues& headers, const std::string& dir);
  // A new job is acknowledged (its ID returned) only once the saved state holds it; when it
  // cannot be written the job is not kept and the error says why and what to do. Its own values
  // are checked as ChangeOptions checks them; a wrong one adds nothing.
  Result<std::string> AddWith(std::string_view url, const HeaderValues& headers, const AddOptions& opts);
  Error Pause(const std::string& id);
  Error Resume(const std::string& id);
  // Stops the job, deletes its file (finished or partial) and side files, and removes it.
  Error Cancel(const std::string& id);
  // Takes the job off the list; its files stay. Unknown IDs are not an error.
  void Remove(const std::string& id);
  // Bulk operations change every job they concern under one hold of the lock and write the
  // state once. PauseAll pauses queued and running jobs; ResumeAll queues paused ones, and failed
  // ones too unless failedToo is false (aria2 clients' unpauseAll leaves failed ones alone).
  void PauseAll();
  void ResumeAll(bool failedToo = true);
  // Downloads the job again from scratch under a freshly chosen name; a finished file stays.
  Error Restart(const std::string& id);
  // direction: "up", "down", "top" or "bottom"; any other word leaves the order unchanged.
  Error Move(const std::string& id, std::string_view direction);
  // Moves the job so that it stands at index (clamped to the list) of the order.
  Error MoveTo(const std::string& id, long index);
  Error ChangeURL(const std::string& id, std::string_view url);
  // Checks every value first (nothing changes when one is wrong; the error says which and what
  // to do), stores them in the job's record and, for a running job, applies the limit at once
  // and the connection count at the next take-over (core::SetJobSpeedLimit/SetJobConnections).
  Error ChangeOptions(const std::string& id, const OptionChange& change);
  void SetMaxConcurrent(int n);
  queue::Stats Stats() const;
  std::vector<core::Job> List() const;
  // A page of the list without copying the rest: copies of the jobs that match (every job when
  // filter is empty), in queue order, after skipping the first `offset` matches, at most `count`.
  using Filter = std::function<bool(const core::Job&)>;
  std::vector<core::Job> List(size_t offset, size_t count, const Filter& filter = {}) const;
  // How many jobs match (every job when filter is empty).
  size_t Count(const Filter& filter = {}) const;
  // Calls fn for each job in queue order, with the queue's lock held: fn must be quick and must
  // not call back into the queue.
  void ForEach(const std::function<void(const core::Job&)>& fn) const;
  // Takes every finished job off the list (their files stay).
  void ClearCompleted();
  std::optional<core::Job> Get(const std::string& id) const;

  // The scheduler loop: first verifies again the jobs loaded as "verifying", then wakes at once
  // when a job is added, resumed or ends, and at least every 500 ms, until ctx is cancelled, then cancels every runner and returns once each has
  // recorded its outcome.
  void Run(const Context& ctx);

  // Internal to the queue (the scheduler, the runners and their tests).
  void scheduleNext(const Context& ctx);
  bool tracked(const std::string& id) const;
  void emit(const core::Job& job) const;
  // Saves the jobs changed since the last save (retried, then logged): the cost follows the
  // change, not the length of the queue. The last attempt's error when every one failed.
  Error persist();
  // A runner's tick: saves unless a save is under way or began less than
  // Timing::progressSave ago (that one holds the counters; the next tick catches up).
  void persistProgress();
  // Waits until no runner is active.
  void waitRunners();

 private:
  Manager(std::string stateDir, Options opts);
  void runJob(Context ctx, std::string id);
  void verify(const std::string& id);
  // The runner of a job loaded as "verifying": its checksum is computed again over the file.
  void verifyAgain(std::string id);
  // A run's end: classifies the engine's result, records the outcome and ends the runner.
  void conclude(const Context& ctx, const std::string& id, const Error& err);
  // Cancels the job's runner, if any, and waits (bounded) until it has ended.
  void stopRunner(const std::string& id);
  core::Job* find(const std::string& id);  // mu held
  bool urlInUse(const std::string& url) const;  // mu held: a listed job has this link
  // Moves the job from index i to target(i, last index), clamped; then persists.
  Error reorder(const std::string& id, const std::function<long(long i, long last)>& target);
  int64_t nowMs() const;
  Error writeQueue();   // saveMu held
  Error saveChanges();  // saveMu held: one attempt
  Error saveWhole();    // saveMu held: queue.json whole, the journal started again
  // Writes the totals as they are now, outside mu (its fsyncs would hold up every other job).
  void saveTotals();
  // Records that the job changed: the next save writes it (mu held).
  void markChanged(const core::Job& j);
  std::vector<core::Job> listLocked() const;  // mu held
  core::Job savedForm(const core::Job& j) const;  // mu held: the record as saved
  // Asks the scheduler loop for a wake now.
  void wake();
  // Clears what a pause or a failure left: the job waits for a slot again (mu held).
  static void resumed(core::Job& j);

  mutable std::mutex mu;
  std::mutex saveMu;
  std::mutex totalsMu;  // one writer of stats.json at a time, each writing the latest totals
  QueueWriter writer;                          // saveMu
  std::optional<Clock::time_point> lastWrite;  // saveMu: when the latest rewrite began
  const std::string stateDir;
  std::map<std::string, core::Job> jobs;
  std::vector<std::string> order;
  std::set<std::string> unsaved;  // jobs changed (or removed) since the last save
  bool reordered = false;         // order changed otherwise than by adding at the end since the last save
  std::optional<Context> loop;        // the scheduler loop's token, once it runs (mu)
  std::set<std::string> interrupted;  // jobs stopped by the quit (mu)
  std::map<std::string, std::function<void()>> cancels;
  int maxConc = 3;
  queue::Stats stats;
  bool wasBusy = false;

  std::set<std::string> running;  // jobs whose runner has not ended yet (mu)
  std::condition_variable runnerEnded;
  std::condition_variable wakeCv;  // with wakeAsked: a wake of the scheduler loop is due
  bool wakeAsked = true;           // the first wake comes at once
  const Options opts;
};

// Internal rules of new jobs, shared with their tests.
std::string newID();
std::string sanitizeName(std::string_view name);
std::string normalizeChecksum(std::string_view text);
// The rules of a job's own values, shared by AddWith and ChangeOptions.
Error checkConnections(int n);
Error checkSpeedLimit(int64_t bytesPerSecond);
// Trimmed, blank entries dropped; an error names the first link that is no http(s)/ftp link.
Result<std::vector<std::string>> cleanMirrors(const std::vector<std::string>& links);
// Canonical names, empty values dropped; an error names the first header holding a line break.
Result<core::Header> cleanHeaders(const HeaderValues& headers);

}  // namespace corvel::queue
