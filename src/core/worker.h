// The range worker: transfers one byte range of the target file over its own connection and
// writes what arrives straight into the file at the right offset, chunk by chunk, with
// retries, stall detection and the shared speed limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/stall.h"
#include "core/transport.h"

namespace corvel::core {

// Marks err as not worth retrying; its text is err's and it unwraps to err.
inline Error permanentError(const Error& err) { return Permanent(err); }

extern const Error errRangeIgnored;  // "server ignored Range, returned 200"
extern const Error errLinkStopped;   // "the download link stopped working (expired or needs sign-in)"

// End of a range that runs until the server stops sending (unknown size): 2^62 - 1.
constexpr int64_t openEnd = (int64_t(1) << 62) - 1;
// HTTP chunks are at most this long: 4 MiB.
constexpr int64_t maxChunk = 4 << 20;
// The receive buffer of a running worker: 1 MiB.
constexpr int64_t workerBuffer = 1 << 20;

// The result of one attempt: an error and whether retrying cannot cure it.
struct attempt {
  Error err;
  bool permanent = false;
};

class Worker;

// A source other than HTTP for a worker's range (FTP). streamFTP makes one attempt at
// [start, end], writing into the worker's file and advancing its counters like the HTTP path.
class ftpSource {
 public:
  virtual ~ftpSource() = default;
  virtual attempt streamFTP(Worker& w, const Context& ctx, int64_t start, int64_t end) = 0;
};

// One active range of a download. The driver reads Cur, End, Reserved and Written while the
// worker runs, and may lower End (by compare-and-swap) above Reserved.
class Worker {
 public:
  int ID = 0;                           // index within the download
  int64_t Start = 0;                    // where the first range began
  std::atomic<int64_t> Cur{0};          // next byte to write
  std::atomic<int64_t> End{0};          // last byte of the range, inclusive
  std::atomic<int64_t> Reserved{-1};    // last byte already requested
  std::atomic<int64_t> Written{0};      // bytes written (progress)
  std::shared_ptr<ftpSource> FTP;       // set: the range comes over FTP
  int File = -1;                        // the shared target, written only with pwrite
  int64_t Total = -1;                   // the download's size, -1 when unknown
  std::string URL;                      // the probe's final address
  Header Hdr;                           // the job's headers
  bool SingleStream = false;            // the download's only worker

  // Fetches [Cur, End] chunk by chunk; no error when the range is complete.
  Error Run(const Context& ctx);

  // One chunk with up to five attempts and back-off between them.
  Error fetchChunk(const Context& ctx, int64_t start, int64_t end);
  // One attempt at [start, end].
  attempt streamRange(const Context& ctx, int64_t start, int64_t end);
  // Writes one piece of body at offset (advancing it, Cur and Written) and paces it through
  // the speed limiter; the guard is paused while the limiter holds the worker.
  attempt copyBody(const Context& ctx, const char* data, size_t n, int64_t& offset, stallGuard& guard);
};

// The first number of a Content-Range value such as "bytes 100-199/1000"; false when the value
// does not have that form.
bool parseContentRangeStart(std::string_view value, int64_t& start);

// True when a 200 answer to a range request looks like the whole file of the expected total.
bool sameFileBody(const Response& resp, int64_t expectedTotal);

// The wait before the second attempt; it doubles for each later one (1, 2, 4, 8 s).
Clock::duration firstBackoff();
// Tests only: shortens the back-off.
void setFirstBackoffForTest(Clock::duration d);

}  // namespace corvel::core
