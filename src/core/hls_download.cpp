#include "core/hls_download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "base/files.h"
#include "core/download.h"
#include "core/limit.h"
#include "core/naming.h"
#include "core/stall.h"
#include "core/worker.h"

namespace corvel::core {

namespace {

constexpr int maxAttempts = 5;
constexpr int64_t segmentReadBuffer = 256 << 10;
// Room taken at once for an announced segment length, so the body is not regrown (and copied)
// as it arrives; anything longer grows as it comes.
constexpr int64_t maxSegmentReserve = 32 << 20;
constexpr auto tickEvery = std::chrono::milliseconds(250);
// A segment in flight is shared with an idle worker only when each would get at least this much.
constexpr int64_t minSharedPart = 512 << 10;
// Segments a worker may have on their way to disk while it fetches the next one.
constexpr size_t storesPerWorker = 3;
// How often an idle worker looks again for a segment whose answer has not begun.
constexpr auto helpPoll = std::chrono::milliseconds(20);

bool retryableStatus(int code) { return code == 408 || code == 429 || code >= 500; }

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Error makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  for (size_t pos = 1; pos <= dir.size(); pos++) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string path = dir.substr(0, pos);
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return SysError("mkdir", path, errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return SysError("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return SysError("mkdir", dir, ENOTDIR);
  return {};
}

// Segment buffers of the calling thread that are free for the next segment. A fresh
// multi-megabyte buffer per segment is handed back to the system when freed and costs a page
// fault per page on its next use, which took more processor time than the copies themselves. The
// download's worker threads recycle theirs; the spares go when the thread ends.
thread_local std::vector<std::string> spareBuffers;

std::string takeBuffer() {
  if (spareBuffers.empty()) return {};
  std::string b = std::move(spareBuffers.back());
  spareBuffers.pop_back();
  return b;
}

void recycleBuffer(std::string&& b) {
  // One for the body and two for the parts still being written.
  if (spareBuffers.size() >= 3) return;
  b.clear();
  spareBuffers.push_back(std::move(b));
}

}  // namespace

// A segment in flight that an idle worker may share once nothing is left to hand out: the
// helper asks for the upper part with a range request, the owner stops reading where that part
// begins and appends it when it has come. Attempts are numbered so that a helper of an earlier
// attempt cannot hand its bytes to a later one.
struct segmentShare {
  std::mutex mu;
  std::condition_variable cv;
  std::string url;
  int attempt = 0;
  int64_t length = -1;   // announced length of the owner's whole answer; -1: not (yet) known
  int64_t received = 0;  // body bytes the owner holds
  int64_t stopAt = -1;   // where the owner stops; -1: not shared
  bool noSplit = false;  // a shared part failed once: the segment comes whole from now on
  bool helperDone = false;
  std::string tail;      // the helper's bytes, [stopAt, length)
  Error helperErr;
};

namespace {

// Collects one segment, counting what arrives as in flight and pacing it through the limiter.
// With a share, the body stops at its stopAt; with a first byte (a helper's range request),
// only a partial answer for [from, total) is taken.
class segmentSink : public BodySink {
 public:
  segmentSink(const Context& ctx, stallGuard& guard, std::atomic<int64_t>& inflight, segmentShare* share = nullptr,
              int64_t from = -1, int64_t total = -1, limiter* own = nullptr)
      : body(takeBuffer()),
        ctx_(ctx),
        guard_(guard),
        inflight_(inflight),
        share_(share),
        from_(from),
        total_(total),
        own_(own) {}
  ~segmentSink() override { inflight_.fetch_sub(counted_); }

  bool onResponse(const Response& r) override {
    if (from_ >= 0) {  // a helper's part: exactly the bytes asked for, of the same whole
      contentRange cr;
      if (r.status != 206 || !parseContentRange(r.get("Content-Range"), cr) || cr.start != std::to_string(from_) ||
          cr.total != std::to_string(total_)) {
        failure = {{}, Errorf("segment: the server did not send the requested part (%s)", r.statusText), false};
        return false;
      }
    } else if (r.status != 200 && r.status != 206) {
      failure = {{}, Errorf("segment: server returned %s", r.statusText), !retryableStatus(r.status)};
      return false;
    }
    announced_ = r.contentLength();
    if (announced_ > 0) body.reserve(static_cast<size_t>(std::min(announced_, maxSegmentReserve)));
    if (share_ && r.status == 200 && announced_ > 0) {
      std::lock_guard lock(share_->mu);
      share_->length = announced_;
    }
    return true;
  }
  bool onBody(const char* data, size_t n) override {
    if (n == 0) return true;
    // A segment longer than announced, or an endless one, must not grow without bound.
    int64_t limit = announced_ >= 0 ? std::min(announced_, maxSegmentBody) : maxSegmentBody;
    if (static_cast<int64_t>(body.size() + n) > limit) {
      failure = {{}, Errorf("segment: the server sent more than %d bytes", limit), true};
      return false;
    }
    if (share_) {
      std::lock_guard lock(share_->mu);
      if (share_->stopAt >= 0 && static_cast<int64_t>(body.size() + n) >= share_->stopAt) {
        n = static_cast<size_t>(share_->stopAt - static_cast<int64_t>(body.size()));
        stoppedAtShare = true;
      }
      body.append(data, n);
      share_->received = static_cast<int64_t>(body.size());
    } else {
      body.append(data, n);
    }
    inflight_.fetch_add(static_cast<int64_t>(n));
    counted_ += static_cast<int64_t>(n);
    guard_.pause();  // time held by the limiter is not a stall
    if (Error e = pace(ctx_, own_, static_cast<int64_t>(n))) {
      failure = {{}, e, false};
      return false;
    }
    guard_.kick();
    return !stoppedAtShare;
  }

  std::string body;
  segmentAttempt failure;
  bool stoppedAtShare = false;  // the rest comes from a helper

 private:
  const Context& ctx_;
  stallGuard& guard_;
  std::atomic<int64_t>& inflight_;
  segmentShare* share_;
  int64_t from_, total_;
  limiter* own_;  // the job's own limit, paced before the total one; may be null
  int64_t counted_ = 0;
  int64_t announced_ = -1;
};

// One file to fetch: the initialisation segment or a media segment.
struct item {
  int idx = 0;
  std::string url;
  std::shared_ptr<const hlsKey> key;
  int64_t seq = 0;
};

// An unbuffered queue: send waits until a receiver has taken the item.
class workQueue {
 public:
  // False when ctx was cancelled before a receiver took the item.
  bool send(const Context& ctx, const item& it) {
    CancelRegistration reg = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    slot_ = it;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !slot_ || ctx.Done(); });
    if (slot_) {  // cancelled while nobody took it
      slot_.reset();
      return false;
    }
    return true;
  }
  // The next item, or none once the queue is closed and empty.
  std::optional<item> receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_ || closed_; });
    if (!slot_) return std::nullopt;
    std::optional<item> it = std::move(slot_);
    slot_.reset();
    cv_.notify_all();
    return it;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<item> slot_;
  bool closed_ = false;
};

// Builds the joined file, target + ".joining", from the part files in order while later parts
// still download, so that little is left to copy once the last one lands. The parts stay until
// the joined file is complete and renamed to target, so an interrupted download resumes from
// them (the joined file is rebuilt from scratch by every run).
class joiner {
 public:
  joiner(std::string target, std::string partsDir, const std::vector<item>& items)
      : target_(std::move(target)), joining_(target_ + ".joining"), partsDir_(std::move(partsDir)), items_(items),
        onDisk_(items.size(), false) {}
  ~joiner() { abandon(); }

  Error open() {
    out_ = ::open(joining_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out_ < 0) return permanentError(SysError("open", joining_, errno));
    return {};
  }

  // Part k (an index into items) is on disk: appends it and every later one already there.
  Error partDone(size_t k) {
    std::lock_guard lock(mu_);
    markOnDisk(k);
    return appendReady();
  }

  // Part k's bytes when every other part is already on disk: they go straight into the joined
  // file, which is then complete, instead of through a part file that would be written, synced
  // and read back only to be deleted. False (nothing done) while other parts are missing: the
  // part is then stored as usual. Should the download stop before the joined file is in place,
  // the next run fetches this one segment again.
  Result<bool> completeWith(size_t k, std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (onDisk_[k] || partsOnDisk_ + 1 != onDisk_.size()) return false;
    if (Error e = appendReady()) return e;  // every part before k (already there in practice)
    if (Error e = writeAll(bytes)) return e;
    markOnDisk(k);
    next_++;
    if (Error e = appendReady()) return e;
    return true;
  }

  // Every part appended: the joined file goes to disk and replaces target. The parts are then
  // no longer needed (removeParts).
  Error finish() {
    std::lock_guard lock(mu_);
    if (next_ < items_.size())
      return Errorf("missing segment %d: %w", items_[next_].idx, Error::New("the part was never written"));
    // On disk before the parts it replaces are deleted.
    if (::fsync(out_) != 0) return permanentError(SysError("sync", joining_, errno));
    int fd = std::exchange(out_, -1);
    if (::close(fd) != 0) return permanentError(SysError("close", joining_, errno));
    if (::rename(joining_.c_str(), target_.c_str()) != 0) return permanentError(SysError("rename", joining_, errno));
    return {};
  }

  void removeParts() {
    std::error_code ec;
    std::filesystem::remove_all(partsDir_, ec);
  }

  // A stopped download leaves only its parts.
  void abandon() {
    std::lock_guard lock(mu_);
    if (out_ < 0) return;
    ::close(std::exchange(out_, -1));
    ::unlink(joining_.c_str());
  }

 private:
  void markOnDisk(size_t k) {
    if (!onDisk_[k]) partsOnDisk_++;
    onDisk_[k] = true;
  }

  // Appends every part on disk from the first one not yet appended up to the next gap.
  Error appendReady() {
    bool appended = false;
    for (; next_ < items_.size() && onDisk_[next_]; next_++, appended = true)
      if (Error e = append(items_[next_].idx)) return e;
    if (appended) (void)::sync_file_range(out_, 0, 0, SYNC_FILE_RANGE_WRITE);  // the disk works meanwhile
    return {};
  }

  Error writeAll(std::string_view bytes) {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t k = ::write(out_, bytes.data() + done, bytes.size() - done);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return permanentError(SysError("write", joining_, errno));
      done += static_cast<size_t>(k);
    }
    return {};
  }

  Error append(int idx) {
    std::string part = JoinPath(partsDir_, partName(idx));
    int in = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Errorf("missing segment %d: %w", idx, SysError("open", part, errno));
    buf_.resize(1 << 20);
    Error err;
    for (;;) {
      ssize_t n = ::read(in, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = permanentError(SysError("read", part, errno));
      if (n <= 0) break;
      if ((err = writeAll(std::string_view(buf_.data(), static_cast<size_t>(n))))) break;
    }
    // The part was synced when it was stored and its bytes now live on in the joined file: its
    // pages leave the cache here, on this storing task, so the cache does not grow by the whole
    // stream twice (and removing the parts folder at the end has no pages left to drop).
    if (!err) (void)::posix_fadvise(in, 0, 0, POSIX_FADV_DONTNEED);
    ::close(in);
    return err;
  }

  const std::string target_, joining_, partsDir_;
  const std::vector<item>& items_;
  std::mutex mu_;
  std::vector<bool> onDisk_;
  size_t partsOnDisk_ = 0;  // parts marked in onDisk_
  size_t next_ = 0;  // the first part not yet appended
  int out_ = -1;
  std::vector<char> buf_;
};

// Remuxes the joined transport stream into an MP4 beside it when FFmpeg is available. On
// success the MP4 replaces the stream and the job takes its name; on any failure the stream
// stays the result.
void remux(const Context& ctx, Job& job, const std::string& target) {
  auto ffmpeg = lookupFFmpeg ? lookupFFmpeg() : Result<std::string>(Error::New("no lookup"));
  if (!ffmpeg.ok() || ffmpeg->empty()) return;
  std::string stem = job.Filename;
  if (stem.size() >= 3 && stem.compare(stem.size() - 3, 3, ".ts") == 0) stem.resize(stem.size() - 3);
  std::string mp4Name = uniqueFilename(job.Dir, stem + ".mp4");
  std::string mp4 = JoinPath(job.Dir, mp4Name);
  // A relative path starting with "-" or "name:" would read as an option or a protocol.
  auto arg = [](const std::string& path) { return path.starts_with("/") ? path : "./" + path; };
  Error err = runProgram(ctx, *ffmpeg,
                         {"-y", "-loglevel", "error", "-i", arg(target), "-c", "copy", "-movflags", "+faststart", arg(mp4)});
  // The stream is deleted only once the MP4 is on disk: otherwise a power cut soon after could
  // leave neither.
  if (!err) {
    int fd = ::open(mp4.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) err = SysError("sync", mp4, errno);
    if (fd >= 0) ::close(fd);
  }
  if (err) {
    ::unlink(mp4.c_str());
    return;
  }
  ::unlink(target.c_str());
  job.Filename = mp4Name;
}

}  // namespace

std::string partName(int idx) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%06d.seg", idx);
  return buf;
}

Result<smallBody> fetchSmall(const Context& ctx, const std::string& url, const Header& hdr,
                             const std::string& site) {
  if (Error e = checkLink(url)) return permanentError(e);
  Request req;
  req.url = url;
  req.site = site;
  applyHeaders(req.header, hdr);
  req.ctx = ctx;
  cappedBodySink sink(maxSmallBody);
  Error err = httpClient().Get(req, sink);
  if (ctx.Done()) return ctx.Err();
  if (!sink.answered) return Errorf("couldn't connect: %w", err ? err : Error::New("no response"));
  if (sink.status != 200) {
    Error e = Errorf("server returned %s", sink.statusText);
    return retryableStatus(sink.status) ? e : permanentError(e);
  }
  if (err) return err;  // the body broke off
  if (sink.tooLarge) return permanentError(Errorf("the server's answer is larger than %d MiB: not a playlist or key", maxSmallBody >> 20));
  return smallBody{std::move(sink.body), sink.finalURL};
}

namespace {

// One request for url; from >= 0 asks for the part [from, total) only (a helper's share).
segmentAttempt fetchOnce(const Context& ctx, const std::string& url, const Header& hdr, std::atomic<int64_t>& inflight,
                         const std::string& site, segmentShare* share, int64_t from = -1, int64_t total = -1,
                         limiter* own = nullptr) {
  if (Error e = checkLink(url)) return {{}, e, true};
  Context attemptCtx = ctx.WithCancel();
  segmentAttempt out;
  bool waitForHelper = false;
  {
    stallGuard guard(attemptCtx);
    Request req;
    req.url = url;
    applyHeaders(req.header, hdr);
    if (from >= 0) req.header["Range"] = {Sprintf("bytes=%d-%d", from, total - 1)};
    req.site = site;
    req.ctx = attemptCtx;
    req.readSize = readSize(effectiveRate(own), segmentReadBuffer);
    segmentSink sink(ctx, guard, inflight, share, from, total, own);
    Error err = httpClient().Get(req, sink);
    if (sink.failure.err) {
      out = std::move(sink.failure);
    } else if (err) {
      out.err = guard.wrap(err);
    } else {
      out.body = std::move(sink.body);
      waitForHelper = sink.stoppedAtShare;
    }
  }
  attemptCtx.Cancel();
  if (!waitForHelper) return out;

  // The rest of the body comes from the helper, which always reports (its request is bound to
  // the same token as this one).
  CancelRegistration wake = ctx.OnCancel([share] {
    std::lock_guard lock(share->mu);
    share->cv.notify_all();
  });
  std::unique_lock lock(share->mu);
  share->cv.wait(lock, [&] { return share->helperDone || ctx.Done(); });
  if (ctx.Done()) return {{}, ctx.Err(), false};
  if (share->helperErr) {
    share->noSplit = true;  // the next attempt fetches the segment whole
    return {{}, share->helperErr, false};
  }
  out.body += share->tail;
  share->tail.clear();
  return out;
}

}  // namespace

segmentAttempt fetchSegmentOnce(const Context& ctx, const std::string& url, const Header& hdr,
                                std::atomic<int64_t>& inflight, const std::string& site, segmentShare* share,
                                limiter* own) {
  if (share) {
    std::lock_guard lock(share->mu);
    share->url = url;
    share->attempt++;
    share->length = -1;
    share->received = 0;
    share->stopAt = -1;
    share->helperDone = false;
    share->tail.clear();
    share->helperErr = {};
  }
  segmentAttempt a = fetchOnce(ctx, url, hdr, inflight, site, share, -1, -1, own);
  if (share) {
    std::lock_guard lock(share->mu);
    share->length = -1;  // nothing left to share
  }
  return a;
}

Result<std::string> fetchSegment(const Context& ctx, const std::string& url, const Header& hdr,
                                 std::atomic<int64_t>& inflight, const std::string& site, segmentShare* share,
                                 limiter* own) {
  Error last;
  for (int n = 1; n <= maxAttempts; n++) {
    if (n > 1 && !ctx.Wait(firstBackoff() * (1 << (n - 2)))) return ctx.Err();
    segmentAttempt a = fetchSegmentOnce(ctx, url, hdr, inflight, site, share, own);
    if (!a.err) return std::move(a.body);
    if (ctx.Done()) return ctx.Err();
    if (a.permanent) return permanentError(a.err);
    last = a.err;
  }
  return Errorf("segment failed after retries: %w", last);
}

Result<std::string> decryptSegment(const Context& ctx, std::string data, const hlsKey& key, int64_t seq,
                                   keyCache& cache, const Header& hdr, const std::string& site) {
  auto cached = [&] {
    std::lock_guard lock(cache.mu);
    auto it = cache.m.find(key.URI);
    return it == cache.m.end() ? std::string() : it->second;
  };
  std::string keyBytes = cached();
  if (keyBytes.empty()) {
    std::lock_guard fetching(cache.fetchMu);
    keyBytes = cached();  // another segment's fetch may have brought it meanwhile
    if (auto it = cache.failed.find(key.URI); it != cache.failed.end()) return it->second;
    if (keyBytes.empty()) {
      auto fetched = fetchSmall(ctx, key.URI, hdr, site);
      Error err;
      if (!fetched.ok())
        err = Errorf("fetch decryption key: %w", fetched.error());
      else if (fetched->body.size() != 16)
        err = permanentError(Errorf("decryption key is %d bytes, want 16", fetched->body.size()));
      if (err) {
        cache.failed[key.URI] = err;
        return err;
      }
      keyBytes = fetched->body;
      std::lock_guard lock(cache.mu);
      cache.m[key.URI] = keyBytes;
    }
  }

  unsigned char iv[16] = {0};
  if (key.IV.size() == 16) {
    std::copy(key.IV.begin(), key.IV.end(), iv);
  } else {
    auto s = static_cast<uint64_t>(seq);
    for (int i = 0; i < 8; i++) iv[15 - i] = static_cast<unsigned char>(s >> (8 * i));
  }

  if (data.empty() || data.size() % 16 != 0)
    return permanentError(Errorf("encrypted segment has invalid length %d", data.size()));

  // In place: the cipher allows the same buffer for input and output, and a second
  // segment-sized buffer would cost a page fault per page.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int outLen = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(data.data());
  if (!c ||
      EVP_DecryptInit_ex(c.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(keyBytes.data()),
                         iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1 ||
      EVP_DecryptUpdate(c.get(), bytes, &outLen, bytes, static_cast<int>(data.size())) != 1 ||
      outLen != static_cast<int>(data.size()))
    return permanentError(Error::New("segment decryption failed"));

  unsigned p = static_cast<unsigned char>(data.back());
  if (p < 1 || p > 16 || p > data.size())
    return permanentError(Error::New("segment decryption failed (bad padding) \xE2\x80\x94 wrong key?"));
  data.resize(data.size() - p);
  return data;
}

Error downloadHLS(const Context& ctx, Job& job, ProgressQueue* progress, const std::string& playlistURL) {
  job.Kind = "hls";
  const std::shared_ptr<DownloadControl> control = ControlOf(job);

  auto list = fetchSmall(ctx, playlistURL, job.Headers, job.URL);
  if (!list.ok()) return list.error();
  if (auto variants = parseMaster(list->body, list->finalURL); !variants.empty()) {
    list = fetchSmall(ctx, variants.front().URL, job.Headers, job.URL);
    if (!list.ok()) return list.error();
  }
  auto media = parseMedia(list->body, list->finalURL);
  if (!media.ok()) return media.error();
  if (!media->EndList)
    return permanentError(Error::New("this is a live stream \xE2\x80\x94 only finished videos can be downloaded"));

  const std::string ext = media->InitURL.empty() ? ".ts" : ".mp4";
  if (job.Filename.empty()) job.Filename = hlsBaseName(playlistURL) + ext;
  else if (extOf(job.Filename).empty()) job.Filename += ext;
  if (job.AutoSort) {
    job.Dir = JoinPath(job.Dir, "Video");
    job.AutoSort = false;
  }
  if (Error e = makeDirs(job.Dir)) return Errorf("create dir: %w", e);

  std::string target = JoinPath(job.Dir, job.Filename);
  struct stat st {};
  if (::stat((target + ".parts").c_str(), &st) != 0 && errno == ENOENT) {
    job.Filename = uniqueFilename(job.Dir, job.Filename);  // fresh start
    target = JoinPath(job.Dir, job.Filename);
  }
  const std::string partsDir = target + ".parts";
  if (::mkdir(partsDir.c_str(), 0755) != 0 && errno != EEXIST)
    return Errorf("create parts dir: %w", SysError("mkdir", partsDir, errno));

  std::vector<item> items;
  if (!media->InitURL.empty()) items.push_back({0, media->InitURL, nullptr, 0});
  for (const hlsSeg& s : media->Segs) items.push_back({static_cast<int>(items.size()), s.URL, s.Key, s.Seq});

  joiner joined(target, partsDir, items);
  if (Error e = joined.open()) return e;
  std::atomic<int64_t> completedBytes{0}, inflight{0};
  std::atomic<int32_t> completedParts{0};
  std::vector<item> pending;
  for (const item& it : items) {
    if (::stat(JoinPath(partsDir, partName(it.idx)).c_str(), &st) == 0) {
      completedBytes += st.st_size;
      completedParts++;
      if (Error e = joined.partDone(static_cast<size_t>(it.idx))) return e;
    } else {
      pending.push_back(it);
    }
  }
  const int total = static_cast<int>(items.size());
  job.PartsTotal = total;
  job.Resumable = true;

  keyCache keys;
  workQueue queue;
  std::mutex sharesMu;
  std::vector<std::shared_ptr<segmentShare>> shares;  // the segments being fetched
  Context workerCtx = ctx.WithCancel();
  std::once_flag failOnce;
  Error firstErr;
  auto fail = [&](Error e) {
    std::call_once(failOnce, [&] {
      firstErr = std::move(e);
      workerCtx.Cancel();
    });
  };

  int setting = connectionsSetting(*control);
  int workerCount = std::min<int64_t>(setting <= 0 ? 8 : setting, static_cast<int64_t>(pending.size()));
  const Header headers = job.Headers;
  const std::string site = job.URL;

  // Ends the monitor loop early when every worker has ended (or the job is cancelled).
  Context loopCtx = ctx.WithCancel();
  std::thread feeder([&] {
    for (const item& it : pending)
      if (workerCtx.Done() || !queue.send(workerCtx, it)) break;
    queue.close();
  });
  // Once nothing is left to hand out, an idle worker takes the upper half of the segment in
  // flight with the most bytes still to come, so that the last round of segments does not
  // leave most workers idle.
  enum class help { shared, notYet, nothingLeft };
  auto helpOnce = [&]() -> help {
    std::shared_ptr<segmentShare> best;
    int64_t from = 0, total = 0;
    int attempt = 0;
    std::string url;
    {
      std::lock_guard lock(sharesMu);
      int64_t most = minSharedPart * 2 - 1;
      bool waiting = false;  // a segment whose answer has not begun may still be worth sharing
      for (const auto& sh : shares) {
        std::lock_guard l(sh->mu);
        if (sh->noSplit || sh->stopAt >= 0) continue;
        if (sh->length < 0) {
          waiting = true;
        } else if (int64_t left = sh->length - sh->received; left > most) {
          most = left;
          best = sh;
        }
      }
      if (!best) return waiting ? help::notYet : help::nothingLeft;
      std::lock_guard l(best->mu);
      from = best->received + (best->length - best->received) / 2;
      total = best->length;
      best->stopAt = from;
      attempt = best->attempt;
      url = best->url;
    }
    segmentAttempt part = fetchOnce(workerCtx, url, headers, inflight, site, nullptr, from, total, &control->Rate);
    if (!part.err && static_cast<int64_t>(part.body.size()) != total - from)
      part.err = Errorf("segment: the requested part ended after %d of %d bytes", part.body.size(), total - from);
    std::lock_guard l(best->mu);
    if (best->attempt == attempt) {
      best->helperDone = true;
      best->helperErr = part.err;
      best->tail = std::move(part.body);
      best->cv.notify_all();
    }
    return help::shared;
  };

  // A finished segment goes to disk (written, synced, renamed, appended to the joined file) on a
  // task of its own while its worker already fetches the next ones: a sync can take hundreds of
  // milliseconds while other files are written, and the connection would idle all that time.
  // A worker has at most storesPerWorker such tasks running (bounding the memory they hold) and
  // takes their buffers back for its next segments.
  // An encrypted segment is decrypted there too (its key fetched on first use).
  auto store = [&](const item& it, std::string bytes) -> std::string {
    if (it.key) {
      auto clear = decryptSegment(workerCtx, std::move(bytes), *it.key, it.seq, keys, headers, site);
      if (!clear.ok()) {
        fail(clear.error());
        return {};
      }
      bytes = std::move(*clear);
    }
    auto last = joined.completeWith(static_cast<size_t>(it.idx), bytes);
    if (!last.ok()) {
      fail(last.error());
    } else if (*last) {
      completedParts++;
    } else if (Error e = WriteFileAtomic(JoinPath(partsDir, partName(it.idx)), bytes, 0644)) {
      fail(permanentError(e));
    } else if (Error e = joined.partDone(static_cast<size_t>(it.idx))) {
      fail(e);
    } else {
      completedParts++;
    }
    return bytes;
  };

  std::vector<std::thread> workers;
  for (int w = 0; w < workerCount; w++) {
    workers.emplace_back([&] {
      std::deque<std::future<std::string>> storing;  // from std::async: leaving the scope waits for them
      // Takes back the buffers of finished tasks, and waits for the oldest until `room` more may
      // start.
      auto collectStored = [&](size_t room) {
        while (!storing.empty() && (storing.size() + room > storesPerWorker ||
                                    storing.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready)) {
          recycleBuffer(storing.front().get());
          storing.pop_front();
        }
      };
      while (auto it = queue.receive()) {
        collectStored(0);  // buffers back before the next body needs one
        auto share = std::make_shared<segmentShare>();
        {
          std::lock_guard lock(sharesMu);
          shares.push_back(share);
        }
        auto bytes = fetchSegment(workerCtx, it->url, headers, inflight, site, share.get(), &control->Rate);
        {
          std::lock_guard lock(sharesMu);
          std::erase(shares, share);
        }
        if (!bytes.ok()) {
          fail(bytes.error());
          return;
        }
        collectStored(1);
        completedBytes += static_cast<int64_t>(bytes->size());
        storing.push_back(std::async(std::launch::async, store, *it, std::move(*bytes)));
      }
      collectStored(storesPerWorker);
      for (help h; !workerCtx.Done() && (h = helpOnce()) != help::nothingLeft;)
        if (h == help::notYet && !workerCtx.Wait(helpPoll)) break;
    });
  }
  std::thread waiter([&] {
    for (auto& w : workers) w.join();
    loopCtx.Cancel();
  });

  int64_t samples[5] = {0, 0, 0, 0, 0};
  int64_t previous = completedBytes.load();
  uint64_t tick = 0;
  for (auto next = Clock::now() + tickEvery; loopCtx.WaitUntil(next); tick++) {
    next = std::max(next + tickEvery, Clock::now());
    int64_t done = completedBytes.load() + inflight.load();
    samples[tick % 5] = (done - previous) * 4;
    int64_t speed = (samples[0] + samples[1] + samples[2] + samples[3] + samples[4]) / 5;
    int parts = completedParts.load();
    int64_t size = parts < 1 ? -1 : std::max(completedBytes.load() / parts * total, done);
    job.Done = done;
    job.Speed = speed;
    job.Size = size;
    job.PartsDone = parts;
    if (progress) {
      Progress p;
      p.JobID = job.ID;
      p.Done = done;
      p.Speed = speed;
      p.Size = size;
      p.Conns = workerCount;
      p.PartsDone = parts;
      p.PartsTotal = total;
      p.Fields = FieldsOf(job);
      progress->Offer(std::move(p));
    }
    previous = done;
  }

  // Every task has ended before anything they share goes out of scope.
  waiter.join();
  feeder.join();
  workerCtx.Cancel();
  if (ctx.Done()) return ctx.Err();
  if (firstErr) return firstErr;

  if (Error e = joined.finish()) return e;
  std::thread removing([&] { joined.removeParts(); });  // beside the remux, which has no use for them
  if (ext == ".ts") remux(ctx, job, target);
  removing.join();

  if (::stat(JoinPath(job.Dir, job.Filename).c_str(), &st) == 0) job.Size = st.st_size;
  job.Done = job.Size;
  job.PartsDone = job.PartsTotal;
  job.Status = std::string(StatusDone);
  job.Speed = 0;
  job.FinishedAt = nowMillis();
  return {};
}

}  // namespace corvel::core
