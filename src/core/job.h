// The job record (one download, also a row of the persisted queue and of the job list the
// interface receives), its live progress report, and the bounded queue that carries reports
// from the engine to the job's runner.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace corvel::core {

// Request headers: canonical name -> values, sent in addition to the engine's own.
using Header = std::map<std::string, std::vector<std::string>>;

// A job's state word. Kept as text so a queue file written by a newer program loads unchanged.
using Status = std::string;
inline constexpr std::string_view StatusQueued = "queued";
inline constexpr std::string_view StatusProbing = "probing";
inline constexpr std::string_view StatusDownloading = "downloading";
inline constexpr std::string_view StatusPaused = "paused";
inline constexpr std::string_view StatusVerifying = "verifying";
inline constexpr std::string_view StatusDone = "done";
inline constexpr std::string_view StatusError = "error";

// One active byte range: the next offset to write and the last offset, inclusive.
struct Span {
  int64_t Cur = 0;
  int64_t End = 0;
  bool operator==(const Span&) const = default;
};

struct Job {
  std::string ID;
  std::string URL;
  std::string ResolvedURL;
  Header Headers;  // empty = none ("headers": null)
  // Per-download values; zero or empty means "use the settings".
  int Connections = 0;               // connections for this download, 1 to 32
  int64_t SpeedLimit = 0;            // this download's own cap, bytes per second
  std::vector<std::string> Mirrors;  // further links to the same file
  std::string Dir;
  std::string Filename;
  int64_t Size = 0;
  int64_t Done = 0;
  int64_t Speed = 0;
  core::Status Status;
  std::string Error;
  std::string ErrorKind;  // the kind of the last failure (ErrorKindOf); "" when not known
  bool AutoSort = false;
  std::string Kind;  // "" for HTTP(S), "ftp", "hls", "torrent"
  int PartsDone = 0;
  int PartsTotal = 0;
  std::string Checksum;
  std::string Verified;
  int64_t AddedAt = 0;
  int64_t FinishedAt = 0;
  std::vector<Span> Segs;
  int Conns = 0;
  bool Resumable = false;
  int Retries = 0;
  int64_t RetryAt = 0;
  // Torrents ("kind": "torrent").
  std::string InfoHash;          // the torrent's info-hash (hex), known once its metadata is
  std::vector<int> TorrentSkip;  // indexes of the torrent's files not downloaded
  std::string StatusText;        // what a running job is busy with beyond its status ("getting metadata")

  bool operator==(const Job&) const = default;
};

// The job fields the engine decides while it runs (after probing and naming). Carried in every
// progress report so the queue sees them at its next publish without sharing the record.
struct EngineFields {
  std::string Kind;
  std::string ResolvedURL;
  std::string Dir;
  std::string Filename;
  int64_t Size = 0;
  bool Resumable = false;
  bool AutoSort = false;
  std::string InfoHash;
  std::string StatusText;
  bool operator==(const EngineFields&) const = default;
};

// A live report from the engine to the job's runner (not persisted).
struct Progress {
  std::string JobID;
  int64_t Done = 0;
  int64_t Speed = 0;
  int64_t Size = 0;  // learned or estimated during the run (streams); 0 = not reported
  std::vector<Span> Segs;
  int Conns = 0;
  int PartsDone = 0;
  int PartsTotal = 0;  // 0 = not a stream download
  std::optional<EngineFields> Fields;  // absent until the engine has probed and named the file
};

// JSON of the record: fixed key order, omitempty keys left out when zero, "headers" null when
// there are none. Reading ignores unknown keys; a key of the wrong type is an error.
Json ToJson(const Span& s);
Json ToJson(const Job& j);
Result<Job> JobFromJson(const Json& j);
Json HeaderToJson(const Header& h);               // null when empty
Result<Header> HeaderFromJson(const Json& j);     // null -> empty

// Folds a report into the job as the runner does: Done, Speed, Segs and Conns always; Size
// only when positive; PartsDone/PartsTotal only when PartsTotal is positive; the engine's
// fields when present.
void ApplyProgress(Job& job, const Progress& p);
// Copies what the engine decided into another copy of the record.
EngineFields FieldsOf(const Job& job);
void ApplyFields(Job& job, const EngineFields& f);
// After Download returns: copies every field the engine writes (EngineFields, Done, Speed and,
// when it finished, Status, Segs, Conns and FinishedAt) from the engine's copy into the record.
void MergeEngineResult(Job& job, const Job& engineCopy);

// A bounded queue of reports. The engine offers without ever waiting (a full queue drops the
// report); the runner pops with a deadline. Close() marks the end of the run: pops drain what is
// left and then report closed.
class ProgressQueue {
 public:
  explicit ProgressQueue(size_t capacity = 4) : cap_(capacity) {}
  bool Offer(Progress p);
  enum class Pop { report, timeout, closed };
  Pop PopUntil(Clock::time_point deadline, Progress& out);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Progress> items_;
  size_t cap_;
  bool closed_ = false;
};

}  // namespace corvel::core
