// The segmented download driver: runs one job from link to finished file. It probes the link,
// hands FTP and stream playlists to their modules, chooses folder and name, continues a saved
// partial download when the server still has the same file, otherwise cuts a pre-sized file
// into equal ranges, runs one worker per range, lets early finishers take over part of the
// range due to finish last (or race a far slower one for its rest), reports progress four
// times a second and saves a resume checkpoint every two seconds.
//
// Sharing the job record with the queue: Download works on the Job it is given and nothing
// else touches that object while the call runs, so the caller passes a copy of its own record
// (taken under its lock) and the engine writes it without any lock. The queue learns what the
// engine decided while it runs from the progress reports: every report carries the counters
// and, once the file is probed and named, the engine's fields (Progress::Fields), which the
// runner folds into its record under its lock with ApplyProgress. When Download returns, the
// runner copies the engine's final fields into its record with MergeEngineResult, again under
// its lock. The engine never reads or writes the queue's record, so no reader can race it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/job.h"
#include "core/meta.h"
#include "core/probe.h"
#include "core/worker.h"

namespace corvel::core {

// How often a running download saves its resume checkpoint: every 2 s.
Clock::duration checkpointPeriod();
// Tests only: replaces the checkpoint period.
void setCheckpointPeriodForTest(Clock::duration d);

// Number of ranges for a new download; <= 0 means 8. Read at the start of every download.
void SetMaxSegments(int n);
int maxSegmentsSetting();
// The connections a download asks for: the job's own count (at most 32) when it has one, else
// the setting.
int connectionsSetting(const DownloadControl& control);

// Runs one job. job is read and written in place (the caller's own copy, see above); progress
// (may be null) receives reports offered without waiting. No error when the file is complete
// and the job marked "done"; else the error that stopped it, unchanged (a cancellation returns
// the token's error). A server that ignores ranges once several workers run makes it start
// over as one stream. A file that changed on the server starts over (twice at most); answers
// whose validators differ from the probe's are asked about once more, and validators that keep
// changing (machines behind one address) make it start over as one stream that compares only
// the length. Before it is called done the server's version is asked once more. A job the
// server refused connections keeps to the connections it allowed. The job's own connection
// count and speed limit are read through its control (ControlOf), so they may change while it
// runs. Its mirrors that serve the same file as its link get a share of the ranges; a range
// whose mirror fails goes on from the link.
Error Download(const Context& ctx, Job& job, ProgressQueue* progress);

// One attempt; forcedSegments > 0 overrides the planned number of ranges; ignoreValidators
// leaves the probe's validators out (no If-Range, nothing compared but the length).
Error download(const Context& ctx, Job& job, ProgressQueue* progress, int forcedSegments,
               bool ignoreValidators = false);

// How many ranges a fresh download gets: one per MiB at most, up to the setting (8 when it is
// <= 0); one when the size is unknown or the server does not take ranges.
int rangesToPlan(int64_t size, bool ranges, int setting);

// Equal ranges of size bytes (the last takes the remainder); one range, open-ended when the
// size is unknown, when count < 2 or size <= 0.
std::vector<SegMeta> planInitialSegments(int64_t size, int count);

// Creates or truncates path and reserves its size (reserveSpace) when size > 0; the open
// descriptor.
Result<int> openTarget(const std::string& path, int64_t size);
// Reserves size bytes for the open file on its disk where the filesystem can (a resumed file
// gets its holes filled), so that a disk without room fails the job at its start, with an error
// that Is(errDiskFull) and names the folder and the space needed; where the filesystem cannot,
// the file is only sized.
Error reserveSpace(int fd, const std::string& path, int64_t size);

using WorkerList = std::vector<std::unique_ptr<Worker>>;

// Finds work for the worker callerID, whose range is complete. Once every speed is known the
// victim is the range due to finish last at its worker's speed; it is split when its worker
// would need clearly longer than the thief needs to arrive (its last latency), in proportion to
// the two speeds so that both are due to finish together, and only when the piece cut off is at
// least 256 KiB. A rest too small for that, or one whose worker brings nothing, is raced when
// that worker is far slower (see Worker::Race). While a speed is not known yet, the largest
// range of at least 2 MiB not yet written is halved. A split lowers the victim's End and gives
// the caller the piece cut off in one moment, under both workers' RangeMu (a checkpoint sees
// each byte in exactly one range); a race changes no range and marks the victim Raced. Found
// is false when there is nothing worth taking.
struct StolenRange {
  int64_t start = 0, end = 0;
  bool found = false;
  Worker* race = nullptr;  // set: race this worker for [start, end] instead
};
StolenRange steal(const WorkerList& workers, int callerID);

// Writes the side file from the workers' current positions; a failed write is ignored (the
// next checkpoint tries again).
void saveCheckpoint(const std::string& metaPath, const Job& job, const WorkerList& workers, const Probe& probe);

// Runs the workers until all ranges are complete, one fails, or ctx is cancelled; reports
// progress every 250 ms and checkpoints every 2 s. baseDone counts bytes on disk before the
// workers started (a resumed download). Returns when every worker task has ended.
Error runWorkers(const Context& ctx, Job& job, WorkerList& workers, const std::string& metaPath, const Probe& probe,
                 ProgressQueue* progress, int64_t baseDone = 0);

// Speed over the last five quarter-second samples.
class speedRing {
 public:
  // Takes the bytes written in the last quarter second; the average of the last five samples.
  int64_t add(int64_t bytesInTick);

 private:
  int64_t slots_[5] = {0, 0, 0, 0, 0};
  uint64_t tick_ = 0;
};

}  // namespace corvel::core
