// The range worker: transfers one byte range of the target file over its own connection and
// writes what arrives straight into the file at the right offset, with one request for the
// whole range, retries, stall detection and the shared speed limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/limit.h"
#include "core/stall.h"
#include "core/transport.h"

namespace corvel::core {

// Marks err as not worth retrying; its text is err's and it unwraps to err.
inline Error permanentError(const Error& err) { return Permanent(err); }

extern const Error errRangeIgnored;  // "server ignored Range, returned 200"
extern const Error errLinkStopped;   // "the download link stopped working (expired or needs sign-in)"
// A range answer belongs to another version of the file than the probe's (validators, total
// length or encoding differ). Bytes of two versions must never be joined: the driver drops
// the partial data, so the next attempt starts afresh.
extern const Error errFileChanged;   // "the file changed on the server; restart the download"
// A range answer names validators other than the probe's while its length agrees: either the
// file changed, or another machine behind the same address answered with validators of its own.
// The driver asks the server again to tell which.
extern const Error errValidatorsChanged;  // "the server's answers name different versions of the file"
// The server refused this connection (503 or 429) while other connections of the download
// work: the worker gives its range back to them.
extern const Error errConnectionRefused;  // "the server refused another connection"
// The disk has no room for the file (its reservation or a write failed with ENOSPC or EDQUOT);
// errors of this kind carry their own text, naming the file or folder.
extern const Error errDiskFull;      // "no space left on device"

// End of a range that runs until the server stops sending (unknown size): 2^62 - 1.
constexpr int64_t openEnd = (int64_t(1) << 62) - 1;
// The buffer of a running worker: 256 KiB. The body is gathered into a batch of this size
// before one positioned write, so eight workers do not queue on the file's write lock with a
// write per 16 KiB piece (libcurl hands the body over in pieces of at most 16 KiB).
constexpr int64_t workerBuffer = 256 << 10;
// The most one read from the connection takes: 64 KiB. libcurl keeps a buffer of this size per
// connection; a larger one only adds memory, since the pieces it hands over stay 16 KiB.
constexpr int64_t receiveBuffer = 64 << 10;
// A batch that has waited this long is written out with the next piece, so progress and the
// resume checkpoint keep up with a slow connection.
constexpr auto batchAge = std::chrono::milliseconds(100);

// The result of one attempt: an error and whether retrying cannot cure it.
struct attempt {
  Error err;
  bool permanent = false;
  bool refused = false;  // answered 503 or 429: the server may allow fewer connections
};

class Worker;

// Where a worker's range comes from: an address and the validators it answers with.
struct Source {
  std::string URL;
  std::string ETag, LastModified;
};

// A source other than HTTP for a worker's range (FTP). streamFTP makes one attempt at
// [start, end], writing into the worker's file and advancing its counters like the HTTP path.
class ftpSource {
 public:
  virtual ~ftpSource() = default;
  virtual attempt streamFTP(Worker& w, const Context& ctx, int64_t start, int64_t end) = 0;
};

// The request for a new file's first range, sent beside the probe instead of after it, so that
// the first range's data starts one round trip sooner (or, for a file expected to be one range,
// instead of the probe: its head tells what the probe would); or (later) a connection made
// beside the probe for another range, whose request goes out once the range is known. Its
// answer's head is held, the body left unread on the connection, until the driver hands it to
// the worker whose range starts there or drops it; nothing of it is written before it passed
// every check the worker's own request would (partial or whole answer, start, total length,
// validators, encoding, final address).
class HeadStart {
 public:
  // own: the job's own limiter (may be null), for the read size. later: only the connection is
  // made now; the request waits on it for ask (or the destructor, which drops it unsent), so
  // that the connection is ready once the probe has told the ranges.
  HeadStart(const Context& ctx, const std::string& url, const Header& hdr, const limiter* own = nullptr,
            bool later = false);
  ~HeadStart();  // drops an answer nobody took and waits for its request to end
  HeadStart(const HeadStart&) = delete;
  HeadStart& operator=(const HeadStart&) = delete;

  // Runs the held answer as w's attempt at [start, end], waiting at most `patience` for its head.
  // Nothing when there is no answer w may take (the worker then asks on its own).
  std::optional<attempt> take(Worker& w, const Context& ctx, int64_t end, Clock::duration patience);
  // A connection made for later: asks for [start, end] on it (with If-Range when not empty).
  void ask(int64_t start, int64_t end, const std::string& ifRange);
  int64_t start() const;  // where the range asked for starts (0 unless ask said otherwise)
  // Whether a partial answer came, waiting at most `patience` for its head, and waits to be taken.
  bool held(Clock::duration patience) const;
  // The head of the answer that came and waits to be taken (206 or 200), waiting at most
  // `patience` for it; nothing when none came or it is not to be taken.
  std::optional<Response> answer(Clock::duration patience) const;

  struct State;

 private:
  std::shared_ptr<State> s_;
  std::thread transfer_;
};

// One active range of a download. The driver reads Cur, End, Reserved and Written while the
// worker runs. Another worker may lower End (take-over) down to Cur, holding RangeMu; the
// worker holds RangeMu while it writes, so no byte is written past the End in force.
class Worker {
 public:
  int ID = 0;                           // index within the download
  int64_t Start = 0;                    // where the first range began
  std::atomic<int64_t> Cur{0};          // next byte to write
  std::atomic<int64_t> End{0};          // last byte of the range, inclusive
  std::atomic<int64_t> Reserved{-1};    // last byte already requested
  std::atomic<int64_t> Written{0};      // bytes written (progress)
  std::atomic<int64_t> Speed{0};        // recent bytes per second, kept by the driver; 0: not known yet
  // Quarter-second samples behind Speed (counted up to 5): a Speed of 0 over all five is a
  // connection that brings nothing, not one not measured yet.
  std::atomic<int> SpeedTicks{0};
  std::atomic<bool> Raced{false};       // an idle worker is racing it for the rest of its range
  std::atomic<int64_t> Latency{0};      // ns from its last request to the answer's head; 0: not known
  std::shared_ptr<ftpSource> FTP;       // set: the range comes over FTP
  int File = -1;                        // the shared target, written only with pwrite
  std::string Path;                     // the target's path, for messages
  // Held around every write to File. The kernel lets one writer into a file at a time and the
  // others spin for it; waiting here instead took about a fifth less processor time with 16
  // connections.
  std::shared_ptr<std::mutex> FileMu;
  int64_t Total = -1;                   // the download's size, -1 when unknown
  std::string URL;                      // the probe's final address
  Header Hdr;                           // the job's headers
  std::string Site;                     // the job's link: credentials go only to its host
  std::string ETag, LastModified;       // the probe's validators (verbatim; may be empty)
  bool SingleStream = false;            // the download's only worker
  // Asked when the server refuses a connection: true when the worker may give its range back
  // (other connections work); it then returns errConnectionRefused. Unset: it retries.
  std::function<bool()> YieldConnection;
  std::atomic<bool> Parked{false};      // gave its range back: others take it over whole
  // Set while the range comes from a mirror: the first link's source, which the worker moves
  // to when an attempt at the mirror fails (the mirror is not asked again by this worker).
  std::optional<Source> Fallback;
  std::shared_ptr<DownloadControl> Control;  // the job's own limit (may be null)
  limiter* ownLimiter() const { return Control ? &Control->Rate : nullptr; }
  std::unique_ptr<HeadStart> Head;      // set: the first attempt at byte 0 takes this answer
  Clock::duration HeadPatience{};       // how long that attempt waits for the answer's head
  std::mutex RangeMu;                   // guards Cur against End while a batch lands

  // Fetches [Cur, End] with one request, read on until End (which a take-over may lower); no
  // error when the range is complete.
  Error Run(const Context& ctx);

  // Races victim, a far slower worker, for the rest of its range [start, end] with one request
  // while this worker has no range of its own. The answer's bytes that the victim has already
  // written are dropped; once it brings a byte the victim has not, the victim's range ends
  // there and the rest becomes this worker's, in one moment (so no byte is written twice and a
  // checkpoint sees one owner for each byte). Should the victim finish first, the race ends.
  // A race that fails leaves the range to the victim; one that was won goes on with Run.
  void Race(const Context& ctx, Worker& victim, int64_t start, int64_t end);
  // The racer's step for n answer bytes at offset: how many of them to drop (n while the
  // victim has them all), or -1 when the race is lost.
  int64_t joinRace(Worker& victim, int64_t offset, size_t n);
  // Ends the attempt in flight (its range was taken over whole); the worker then finds its
  // range complete.
  void abortAttempt();

  // One chunk with up to five attempts and back-off between them.
  Error fetchChunk(const Context& ctx, int64_t start, int64_t end);
  // One attempt at [start, end].
  attempt streamRange(const Context& ctx, int64_t start, int64_t end, Worker* race = nullptr);
  // Takes one piece of body that belongs at offset (advancing offset) and paces it through the
  // speed limiter; the guard is paused while the limiter holds the worker. Pieces are gathered
  // and written out by flushBody when the batch is full or old, or the range's end is reached.
  attempt copyBody(const Context& ctx, const char* data, size_t n, int64_t& offset, stallGuard& guard);
  // Writes the gathered batch at its offset, but nothing past End, and advances Cur and
  // Written by what landed. Every attempt calls it before it returns.
  attempt flushBody();
  // Sets the range to [start, end] (a range taken over, or the end of the data) under RangeMu.
  void setRange(int64_t start, int64_t end);

 private:
  // Hands each stretch of writeBackStretch bytes this worker wrote to the disk's write-back
  // without waiting for it: the disk works while the network does, so the checkpoints' syncs and
  // the flush at the end find little left, and only the stretch is looked at, however large the
  // file.
  void startWriteBack(int64_t at, int64_t n);
  static constexpr int64_t writeBackStretch = 1 << 20;

  std::mutex attemptMu_;
  Context attempt_ = Context::Background();  // the attempt in flight, for abortAttempt

  std::vector<char> batch_;   // body not yet written, for [batchAt_, batchAt_ + size)
  int64_t batchAt_ = 0;
  Clock::time_point batchSince_;
  int64_t writeBackFrom_ = 0, writeBackTo_ = -1;  // written, not yet handed to write-back
};

// A write to the target at path failed with errnum: names the file, and for a full disk says
// what to do (then it Is(errDiskFull)). Permanent.
Error writeError(const std::string& path, int errnum);

// The first number of a Content-Range value such as "bytes 100-199/1000"; false when the value
// does not have that form.
bool parseContentRangeStart(std::string_view value, int64_t& start);

// The If-Range value for a probe's validators: a strong ETag, else Last-Modified ("" when
// neither can be used).
std::string ifRangeValue(std::string_view etag, std::string_view lastModified);

// True when a 200 answer to a range request looks like the whole file of the expected total.
bool sameFileBody(const Response& resp, int64_t expectedTotal);

// The wait before the second attempt; it doubles for each later one (1, 2, 4, 8 s).
Clock::duration firstBackoff();
// Tests only: shortens the back-off.
void setFirstBackoffForTest(Clock::duration d);

}  // namespace corvel::core
