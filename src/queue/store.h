// The queue's state files: where they live, the job list (queue.json), the lifetime totals
// (stats.json) and the error log for failed queue writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/job.h"

namespace corvel::queue {

inline constexpr const char* kQueueFile = "queue.json";
// The changes since queue.json was last written whole, one JSON object a line:
// {"put": record} (replaces the record of its id, or adds it at the end), {"del": id},
// {"order": [id, ...]}. Loading applies them in turn over queue.json.
inline constexpr const char* kQueueJournal = "queue.journal";
inline constexpr const char* kStatsFile = "stats.json";
inline constexpr const char* kErrorLog = "CorvelDownloadManager-errors.log";

// Lifetime totals of downloads that ended "done".
struct Stats {
  int64_t Files = 0;  // "files"
  int64_t Bytes = 0;  // "bytes"
  bool operator==(const Stats&) const = default;
};
Json ToJson(const Stats& s);

// The per-user state folder ("Brisko" in the user's configuration folder), created with its
// parents if missing. Fails when no configuration folder is known or it cannot be created.
Result<std::string> StateDir();
// The default download folder: the desktop's download folder, else ~/Downloads, else the home
// folder, else ".". Never fails.
std::string DefaultDir();

// Writes the job list to queue.json (two-space indent, no final line feed, "[]" when empty),
// through a temporary file renamed over the old one. The file is private to its owner (0600):
// it holds the browser's cookies and sign-in headers. The journal beside it starts again empty.
Error Save(const std::string& stateDir, const std::vector<core::Job>& jobs);

// One save's worth of changes: records as they are now (one not saved before goes at the end of
// the list), the ids that went, and the whole order when it changed otherwise.
struct QueueChanges {
  std::vector<core::Job> put;
  std::vector<std::string> del;
  std::optional<std::vector<std::string>> order;
};
// The changes that turn one list into the other.
QueueChanges changesBetween(const std::vector<core::Job>& before, const std::vector<core::Job>& after);

// Keeps the job list on disk at the cost of each change: a whole save writes queue.json (as Save
// does) and empties the journal; each later one appends the records that changed, the ids that
// went and, when it moved, the order, to queue.journal and flushes it to the disk before it
// returns. Once the journal outgrows queue.json (and 1 MiB), the next save must be whole again.
// Not thread-safe.
class QueueWriter {
 public:
  // The file's text for this list.
  static std::string Text(const std::vector<core::Job>& jobs);
  // True before the first whole save, after a failed save and once the journal has grown too
  // long: the next save must be whole.
  bool WantsWhole() const;
  // Writes queue.json whole and starts the journal again empty (also at a clean quit, so the
  // file left behind is the whole list).
  Error SaveWhole(const std::string& stateDir, const std::vector<core::Job>& jobs);
  // Appends the changes to the journal: the cost of a save is the size of its changes, however
  // long the list. An error while WantsWhole.
  Error Append(const std::string& stateDir, const QueueChanges& changes);
  // For callers that hold the whole list at each save (the manager keeps track of its changes
  // instead): saves whole when due, else appends what changed since this writer's last Save.
  Error Save(const std::string& stateDir, const std::vector<core::Job>& jobs);

 private:
  std::vector<core::Job> last;  // the list of the last Save
  bool whole = false;           // queue.json and the journal hold every save so far
  size_t journalBytes = 0;      // appended since the last whole write
  size_t snapshotBytes = 0;     // queue.json's size at the last whole write
};
// Reads queue.json and applies queue.journal over it. A missing file gives an empty list; only a file that exists and cannot be
// read is an error. Every record that decodes is kept; a file with records that do not (or with
// no list at all: cut, empty, not JSON) is kept aside under a name of its own before anything
// can replace it, and the error log names that file and every record skipped. Interrupted
// jobs (saved "downloading" or "probing": running when the program ended, by a quit or a crash)
// come back "paused", or "queued" with resumeUnfinished; a job caught verifying stays so (the
// manager verifies it again), and no job keeps a speed or connection count.
Result<std::vector<core::Job>> Load(const std::string& stateDir, bool resumeUnfinished = false);

// What a queue.json text holds: the records that decode, and a line for each part that does
// not (the whole text when it is no list at all).
struct QueueText {
  std::vector<core::Job> jobs;
  std::vector<std::string> problems;
};
QueueText decodeQueue(std::string_view text, bool resumeUnfinished = false);
// The job list of queue.json's text, by Load's rules (never fails; damage is left out).
std::vector<core::Job> parseQueue(std::string_view text);

// Totals from stats.json; zero when missing or invalid.
Stats loadStats(const std::string& stateDir);
// Writes stats.json compactly (0600, like queue.json); failures are ignored (the totals in
// memory stay right).
void saveStats(const std::string& stateDir, const Stats& s);

// Appends "YYYY-MM-DD HH:MM:SS message\n" (local time) to the error log in the state folder,
// else to the same file in the temporary folder; dropped when neither can be written.
void logError(const std::string& stateDir, const std::string& message);

}  // namespace corvel::queue
