#include "core/worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>

#include "base/files.h"
#include "base/strings.h"
#include "core/limit.h"
#include "core/probe.h"

namespace corvel::core {

const Error errRangeIgnored = Error::Sentinel("server ignored Range, returned 200");
const Error errLinkStopped = Error::Sentinel("the download link stopped working (expired or needs sign-in)");
const Error errFileChanged = Error::Sentinel("the file changed on the server; restart the download");
const Error errDiskFull = Error::Sentinel("no space left on device");
const Error errValidatorsChanged = Error::Sentinel("the server's answers name different versions of the file");
const Error errConnectionRefused = Error::Sentinel("the server refused another connection");

namespace {

constexpr int maxAttempts = 5;

std::atomic<int64_t> backoffNanos{std::chrono::nanoseconds(std::chrono::seconds(1)).count()};

bool retryableStatus(int code) { return code == 408 || code == 429 || code >= 500; }

bool isPage(const Response& r) {
  std::string ct = ToLower(r.get("Content-Type"));
  return ct.starts_with("text/html") || ct.starts_with("application/xhtml");
}

// Whether an answer's validators name another version than the probe's: the ETags decide when
// both are known, else Last-Modified when both are known.
bool otherVersion(const Worker& w, const Response& r) {
  std::string_view etag = r.get("Etag"), modified = r.get("Last-Modified");
  if (!w.ETag.empty() && !etag.empty()) return etag != w.ETag;
  if (!w.LastModified.empty() && !modified.empty()) return modified != w.LastModified;
  return false;
}

// Why a partial answer does not belong to the probed file: another total length, or bytes
// re-encoded (which would put other bytes at each offset), is another file; validators alone
// that differ may be another machine's. No error when it is the file.
Error partialMismatch(const Worker& w, const Response& r) {
  std::string_view enc = TrimSpace(r.get("Content-Encoding"));
  if (!enc.empty() && !EqualFold(enc, "identity")) return errFileChanged;
  contentRange cr;
  if (w.Total > 0 && parseContentRange(r.get("Content-Range"), cr) && cr.total != std::to_string(w.Total))
    return errFileChanged;
  if (otherVersion(w, r)) return errValidatorsChanged;
  return {};
}
bool samePartialFile(const Worker& w, const Response& r) { return !partialMismatch(w, r); }

// Receives one range answer: decides from its head whether to take the body, then copies it.
class rangeSink : public BodySink {
 public:
  rangeSink(Worker& w, const Context& ctx, stallGuard& guard, int64_t start, int64_t end,
            Clock::time_point sentAt = Clock::now(), Worker* race = nullptr)
      : w_(w), ctx_(ctx), guard_(guard), start_(start), end_(end), sentAt_(sentAt), race_(race) {}

  bool onResponse(const Response& r) override {
    w_.Latency.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sentAt_).count());
    if (r.status == 206) {
      if (Error e = partialMismatch(w_, r)) {
        result = {e, false};
        return false;
      }
      int64_t got = 0;
      if (!parseContentRangeStart(r.get("Content-Range"), got) || got != start_) {
        result = {Errorf("Content-Range start %d != requested %d", got, start_), true};
        return false;
      }
      offset_ = start_;
      last_ = end_;
      return true;
    }
    if (r.status == 200) {
      // A whole answer to a conditional range request: the server either ignores ranges (same
      // validators), has another version of the file, or sends a page instead (below).
      int64_t length = r.contentLength();
      bool otherLength = w_.Total > 0 && length >= 0 && length != w_.Total;
      if (!isPage(r) && (otherLength && (w_.SingleStream || otherVersion(w_, r)))) {
        result = {errFileChanged, false};
        return false;
      }
      if (!isPage(r) && otherVersion(w_, r)) {  // the length agrees: the file, or another node's
        result = {errValidatorsChanged, false};
        return false;
      }
      if (w_.SingleStream && !(isPage(r) && otherLength)) {  // the whole file from its first byte
        wholeFile = true;
        offset_ = 0;
        if (w_.Total > 0) last_ = w_.Total - 1;
        return true;
      }
      if (sameFileBody(r, w_.Total)) {
        result = {errRangeIgnored, true};
        return false;
      }
      result = {permanentError(Errorf("%w (got %s, %d bytes): the partial file is kept — get a fresh link (or "
                                      "Resume) to continue",
                                      errLinkStopped, r.get("Content-Type"), r.contentLength())),
                true};
      return false;
    }
    if (r.status == 416 && start_ > 0 && w_.End.load() == openEnd) {
      // A range of unknown end asked for past the last byte: the file is complete.
      endReached = true;
      return false;
    }
    result = {Errorf("unexpected status %s", r.statusText), !retryableStatus(r.status),
              r.status == 503 || r.status == 429};
    return false;
  }

  bool onBody(const char* data, size_t n) override {
    if (race_) {
      int64_t drop = w_.joinRace(*race_, offset_, n);
      if (drop < 0) {
        raceLost = true;
        return false;
      }
      offset_ += drop;
      data += drop;
      n -= static_cast<size_t>(drop);
      if (n == 0) return true;
      race_ = nullptr;  // won: the rest of the range is this worker's
    }
    // A partial answer longer than asked for would run into bytes another worker owns.
    bool more = true;
    if (last_ >= 0 && offset_ + static_cast<int64_t>(n) > last_ + 1) {
      n = static_cast<size_t>(std::max<int64_t>(last_ + 1 - offset_, 0));
      more = false;
      // The whole file runs past the probed size: another version.
      if (wholeFile) result = {errFileChanged, false};
    }
    attempt a = w_.copyBody(ctx_, data, n, offset_, guard_);
    if (a.err) {
      result = {guard_.wrap(a.err), a.permanent};
      return false;
    }
    if (result.err) return false;
    // Past an End lowered into this chunk: another worker took over the rest of it.
    int64_t e = w_.End.load();
    return more && (offset_ <= e || e >= end_);
  }

  attempt result;
  bool wholeFile = false;
  bool endReached = false;
  bool raceLost = false;  // the raced worker finished first

 private:
  Worker& w_;
  const Context& ctx_;
  stallGuard& guard_;
  int64_t start_, end_;
  int64_t offset_ = 0;
  int64_t last_ = -1;  // last byte this answer may write; -1: no bound
  Clock::time_point sentAt_;
  Worker* race_;  // set while racing it: nothing of the answer is this worker's yet
};

// What an answer taken by rangeSink leaves: the batch written out, the range's end settled, and
// one result from the sink's, the write's and the transfer's errors.
attempt endAttempt(Worker& w, rangeSink& sink, const Error& err, const stallGuard& guard, int64_t start) {
  attempt flushed = w.flushBody();
  const bool clean = !sink.result.err && !flushed.err && !err;
  if (sink.endReached) {  // past the last byte of a range of unknown end
    int64_t cur = w.Cur.load();
    w.setRange(cur, cur - 1);
  }
  if (sink.wholeFile && clean) {
    // The whole file ended: complete when every byte of a known size came; the range of an
    // unknown size ends where the data ended.
    int64_t cur = w.Cur.load();
    if (w.Total > 0 && cur != w.Total)
      return {Errorf("the server's answer ended at byte %d of %d", cur, w.Total), false};
    w.setRange(cur, cur - 1);
  }
  if (sink.result.err) return sink.result;
  if (flushed.err) return flushed;
  if (sink.raceLost) return {};
  if (err) return {guard.wrap(err), IsPermanent(err)};
  // An answer that brought nothing is a failed attempt, or a server sending empty answers
  // would be asked again and again without a pause.
  if (!sink.wholeFile && !sink.endReached && w.Cur.load() == start && start <= w.End.load())
    return {Error::New("the server sent no data for the requested range"), false};
  return {};
}

}  // namespace

Error writeError(const std::string& path, int errnum) {
  Error e = SysError("write", path, errnum);
  if (errnum != ENOSPC && errnum != EDQUOT) return Permanent(e);
  return Error::Wrap(e.message() + " — free some space" + (path.empty() ? "" : " in " + DirName(path)) +
                         ", then resume the download",
                     errDiskFull, ErrorKind::permanent);
}

Clock::duration firstBackoff() { return std::chrono::nanoseconds(backoffNanos.load(std::memory_order_relaxed)); }

void setFirstBackoffForTest(Clock::duration d) {
  backoffNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

bool parseContentRangeStart(std::string_view value, int64_t& start) {
  contentRange cr;
  if (!parseContentRange(value, cr)) return false;
  auto [p, ec] = std::from_chars(cr.start.data(), cr.start.data() + cr.start.size(), start);
  return ec == std::errc() && p == cr.start.data() + cr.start.size();
}

std::string ifRangeValue(std::string_view etag, std::string_view lastModified) {
  if (!etag.empty() && !etag.starts_with("W/")) return std::string(etag);  // weak ones may not be used
  return std::string(lastModified);
}

bool sameFileBody(const Response& resp, int64_t expectedTotal) {
  if (isPage(resp)) return false;
  if (expectedTotal <= 0) return true;
  int64_t n = resp.contentLength();
  return n < 0 || n == expectedTotal;
}

Error Worker::Run(const Context& ctx) {
  Reserved.store(Cur.load() - 1);
  // The whole range is asked for at once and read on to End: every further request would wait
  // one round trip for its answer. A take-over lowers End, and the answer is left (and its
  // connection closed) once the new End is written. The loop only comes round again after an
  // answer that ended early (an open-ended range past its data, a cut whole-file answer).
  for (;;) {
    int64_t end = End.load();
    int64_t cur = Cur.load();
    if (end < cur) return {};
    Reserved.store(end);
    if (Error err = fetchChunk(ctx, cur, end)) return err;
  }
}

Error Worker::fetchChunk(const Context& ctx, int64_t start, int64_t end) {
  Error last;
  for (int n = 1; n <= maxAttempts; n++) {
    if (n > 1) {
      if (!ctx.Wait(firstBackoff() * (1 << (n - 2)))) return ctx.Err();
      start = Cur.load();             // what the failed attempt wrote is kept
      end = std::min(end, End.load());  // and a take-over may have cut the chunk
      if (start > end) return {};
    }
    attempt a = streamRange(ctx, start, end);
    if (!a.err) return {};
    // Taken over whole meanwhile (a race won by another worker): nothing is left to fetch.
    if (Cur.load() > std::min(end, End.load())) return {};
    // A mirror that fails, or turns out to serve something else, gives its range back to the
    // first link at once; what it wrote before was checked as the same file and stays.
    if (Fallback && !ctx.Done()) {
      URL = Fallback->URL;
      ETag = Fallback->ETag;
      LastModified = Fallback->LastModified;
      Fallback.reset();
      start = Cur.load();
      end = std::min(end, End.load());
      if (start > end) return {};
      n = 0;  // the first link's attempts, from the first, without a wait
      continue;
    }
    if (a.permanent) return permanentError(a.err);
    // No retry can make the versions agree; the driver asks the server which it has.
    if (a.err.Is(errFileChanged) || a.err.Is(errValidatorsChanged)) return a.err;
    if (a.refused && YieldConnection && YieldConnection()) return errConnectionRefused;
    last = a.err;
  }
  return Errorf("worker %d: exhausted retries: %w", ID, last);
}

attempt Worker::streamRange(const Context& ctx, int64_t start, int64_t end, Worker* race) {
  if (FTP) return FTP->streamFTP(*this, ctx, start, end);
  // The attempt's own token, so that a worker that takes the whole rest of this range over can
  // end it at once instead of leaving it to wait for data nobody needs.
  Context reqCtx = ctx.WithCancel();
  {
    std::lock_guard lk(attemptMu_);
    attempt_ = reqCtx;
  }
  struct forget {
    Worker& w;
    ~forget() {
      std::lock_guard lk(w.attemptMu_);
      w.attempt_ = Context::Background();
    }
  } forgetAttempt{*this};
  if (auto head = std::move(Head); head && start == head->start() && !race)
    if (auto taken = head->take(*this, reqCtx, end, HeadPatience)) return *taken;
  if (Error e = checkLink(URL)) return {e, true};

  stallGuard guard(reqCtx);
  Request req;
  req.url = URL;
  applyHeaders(req.header, Hdr);
  req.header["Range"] = {Sprintf("bytes=%d-%d", start, end)};
  req.ctx = reqCtx;
  req.readSize = readSize(effectiveRate(ownLimiter()), receiveBuffer);
  if (std::string v = ifRangeValue(ETag, LastModified); !v.empty()) req.header["If-Range"] = {v};
  req.site = Site;
  rangeSink sink(*this, ctx, guard, start, end, Clock::now(), race);
  Error err = httpClient().Get(req, sink);
  reqCtx.Cancel();
  return endAttempt(*this, sink, err, guard, start);
}

attempt Worker::copyBody(const Context& ctx, const char* data, size_t n, int64_t& offset, stallGuard& guard) {
  if (n == 0) return {};
  if (!batch_.empty() && (batchAt_ + static_cast<int64_t>(batch_.size()) != offset ||
                          batch_.size() + n > static_cast<size_t>(workerBuffer))) {
    if (attempt a = flushBody(); a.err) return a;
  }
  if (batch_.empty()) {
    batch_.reserve(static_cast<size_t>(workerBuffer));
    batchAt_ = offset;
    batchSince_ = Clock::now();
  }
  batch_.insert(batch_.end(), data, data + n);
  offset += static_cast<int64_t>(n);
  if (batch_.size() >= static_cast<size_t>(workerBuffer) || offset > End.load() ||
      Clock::now() - batchSince_ >= batchAge) {
    if (attempt a = flushBody(); a.err) return a;
  }
  guard.pause();  // time held by the limiter is not a stall
  Error e = pace(ctx, ownLimiter(), static_cast<int64_t>(n));
  guard.kick();
  if (e) return {e, false};
  return {};
}

attempt Worker::flushBody() {
  if (batch_.empty()) return {};
  size_t n = 0;
  {
    std::lock_guard lk(RangeMu);
    // Bytes past End belong to the worker that took them over.
    int64_t room = std::max<int64_t>(End.load() + 1 - batchAt_, 0);
    n = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(batch_.size())));
    std::unique_lock fileLock = FileMu ? std::unique_lock(*FileMu) : std::unique_lock<std::mutex>();
    for (size_t done = 0; done < n;) {
      ssize_t k = pwrite(File, batch_.data() + done, n - done, batchAt_ + static_cast<int64_t>(done));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        batch_.clear();
        return {writeError(Path, k < 0 ? errno : EIO), true};
      }
      done += static_cast<size_t>(k);
    }
    batch_.clear();
    if (n == 0) return {};
    Cur.store(batchAt_ + static_cast<int64_t>(n));
    Written.fetch_add(static_cast<int64_t>(n));
  }
  startWriteBack(batchAt_, static_cast<int64_t>(n));
  return {};
}

void Worker::startWriteBack(int64_t at, int64_t n) {
  if (at != writeBackTo_) writeBackFrom_ = at;  // a new stretch: a range taken over, or a retry
  writeBackTo_ = at + n;
  if (writeBackTo_ - writeBackFrom_ < writeBackStretch) return;
  // Advisory: a failure shows at the next checkpoint's sync or the flush at the end.
  (void)::sync_file_range(File, writeBackFrom_, writeBackTo_ - writeBackFrom_, SYNC_FILE_RANGE_WRITE);
  writeBackFrom_ = writeBackTo_;
}

void Worker::Race(const Context& ctx, Worker& victim, int64_t start, int64_t end) {
  // Its outcome shows in the ranges: won, this worker owns the rest (Run fetches what the
  // attempt left); otherwise the victim still does.
  (void)streamRange(ctx, start, end, &victim);
  victim.Raced.store(false);
}

int64_t Worker::joinRace(Worker& victim, int64_t offset, size_t n) {
  bool won = false;
  int64_t drop = 0;
  {
    std::scoped_lock lk(victim.RangeMu, RangeMu);
    const int64_t vc = victim.Cur.load(), ve = victim.End.load();
    if (vc > ve || offset > ve) return -1;  // the victim's range is complete, or went elsewhere
    if (offset + static_cast<int64_t>(n) <= vc) return static_cast<int64_t>(n);
    // The first byte the victim has not written: from here on the range is this worker's. What
    // the victim holds unwritten above it is dropped at its next write.
    victim.End.store(vc - 1);
    Reserved.store(ve);
    Cur.store(vc);
    End.store(ve);
    drop = vc - offset;
    won = true;
  }
  if (won) victim.abortAttempt();
  return drop;
}

void Worker::abortAttempt() {
  std::lock_guard lk(attemptMu_);
  attempt_.Cancel();
}

void Worker::setRange(int64_t start, int64_t end) {
  std::lock_guard lk(RangeMu);
  Reserved.store(start - 1);
  Cur.store(start);
  End.store(end);
}

struct HeadStart::State {
  explicit State(Context ctx) : reqCtx(std::move(ctx)) {}
  std::mutex mu;
  std::condition_variable cv;
  Context reqCtx;
  Clock::time_point sentAt = Clock::now();
  // none: neither a partial answer nor a whole one
  enum class answer { waiting, held, none } phase = answer::waiting;
  Response head;  // a held answer's head
  bool dropped = false;
  // A connection opened before its range is known: the range asked for once it is.
  int64_t start = 0;
  std::optional<Header> range;
  // Set by take: the worker the answer now belongs to, and its guard and sink.
  Worker* w = nullptr;
  const Context* workerCtx = nullptr;
  int64_t end = -1;
  std::optional<stallGuard> guard;
  std::optional<rangeSink> sink;
  bool ended = false;  // the transfer returned, with err
  Error err;
};

namespace {

// Holds the answer's head until take or the destructor decides, then hands the answer to the
// worker's own sink.
class headSink : public BodySink {
 public:
  explicit headSink(HeadStart::State& s) : s_(s) {}
  bool onResponse(const Response& r) override {
    std::unique_lock lk(s_.mu);
    if (r.status != 206 && r.status != 200) {
      s_.phase = HeadStart::State::answer::none;
      s_.cv.notify_all();
      return false;
    }
    s_.head = r;
    const auto answeredAt = Clock::now();
    s_.phase = HeadStart::State::answer::held;
    s_.cv.notify_all();
    s_.cv.wait(lk, [&] { return s_.w || s_.dropped; });
    if (s_.dropped) return false;
    s_.guard.emplace(s_.reqCtx);
    // The worker's latency is the request's, not the time the answer was held.
    s_.sink.emplace(*s_.w, *s_.workerCtx, *s_.guard, s_.start, s_.end, s_.sentAt + (Clock::now() - answeredAt));
    lk.unlock();
    return s_.sink->onResponse(r);
  }
  bool onBody(const char* data, size_t n) override { return s_.sink->onBody(data, n); }

 private:
  HeadStart::State& s_;
};

}  // namespace

HeadStart::HeadStart(const Context& ctx, const std::string& url, const Header& hdr, const limiter* own,
                     bool later)
    : s_(std::make_shared<State>(ctx.WithCancel())) {
  Request req;
  req.url = url;
  applyHeaders(req.header, hdr);
  if (later) {
    // Connected, it waits for its range (or to be dropped) before it sends the request.
    req.lateHeaders = [s = s_]() -> std::optional<Header> {
      CancelRegistration wake = s->reqCtx.OnCancel([s] {
        std::lock_guard lk(s->mu);
        s->cv.notify_all();
      });
      std::unique_lock lk(s->mu);
      s->cv.wait(lk, [&] { return s->range || s->dropped || s->reqCtx.Done(); });
      if (s->dropped || s->reqCtx.Done()) return std::nullopt;
      s->sentAt = Clock::now();
      return s->range;
    };
  } else {
    req.header["Range"] = {"bytes=0-"};
  }
  req.ctx = s_->reqCtx;
  req.readSize = readSize(effectiveRate(own), receiveBuffer);
  transfer_ = std::thread([s = s_, req = std::move(req)] {
    headSink sink(*s);
    Error err = checkLink(req.url);
    if (!err) err = httpClient().Get(req, sink);
    std::lock_guard lk(s->mu);
    if (s->phase == State::answer::waiting) s->phase = State::answer::none;
    s->ended = true;
    s->err = err;
    s->cv.notify_all();
  });
}

HeadStart::~HeadStart() {
  {
    std::lock_guard lk(s_->mu);
    s_->dropped = true;
    s_->cv.notify_all();
  }
  s_->reqCtx.Cancel();
  transfer_.join();
}

void HeadStart::ask(int64_t start, int64_t end, const std::string& ifRange) {
  std::lock_guard lk(s_->mu);
  s_->start = start;
  Header h{{"Range", {Sprintf("bytes=%d-%d", start, end)}}};
  if (!ifRange.empty()) h["If-Range"] = {ifRange};
  s_->range = std::move(h);
  s_->cv.notify_all();
}

int64_t HeadStart::start() const {
  std::lock_guard lk(s_->mu);
  return s_->start;
}

bool HeadStart::held(Clock::duration patience) const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait_for(lk, patience, [&] { return s_->phase != State::answer::waiting; });
  return s_->phase == State::answer::held && !s_->w;
}

std::optional<Response> HeadStart::answer(Clock::duration patience) const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait_for(lk, patience, [&] { return s_->phase != State::answer::waiting || s_->reqCtx.Done(); });
  if (s_->phase != State::answer::held || s_->w) return std::nullopt;
  return s_->head;
}

std::optional<attempt> HeadStart::take(Worker& w, const Context& ctx, int64_t end, Clock::duration patience) {
  // The worker's stop ends the answer, held or taken, as it ends the worker's own requests.
  CancelRegistration stop = ctx.OnCancel([s = s_] {
    s->reqCtx.Cancel();
    std::lock_guard lk(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lk(s_->mu);
  s_->cv.wait_for(lk, patience, [&] { return s_->phase != State::answer::waiting || ctx.Done(); });
  // Only an answer the worker's own request could have brought is taken: from the probed
  // address, of the probed version, from the range's start (a whole answer only by the one
  // stream of a file, which checks it as its own). Any other is dropped (by the destructor),
  // whatever it says: it may have been asked for before the probe's answer was known.
  const Response& r = s_->head;
  int64_t start = -1;
  const bool fromStart = r.status == 200 ? w.SingleStream && s_->start == 0
                                         : parseContentRangeStart(r.get("Content-Range"), start) && start == s_->start;
  if (ctx.Done() || s_->phase != State::answer::held || r.finalURL != w.URL || !samePartialFile(w, r) || !fromStart)
    return std::nullopt;
  s_->w = &w;
  s_->workerCtx = &ctx;
  s_->end = end;
  s_->cv.notify_all();
  s_->cv.wait(lk, [&] { return s_->ended; });
  lk.unlock();
  stop.Reset();
  s_->reqCtx.Cancel();
  return endAttempt(w, *s_->sink, s_->err, *s_->guard, s_->start);
}

}  // namespace corvel::core
