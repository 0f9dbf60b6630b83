#include "core/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/files.h"
#include "core/handoff.h"
#include "core/naming.h"
#include "core/stall.h"

namespace corvel::core {

namespace {

std::atomic<int> maxSegments{0};

constexpr int64_t MiB = 1 << 20;
constexpr int64_t stealThreshold = 2 * MiB;
constexpr int64_t shownEndLimit = int64_t(1) << 61;  // spans ending above this are open-ended
constexpr auto progressPeriod = std::chrono::milliseconds(250);
// How long a turned-away probe waits for the early request's answer before giving up on it.
constexpr auto earlyAnswerPatience = std::chrono::seconds(1);
// How long a download about to start waits for its mirrors' probes: as long as its link's took,
// and at least this.
constexpr auto mirrorPatience = std::chrono::seconds(2);
std::atomic<int64_t> checkpointNanos{std::chrono::nanoseconds(std::chrono::seconds(2)).count()};

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Closes a descriptor on every way out unless released.
class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Creates dir and its missing parents with permissions 0755.
Error makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty() || path == "/") continue;
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return SysError("mkdir", path, errno);
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return SysError("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return SysError("mkdir", dir, ENOTDIR);
  return {};
}

// The probe of an HTTP(S) link, with the page check; on failure the job's last resolved
// address is tried once more. The error is the first probe's.
Result<Probe> probeHTTP(const Context& ctx, const Job& job) {
  auto attempt = [&](const std::string& url) -> Result<Probe> {
    auto p = DoProbe(ctx, url, job.Headers);
    if (!p) return p;
    if (Error e = PageInsteadOfFile(*p, job.Filename)) return e;
    return p;
  };
  auto first = attempt(job.URL);
  if (first || ctx.Done() || job.ResolvedURL.empty() || job.ResolvedURL == job.URL) return first;
  auto second = attempt(job.ResolvedURL);
  return second ? second : first;
}

// Saved ranges that fit a file of the given size (anything else is not worth resuming).
bool segmentsFit(const std::vector<SegMeta>& segs, int64_t size) {
  for (const auto& s : segs) {
    // Start is where the worker's first range began; after a take-over below it, Cur < Start.
    if (s.Start < 0 || s.Cur < 0 || s.Cur > s.End + 1) return false;
    if (size > 0 && s.End >= size) return false;
    if (size <= 0 && segs.size() != 1) return false;
  }
  return true;
}

// Bytes already on disk under the saved ranges: everything but what the ranges still lack
// (for a known size), or what the one open-ended range has written.
int64_t bytesOnDisk(const std::vector<SegMeta>& segs, int64_t size) {
  if (size <= 0) return segs.empty() ? 0 : segs.front().Cur - segs.front().Start;
  int64_t left = 0;
  for (const auto& s : segs)
    if (s.Cur <= s.End) left += s.End - s.Cur + 1;
  return std::max<int64_t>(size - left, 0);
}

void offer(ProgressQueue* q, Progress p) {
  if (q) q->Offer(std::move(p));
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A partial download that can continue: its name, open target and saved ranges.
struct partial {
  std::string name;
  int fd = -1;
  std::vector<SegMeta> segs;
};

// Finds the partial download this job left in dir: under the job's name, or, when that name
// was taken by another file at the first start, under the first variant ("name (1)", …) whose
// side file names this job's link. The data must still belong to the probed file. Partial data
// of this job's link that does not (the file changed on the server meanwhile, or its target is
// gone) is removed on the way, so that the fresh start takes the job's own name again.
std::optional<partial> findPartial(const Job& job, const Probe& probe) {
  for (int n = 0; n <= 10000; n++) {
    std::string name = numberedFilename(job.Filename, n);
    std::string target = JoinPath(job.Dir, name);
    if (n > 0 && !pathExists(target)) return std::nullopt;  // where a fresh start would write
    if (n > 0) adoptLegacyMeta(target);
    auto saved = LoadMeta(MetaPath(target));
    if (!saved || !saved->has_value()) continue;
    const Meta& m = **saved;
    bool ours = n == 0 || m.URL == job.URL;
    // A side file that says complete but whose file is not the size it names: nothing of it
    // is to be trusted.
    if (ours && !m.Complete && m.Valid(probe) && !m.Segments.empty() && segmentsFit(m.Segments, probe.Size)) {
      int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0) return partial{name, fd, m.Segments};
    }
    if (m.URL == job.URL) {
      ::unlink(target.c_str());
      (void)DeleteMeta(MetaPath(target));
    }
  }
  return std::nullopt;
}

// "1.5 MiB": byte counts in messages.
std::string sizeText(int64_t n) {
  static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  if (n < 1024) return Sprintf("%d bytes", n);
  double v = static_cast<double>(n);
  int u = 0;
  for (; v >= 1024 && u < 4; u++) v /= 1024;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

// The file at path cannot get the room it needs on its disk.
Error noRoom(const std::string& path, int64_t need) {
  std::string dir = DirName(path);
  struct statvfs fs;
  std::string free = ::statvfs(dir.c_str(), &fs) == 0
                         ? ", " + sizeText(static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize)) +
                               " free"
                         : "";
  return Error::Wrap(Sprintf("not enough space in %s for %s: it needs %s more%s — free some space or choose "
                             "another folder, then try again",
                             dir, BaseName(path), sizeText(need), free),
                     errDiskFull, ErrorKind::permanent);
}

// The connections a server allowed a job, once it refused one (0: no limit known). Kept for the
// rest of the process: a job paused and resumed, or started over, keeps to it.
std::mutex limitsMu;
std::map<std::string, int> connectionLimits;

int connectionLimit(const std::string& jobID) {
  std::lock_guard lk(limitsMu);
  auto it = connectionLimits.find(jobID);
  return it == connectionLimits.end() ? 0 : it->second;
}

void rememberConnectionLimit(const std::string& jobID, int n) {
  if (jobID.empty() || n < 1) return;
  std::lock_guard lk(limitsMu);
  int& limit = connectionLimits[jobID];
  limit = limit == 0 ? n : std::min(limit, n);
}

// How many ranges the last new download from each site (scheme, host and port) had. A site whose
// last file was one range (a list of small files) gets no connections made beside the probe:
// they would go unused, and each would cost the server a connection.
std::mutex sitesMu;
std::map<std::string, size_t> lastRanges;

std::string siteOf(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  return url.substr(0, url.find_first_of("/?#", scheme + 3));
}

bool lastWasOneRange(const std::string& url) {
  std::lock_guard lk(sitesMu);
  auto it = lastRanges.find(siteOf(url));
  return it != lastRanges.end() && it->second == 1;
}

void rememberRanges(const std::string& url, size_t n) {
  std::lock_guard lk(sitesMu);
  if (lastRanges.size() > 1000) lastRanges.clear();  // a bound, not a cache worth keeping whole
  lastRanges[siteOf(url)] = n;
}

// Whether the server's answer to a fresh probe names the version the download was made of:
// the same size, and the same validators where both are known (as a side file is judged).
bool sameVersion(const Probe& was, const Probe& now) {
  if (was.Size > 0 && now.Size != was.Size) return false;
  Meta m;
  m.Size = now.Size;
  m.ETag = was.ETag;
  m.LastModified = was.LastModified;
  return m.Valid(now);
}

// Before a download is called done the server is asked once more which version it has: a file
// rewritten in place while its ranges were read has bytes of two versions under the validators
// the answers began with. Machines behind one address with validators of their own may answer
// with other ones: the same version from any of three answers will do. An answer that tells
// nothing (a failure, a page) leaves the download as its answers made it. errFileChanged when
// the server has another version.
Error confirmVersion(const Context& ctx, const Job& job, const Probe& probe) {
  bool changed = false;
  for (int i = 0; i < 3; i++) {
    // The link as added, as the probe asked it: credentials go only where it leads them.
    auto now = DoProbe(ctx, job.URL, job.Headers);
    if (ctx.Done()) return ctx.Err();
    if (!now || PageInsteadOfFile(*now, job.Filename)) return {};
    if (probe.Size > 0 && now->Size > 0 && now->Size != probe.Size) return errFileChanged;
    if (sameVersion(probe, *now)) return {};
    changed = true;
  }
  return changed ? errFileChanged : Error{};
}

// What the probe would have told, from the head of a new file's first-range answer, when it
// tells all a file of one range needs: the link itself answered (a redirect may name another
// file), with a file (not a page) of a known length under one range's size. Nothing otherwise:
// the file is probed as any other, and the answer is taken only if it fits what that tells.
std::optional<Probe> smallFileOfAnswer(const HeadStart& head, const Job& job) {
  auto r = head.answer(stallTimeout());
  if (!r || r->finalURL != job.URL) return std::nullopt;
  auto p = ProbeOfAnswer(*r);
  if (!p || p->Size <= 0 || p->Size >= stealThreshold || PageInsteadOfFile(*p, job.Filename)) return std::nullopt;
  return std::move(*p);
}

// The job's mirrors, probed beside its first link, each on a task of its own, with the job's
// headers (credentials only where the first link leads them). The probes still running when
// the download is about to start are stopped: a mirror that is slow to answer does not hold up
// the download's start.
class mirrorProbes {
 public:
  mirrorProbes(const Context& ctx, const Job& job) : ctx_(ctx.WithCancel()), got_(job.Mirrors.size()) {
    for (size_t i = 0; i < job.Mirrors.size(); i++)
      tasks_.emplace_back([this, i, url = job.Mirrors[i], hdr = job.Headers, site = job.URL] {
        auto p = DoProbe(ctx_, url, hdr, site);
        std::lock_guard lk(mu_);
        got_[i] = std::move(p);
        cv_.notify_all();
      });
  }
  ~mirrorProbes() {
    ctx_.Cancel();
    for (auto& t : tasks_) t.join();
  }
  mirrorProbes(const mirrorProbes&) = delete;
  mirrorProbes& operator=(const mirrorProbes&) = delete;

  // The mirrors answered within patience that serve the file the first link does: ranges, the
  // same size, and validators that agree where both are known (as a side file is judged). Any
  // other is left out, so that bytes of two versions are never joined.
  std::vector<Source> usable(const Probe& probe, const std::string& filename, Clock::duration patience) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, patience, [&] {
      return std::all_of(got_.begin(), got_.end(), [](const auto& g) { return g.has_value(); });
    });
    std::vector<Source> out;
    for (const auto& g : got_) {
      if (!g || !*g) continue;
      const Probe& p = **g;
      if (PageInsteadOfFile(p, filename) || !p.Ranges || !sameVersion(probe, p)) continue;
      out.push_back(Source{p.FinalURL, p.ETag, p.LastModified});
    }
    return out;
  }

 private:
  Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<Result<Probe>>> got_;  // guarded by mu_
  std::vector<std::thread> tasks_;
};

// What a finished download sets in its job.
void markDone(Job& job) {
  job.Status = std::string(StatusDone);
  job.Done = job.Size;
  job.Speed = 0;
  job.Segs.clear();
  job.Conns = 0;
  job.FinishedAt = nowMillis();
}

// Whether an earlier run finished the job's file and stopped before the queue recorded it: the
// target's side file says complete, names the job's link and the size the file has. The job's
// Size is then the file's.
bool finishedBefore(Job& job) {
  if (job.Filename.empty()) return false;
  std::string target = JoinPath(job.Dir, job.Filename);
  auto saved = LoadMeta(MetaPath(target));
  if (!saved || !saved->has_value()) return false;
  const Meta& m = **saved;
  struct stat st;
  if (!m.Complete || m.URL != job.URL || ::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != m.Size)
    return false;
  job.Size = m.Size;
  return true;
}

}  // namespace

Clock::duration checkpointPeriod() { return std::chrono::nanoseconds(checkpointNanos.load(std::memory_order_relaxed)); }

void setCheckpointPeriodForTest(Clock::duration d) {
  checkpointNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void SetMaxSegments(int n) { maxSegments.store(n, std::memory_order_relaxed); }
int maxSegmentsSetting() { return maxSegments.load(std::memory_order_relaxed); }

int connectionsSetting(const DownloadControl& control) {
  int n = control.Connections.load();
  return n > 0 ? std::min(n, 32) : maxSegmentsSetting();
}

int rangesToPlan(int64_t size, bool ranges, int setting) {
  if (!ranges || size <= 0) return 1;
  int n = setting > 0 ? setting : 8;
  return static_cast<int>(std::min<int64_t>(n, std::max<int64_t>(1, size / MiB)));
}

std::vector<SegMeta> planInitialSegments(int64_t size, int count) {
  if (count < 2 || size <= 0) return {SegMeta{0, 0, size <= 0 ? openEnd : size - 1}};
  std::vector<SegMeta> segs;
  segs.reserve(static_cast<size_t>(count));
  int64_t part = size / count;
  for (int i = 0; i < count; i++) {
    int64_t start = part * i;
    int64_t end = i == count - 1 ? size - 1 : part * (i + 1) - 1;
    segs.push_back(SegMeta{start, start, end});
  }
  return segs;
}

Error reserveSpace(int fd, const std::string& path, int64_t size) {
  if (size <= 0) return {};
  struct stat st;
  if (::fstat(fd, &st) != 0) return SysError("stat", path, errno);
  const int64_t allocated = static_cast<int64_t>(st.st_blocks) * 512;
  int rc;
  {
    // One at a time: reservations made together can each take part of the room and all fail
    // where some would have fit.
    static std::mutex reserving;
    std::lock_guard lk(reserving);
    do rc = ::fallocate(fd, 0, 0, size);
    while (rc != 0 && errno == EINTR);
  }
  if (rc == 0) return {};
  if (errno == ENOSPC || errno == EDQUOT) return noRoom(path, std::max<int64_t>(size - allocated, 0));
  if (errno != EOPNOTSUPP && errno != ENOSYS) return SysError("allocate", path, errno);
  // The filesystem cannot reserve: the file is only sized.
  if (st.st_size < size && ::ftruncate(fd, size) != 0) return SysError("truncate", path, errno);
  return {};
}

Result<int> openTarget(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return SysError("open", path, errno);
  if (Error e = reserveSpace(fd, path, size)) {
    ::close(fd);
    return e;
  }
  return fd;
}

int64_t speedRing::add(int64_t bytesInTick) {
  slots_[tick_++ % 5] = bytesInTick * 4;
  int64_t sum = 0;
  for (int64_t s : slots_) sum += s;
  return sum / 5;
}

namespace {

// The least a take-over hands out once every speed is known: a smaller piece is not worth a
// request of its own (a far slower range is raced instead, below). Small, because the time rule
// already keeps fast connections whole: it matters at the end of a slow, lossy download, where
// the last few hundred KiB of one connection would otherwise take seconds while the others idle.
constexpr int64_t stealFloor = 64 << 10;
// A range is split, or raced, only when its owner needs clearly longer than the thief: twice as
// long, and this much more (a split closes the victim's connection once it reaches its new end,
// and a new one starts slowly).
constexpr double takeOverMargin = 0.5;  // seconds

// Whether a worker's speed tells how it goes: its ring of samples is full (before that the
// empty slots make it look slower than it is). 0 then is a connection that brings nothing.
bool speedKnown(const Worker& w) { return w.SpeedTicks.load() >= 5; }

// The bytes of left that a worker at victimSpeed keeps when one at thiefSpeed shares them, so
// that both are due to finish together. The thief's first byte comes one request later (its
// latency, in seconds): the victim goes on reading meanwhile. left or more: sharing gains
// nothing.
int64_t victimShare(int64_t left, int64_t victimSpeed, int64_t thiefSpeed, double thiefLatency) {
  if (victimSpeed <= 0 || thiefSpeed <= 0) return (left + 1) / 2;
  double vs = static_cast<double>(victimSpeed), ts = static_cast<double>(thiefSpeed);
  double keep = (static_cast<double>(left) + thiefLatency * ts) * vs / (vs + ts);
  return std::clamp<int64_t>(static_cast<int64_t>(keep), 0, left);
}

// The victim's and the thief's range locks at once (the thief may be none).
class rangeLocks {
 public:
  rangeLocks(Worker& victim, Worker* thief) : a_(victim.RangeMu), b_(thief ? &thief->RangeMu : nullptr) {
    if (b_) std::lock(a_, *b_);
    else a_.lock();
  }
  ~rangeLocks() {
    a_.unlock();
    if (b_) b_->unlock();
  }
  rangeLocks(const rangeLocks&) = delete;
  rangeLocks& operator=(const rangeLocks&) = delete;

 private:
  std::mutex& a_;
  std::mutex* b_;
};

// What a thief does with one victim's range [c, c + left - 1].
struct takeOver {
  enum { none, split, race } kind = none;
  int64_t keep = 0;  // split: the bytes the victim keeps
};

// By time when every speed is known: the victim's rest is split when it would take clearly
// longer than a new connection needs to arrive, and the piece given is at least the floor; a
// rest too small to split, or a victim that brings nothing, is raced when the victim is far
// slower than the thief. Before speeds are known, a range of 2 MiB or more is halved.
takeOver decide(const Worker& victim, int64_t left, bool byTime, int64_t thiefSpeed, double latency) {
  if (left <= 0) return {};
  if (!byTime) return left >= stealThreshold ? takeOver{takeOver::split, (left + 1) / 2} : takeOver{};
  const int64_t vs = victim.Speed.load();
  const double ts = static_cast<double>(thiefSpeed);
  const double alone = vs > 0 ? static_cast<double>(left) / static_cast<double>(vs) : 1e18;  // seconds
  if (vs > 0 && alone > 2 * latency + takeOverMargin) {
    int64_t keep = victimShare(left, vs, thiefSpeed, latency);
    if (left - keep >= stealFloor) return {takeOver::split, keep};
  }
  const double racer = latency + static_cast<double>(left) / ts;
  // (FTP ranges are not raced: their transfer writes as it reads.)
  if (!victim.FTP && vs * 4 < thiefSpeed && alone > 2 * racer + takeOverMargin && !victim.Raced.load())
    return {takeOver::race, 0};
  return {};
}

}  // namespace

StolenRange steal(const WorkerList& workers, int callerID) {
  Worker* thief = nullptr;
  for (const auto& w : workers)
    if (w->ID == callerID) thief = w.get();
  // The thief's range changes in the same moment as the victim's (both locks held), so that a
  // checkpoint never sees bytes in nobody's range.
  auto handOver = [&](Worker& victim, int64_t victimEnd, int64_t start, int64_t end) {
    victim.End.store(victimEnd);
    if (!thief) return;
    thief->Reserved.store(start - 1);
    thief->Cur.store(start);
    thief->End.store(end);
  };
  // A range given back by a refused connection has nobody on it: it is taken over whole.
  for (const auto& w : workers) {
    if (w->ID == callerID || !w->Parked.load()) continue;
    rangeLocks lk(*w, thief);
    int64_t c = w->Cur.load(), b = w->End.load();
    if (c > b) continue;
    handOver(*w, c - 1, c, b);
    return {c, b, true};
  }
  const int64_t thiefSpeed = thief ? thief->Speed.load() : 0;
  const double latency = thief ? static_cast<double>(thief->Latency.load()) / 1e9 : 0;  // seconds
  // By time once the thief's speed and that of every range still worth a look are known.
  bool byTime = thief && speedKnown(*thief) && thiefSpeed > 0;
  for (const auto& w : workers)
    if (w->ID != callerID && !w->Parked.load() && w->End.load() - w->Cur.load() + 1 >= stealFloor && !speedKnown(*w))
      byTime = false;
  // Candidates, the one due to finish last (or, by bytes, the largest) first; on a tie the
  // earlier one in the list.
  std::vector<std::pair<double, Worker*>> order;
  for (const auto& w : workers) {
    if (w->ID == callerID || w->Parked.load()) continue;
    int64_t left = w->End.load() - w->Cur.load() + 1;
    if (left <= 0) continue;
    double speed = static_cast<double>(std::max<int64_t>(w->Speed.load(), 1));
    order.emplace_back(byTime ? static_cast<double>(left) / speed : static_cast<double>(left), w.get());
  }
  std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first > b.first; });
  for (auto& [score, victim] : order) {
    // Under the victim's lock its Cur cannot pass the End we set: the bytes it has received
    // but not written above the new End are dropped, and the rest of its answer is not read.
    rangeLocks lk(*victim, thief);
    int64_t c = victim->Cur.load();
    int64_t b = victim->End.load();
    takeOver t = decide(*victim, b - c + 1, byTime, thiefSpeed, latency);
    if (t.kind == takeOver::split) {
      handOver(*victim, c + t.keep - 1, c + t.keep, b);
      return {c + t.keep, b, true};
    }
    if (t.kind == takeOver::race) {
      bool free = false;
      if (!victim->Raced.compare_exchange_strong(free, true)) continue;
      return {c, b, true, victim};
    }
  }
  return {};
}

void saveCheckpoint(const std::string& metaPath, const Job& job, const WorkerList& workers, const Probe& probe) {
  Meta m;
  m.URL = job.URL;
  m.Headers = job.Headers;
  m.Size = job.Size;
  m.ETag = probe.ETag;
  m.LastModified = probe.LastModified;
  m.Segments.reserve(workers.size());
  {
    // Every range of one moment: a take-over moves bytes between two ranges under both their
    // locks, so no byte is in neither range (a resume would take it as written) nor in both.
    std::vector<std::unique_lock<std::mutex>> held;
    held.reserve(workers.size());
    for (const auto& w : workers) held.emplace_back(w->RangeMu);
    for (const auto& w : workers) m.Segments.push_back(SegMeta{w->Start, w->Cur.load(), w->End.load()});
  }
  // Every byte below those positions was written before they were read: once it is on disk the
  // side file may say so. Otherwise a power cut could leave a side file that counts bytes the
  // disk never got, and a resumed download would keep the hole. When the sync fails the older
  // side file, which counts less, stays.
  const int fd = workers.empty() ? -1 : workers.front()->File;
  if (fd >= 0 && ::fdatasync(fd) != 0) return;
  (void)SaveMeta(metaPath, m);
  // What is on disk leaves the page cache: a download is written once and seldom read at once,
  // and gigabytes of it would push out everything else (on some virtual machines growing the
  // cache that far cost ten times the writes themselves). Pages still dirty stay.
  if (fd >= 0) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

Error runWorkers(const Context& ctx, Job& job, WorkerList& workers, const std::string& metaPath, const Probe& probe,
                 ProgressQueue* progress, int64_t baseDone) {
  Context workCtx = ctx.WithCancel();
  const std::shared_ptr<DownloadControl> control = ControlOf(job);

  // What the worker tasks share with the driver: how many still run, how many of them still
  // have a connection (not parked), and the first failure.
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0, working = 0;
  uint64_t rangesEnded = 0;  // counts worker tasks that ended, for the idle ones
  Error firstErr;
  // Whether a range other than w's is still open: until then an idle worker stays to take
  // part of it over should it turn slow.
  auto othersOpen = [&](const Worker& w) {
    for (const auto& o : workers)
      if (o.get() != &w && o->Cur.load() <= o->End.load()) return true;
    return false;
  };

  // A connection the server refused gives its range back while another one works; the server's
  // limit is then the connections left, and the job keeps to it. Decided under mu together with
  // every worker's end, so that the last working one never ends while a range is given back.
  auto yieldConnection = [&](Worker& w) {
    std::lock_guard lk(mu);
    if (working <= 1) return false;
    working--;
    w.Parked.store(true);
    rememberConnectionLimit(job.ID, static_cast<int>(working));
    return true;
  };
  auto routine = [&](Worker& w) {
    for (;;) {
      Error err = w.Run(workCtx);
      if (err.Is(errConnectionRefused)) break;
      if (err) {
        {
          std::lock_guard lk(mu);
          if (!firstErr) firstErr = err;
        }
        workCtx.Cancel();
        break;
      }
      if (workCtx.Done()) break;
      std::unique_lock lk(mu);
      StolenRange r;
      for (;;) {
        // Fewer connections asked for while it runs: one that finished its range ends.
        const int wanted = control->Connections.load();
        if (wanted > 0 && static_cast<int>(working) > wanted) break;
        r = steal(workers, w.ID);
        if (r.found || workCtx.Done() || !othersOpen(w)) break;
        // Nothing worth taking now; speeds change, and a connection that goes slow near the end
        // is worth racing. Look again at the next sample, or when a worker ends.
        const uint64_t seen = rangesEnded;
        cv.wait_for(lk, progressPeriod, [&] { return workCtx.Done() || rangesEnded != seen; });
      }
      if (!r.found) {
        working--;
        break;
      }
      lk.unlock();
      // A split has given the worker its range already; a race may win it one.
      if (r.race) w.Race(workCtx, *r.race, r.start, r.end);
    }
    std::lock_guard lk(mu);
    --running;
    rangesEnded++;
    cv.notify_all();
  };

  std::vector<std::thread> tasks;
  tasks.reserve(workers.size());
  {
    std::lock_guard lk(mu);
    for (auto& w : workers) {
      if (w->Parked.load()) continue;  // beyond the server's connection limit from the start
      w->YieldConnection = [&yieldConnection, &w = *w] { return yieldConnection(w); };
      running++;
      working++;
    }
  }
  for (auto& w : workers)
    if (!w->Parked.load()) tasks.emplace_back(routine, std::ref(*w));
  // Checkpoints on a thread of their own: the data sync before each can take seconds on a busy
  // disk, and progress reports and the speeds take-overs go by must not wait for it.
  std::thread checkpoints([&] {
    while (workCtx.Wait(checkpointPeriod())) saveCheckpoint(metaPath, job, workers, probe);
  });

  // Wake the driver and the idle workers when the caller cancels or a worker fails.
  CancelRegistration onCancel = workCtx.OnCancel([&] {
    std::lock_guard lk(mu);
    cv.notify_all();
  });

  auto sumWritten = [&] {
    int64_t total = baseDone;
    for (const auto& w : workers) total += w->Written.load(std::memory_order_relaxed);
    return total;
  };
  auto report = [&](int64_t total, int64_t speed) {
    Progress p;
    p.JobID = job.ID;
    p.Done = total;
    p.Speed = speed;
    p.Segs.reserve(workers.size());
    for (const auto& w : workers) {
      if (w->Parked.load(std::memory_order_relaxed)) continue;
      int64_t cur = w->Cur.load(std::memory_order_relaxed);
      int64_t end = w->End.load(std::memory_order_relaxed);
      if (cur <= end && end < shownEndLimit) p.Segs.push_back(Span{cur, end});
    }
    p.Conns = static_cast<int>(p.Segs.size());
    p.Fields = FieldsOf(job);
    offer(progress, std::move(p));
  };

  speedRing ring;
  int64_t prevTotal = sumWritten();
  // Each worker's speed, for take-overs.
  std::vector<speedRing> workerRings(workers.size());
  std::vector<int64_t> prevWritten(workers.size());
  for (size_t i = 0; i < workers.size(); i++) prevWritten[i] = workers[i]->Written.load();
  auto nextProgress = Clock::now() + progressPeriod;
  bool canceled = false, finished = false;
  Error result;
  while (!canceled && !finished) {
    {
      std::unique_lock lk(mu);
      cv.wait_until(lk, nextProgress, [&] { return running == 0 || ctx.Done(); });
      finished = running == 0;
      if (finished) result = firstErr;
    }
    canceled = ctx.Done();
    auto now = Clock::now();
    if (canceled || finished) break;
    if (now >= nextProgress) {
      int64_t total = sumWritten();
      job.Done = total;
      job.Speed = ring.add(total - prevTotal);
      report(total, job.Speed);
      prevTotal = total;
      for (size_t i = 0; i < workers.size(); i++) {
        Worker& w = *workers[i];
        int64_t written = w.Written.load();
        // An idle worker keeps the speed it had: the speed it would bring to a range taken over.
        if (w.Cur.load() <= w.End.load() || written != prevWritten[i]) {
          w.Speed.store(workerRings[i].add(written - prevWritten[i]));
          if (w.SpeedTicks.load() < 5) w.SpeedTicks.fetch_add(1);
        }
        prevWritten[i] = written;
      }
      nextProgress += progressPeriod;
      if (nextProgress < now) nextProgress = now + progressPeriod;
    }
  }

  // Stop every worker and wait for its task, so that no write reaches the file after this
  // returns and the caller closes it (the descriptor could otherwise be reused by then).
  workCtx.Cancel();
  for (auto& t : tasks) t.join();
  checkpoints.join();
  onCancel.Reset();

  for (auto& w : workers) w->YieldConnection = nullptr;
  if (canceled) {
    saveCheckpoint(metaPath, job, workers, probe);
    return ctx.Err();
  }
  // Every range must have ended where the file ends: a range left over is never called done.
  for (const auto& w : workers)
    if (!result && w->Cur.load() <= w->End.load())
      result = Errorf("bytes %d to %d of the file were not fetched: resume the download to fetch them", w->Cur.load(),
                      w->End.load());
  if (result) saveCheckpoint(metaPath, job, workers, probe);
  return result;
}

Error download(const Context& ctx, Job& job, ProgressQueue* progress, int forcedSegments, bool ignoreValidators) {
  const std::shared_ptr<DownloadControl> control = ControlOf(job);
  // 1. Probe.
  Probe probe;
  std::shared_ptr<ftpSource> ftp;
  std::unique_ptr<HeadStart> head;
  std::vector<std::unique_ptr<HeadStart>> early;  // connections made for the other ranges
  const auto probeSent = Clock::now();
  Clock::duration probeTook{};
  std::optional<mirrorProbes> mirrors;
  if (handsOffToFTP(job.URL)) {
    job.Kind = "ftp";
    auto r = probeFTPHandoff(ctx, job.URL);
    if (!r) return r.error();
    probe = std::move(r->probe);
    ftp = std::move(r->source);
  } else {
    // A new file's first range is asked for beside the probe; the driver hands the answer to
    // the first worker below, or drops it. A job with a side file resumes instead.
    // A new file expected to be one range (one stream asked for, or the site's last new file
    // was one) sends no probe while its first range's answer may tell all the probe would.
    bool oneRangeExpected = false;
    if (job.Filename.empty() || !pathExists(MetaPath(JoinPath(job.Dir, job.Filename)))) {
      head = std::make_unique<HeadStart>(ctx, job.URL, job.Headers, &control->Rate);
      oneRangeExpected = (forcedSegments == 1 || lastWasOneRange(job.URL)) && job.Mirrors.empty();
      // The other ranges' connections are made while the probe is answered; each then waits
      // for its range, or is dropped unsent. Kept connections to the host count (less the two
      // the probe and the first range take).
      int others = oneRangeExpected || forcedSegments == 1 ? 0 : connectionsSetting(*control) - 1;
      if (int limit = connectionLimit(job.ID); limit > 0) others = std::min(others, limit - 1);
      others -= std::max(httpClient().IdleConnections(job.URL) - 2, 0);
      for (int i = 0; i < others; i++)
        early.push_back(std::make_unique<HeadStart>(ctx, job.URL, job.Headers, &control->Rate, true));
    }
    if (!job.Mirrors.empty()) mirrors.emplace(ctx, job);
    std::optional<Probe> told;
    if (oneRangeExpected) told = smallFileOfAnswer(*head, job);
    if (ctx.Done()) return ctx.Err();
    auto r = told ? Result<Probe>(std::move(*told)) : probeHTTP(ctx, job);
    probeTook = Clock::now() - probeSent;
    // The server answered the early request but turned the probe away: one that serves one
    // connection at a time does so. Ask once more without it. The refusal may come before the
    // early answer's head, so that is waited for a while.
    if (!r && head && !ctx.Done() && !IsPermanent(r.error()) &&
        head->held(std::max<Clock::duration>(probeTook, earlyAnswerPatience))) {
      head.reset();
      r = probeHTTP(ctx, job);
    }
    if (!r) return r.error();
    probe = std::move(*r);
    // 2. Stream playlists go to the stream downloader.
    if (handsOffToHLS(probe)) {
      head.reset();
      early.clear();
      return downloadHLSHandoff(ctx, job, progress, probe.FinalURL);
    }
  }
  if (ctx.Done()) return ctx.Err();
  // Validators left out are neither sent (If-Range) nor compared nor saved: only the length
  // tells the file.
  if (ignoreValidators) {
    probe.ETag.clear();
    probe.LastModified.clear();
  }

  // 3-4. What the probe decided, and the category folder once.
  job.ResolvedURL = probe.FinalURL;
  if (job.Filename.empty()) job.Filename = probe.Filename;
  job.Size = probe.Size;
  job.Resumable = probe.Ranges;
  if (job.AutoSort) {
    job.Dir = JoinPath(job.Dir, Folder(CategoryOf(job.Filename)));
    job.AutoSort = false;
  }

  // 5-6. Folder, target, side file.
  if (Error e = makeDirs(job.Dir)) return Errorf("create dir: %w", e);
  std::string target = JoinPath(job.Dir, job.Filename);
  adoptLegacyMeta(target);
  std::string metaPath = MetaPath(target);

  // 7. How many ranges a fresh start gets.
  int count = forcedSegments > 0 ? forcedSegments : rangesToPlan(job.Size, probe.Ranges, connectionsSetting(*control));
  // A server that refused connections of this job before gets no more than it allowed.
  const int limit = connectionLimit(job.ID);
  if (limit > 0) count = std::min(count, limit);

  // 8. Resume when the saved ranges still belong to the file the server has.
  std::vector<SegMeta> segs;
  int fd = -1;
  int64_t baseDone = 0;
  if (auto found = findPartial(job, probe)) {
    job.Filename = found->name;
    target = JoinPath(job.Dir, job.Filename);
    metaPath = MetaPath(target);
    fd = found->fd;
    segs = std::move(found->segs);
    baseDone = bytesOnDisk(segs, job.Size);
    // The rest of the file's room too: a disk that filled up meanwhile fails the job now.
    if (Error e = reserveSpace(fd, target, job.Size)) {
      ::close(fd);
      return e.Is(errDiskFull) ? e : Errorf("create file: %w", e);
    }
  }
  // 9. Otherwise a fresh file under a name not yet taken. The side file comes first, so that
  // a download stopped at any moment from here on is found and resumed by the same job.
  const bool fresh = fd < 0;
  if (fresh) {
    job.Filename = uniqueFilename(job.Dir, job.Filename);
    target = JoinPath(job.Dir, job.Filename);
    metaPath = MetaPath(target);
    segs = job.Size == 0 ? std::vector<SegMeta>{} : planInitialSegments(job.Size, count);
    // No target without its side file: one that cannot be written is the job's error, and a
    // target that cannot be created or given its room takes its side file with it, so that
    // the next attempt starts afresh under the same name.
    if (Error e = SaveMeta(metaPath, Meta{job.URL, job.Headers, job.Size, probe.ETag, probe.LastModified, segs}))
      return Errorf("couldn't write the resume data for %s: %w — make room in the folder or choose another one, "
                    "then try again",
                    target, e);
    auto opened = openTarget(target, job.Size);
    if (!opened) {
      ::unlink(target.c_str());
      (void)DeleteMeta(metaPath);
      return opened.error().Is(errDiskFull) ? opened.error() : Errorf("create file: %w", opened.error());
    }
    fd = *opened;
  }
  fdCloser closer(fd);

  // The ranges are spread over the first link and the mirrors that serve the same file.
  std::vector<Source> sources{Source{probe.FinalURL, probe.ETag, probe.LastModified}};
  if (mirrors && probe.Ranges && job.Size > 0 && segs.size() > 1) {
    auto same = mirrors->usable(probe, job.Filename, std::max<Clock::duration>(probeTook, mirrorPatience));
    sources.insert(sources.end(), same.begin(), same.end());
  }
  mirrors.reset();
  if (ctx.Done()) return ctx.Err();

  // 10. One worker per range.
  WorkerList workers;
  workers.reserve(segs.size());
  auto fileMu = std::make_shared<std::mutex>();
  for (size_t i = 0; i < segs.size(); i++) {
    auto w = std::make_unique<Worker>();
    w->ID = static_cast<int>(i);
    w->Start = segs[i].Start;
    w->Cur.store(segs[i].Cur);
    w->End.store(segs[i].End);
    w->Reserved.store(segs[i].Cur - 1);
    w->File = fd;
    w->Path = target;
    w->FileMu = fileMu;
    w->Total = probe.Size;
    const Source& from = sources[i % sources.size()];
    w->URL = from.URL;
    w->Hdr = job.Headers;
    w->Site = job.URL;
    w->ETag = from.ETag;
    w->LastModified = from.LastModified;
    if (i % sources.size() != 0) w->Fallback = sources.front();
    w->Control = control;
    w->SingleStream = segs.size() == 1;
    w->FTP = ftp;
    // Saved ranges beyond the server's limit are taken over by the connections it allows.
    if (limit > 0 && static_cast<int>(i) >= limit) w->Parked.store(true);
    workers.push_back(std::move(w));
  }
  // A new file's first range takes the early answer. It is given as long as the probe took to
  // bring its head: an answer that is later still is no sooner than the worker's own request.
  if (fresh && !workers.empty() && workers[0]->Cur.load() == 0) {
    workers[0]->Head = std::move(head);
    workers[0]->HeadPatience = probeTook;
  }
  head.reset();
  if (fresh) rememberRanges(job.URL, segs.size());
  // The other ranges of a new file ask on the connections made beside the probe, where the
  // probe's answer came from the link itself. Their answers are as soon as any request's can
  // be: each is given as long as the probe took, and a second more.
  if (fresh && probe.FinalURL == job.URL) {
    size_t k = 0;
    for (size_t i = 1; i < workers.size() && k < early.size(); i++) {
      Worker& w = *workers[i];
      if (w.URL != job.URL || w.Parked.load()) continue;
      early[k]->ask(w.Cur.load(), w.End.load(), ifRangeValue(w.ETag, w.LastModified));
      w.Head = std::move(early[k++]);
      w.HeadPatience = probeTook + std::chrono::seconds(1);
    }
  }
  early.clear();  // the rest go unsent
  job.Done = baseDone;
  job.Speed = 0;
  {
    Progress p;
    p.JobID = job.ID;
    p.Done = baseDone;
    p.Fields = FieldsOf(job);
    offer(progress, std::move(p));
  }

  // The bytes on disk are of a version the server no longer has: drop them, so that no later
  // attempt continues from them.
  auto dropData = [&] {
    ::close(closer.release());
    ::unlink(target.c_str());
    (void)DeleteMeta(metaPath);
  };

  // 11. Transfer. An empty file (a known size of 0) has nothing to fetch.
  if (Error err = runWorkers(ctx, job, workers, metaPath, probe, progress, baseDone)) {
    if (err.Is(errFileChanged)) dropData();
    return err;
  }
  // A small new file comes whole in one answer within moments, under the validators it began
  // with: asking again would cost it a round trip as long as its whole transfer.
  const bool oneSmallAnswer = fresh && segs.size() == 1 && job.Size > 0 && job.Size < stealThreshold;
  if (!ftp && !oneSmallAnswer) {
    if (Error err = confirmVersion(ctx, job, probe)) {
      if (ctx.Done()) {
        saveCheckpoint(metaPath, job, workers, probe);
        return ctx.Err();
      }
      dropData();
      return err;
    }
  }

  // 12. Finish.
  if (::fsync(fd) != 0) return Errorf("sync: %w", SysError("sync", target, errno));
  if (job.Size <= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0) job.Size = st.st_size;
  }
  if (::close(closer.release()) != 0) return Errorf("close: %w", SysError("close", target, errno));
  // The side file stays, marked complete, until the queue has recorded the job as done
  // (SettleCompleted): a run stopped in between finds the file finished. Should the mark not be
  // written, the last checkpoint stays and a later run fetches only what it lacks.
  (void)SaveMeta(metaPath, Meta{job.URL, job.Headers, job.Size, probe.ETag, probe.LastModified,
                                {SegMeta{0, std::max<int64_t>(job.Size, 0), job.Size - 1}}, true});
  markDone(job);
  return {};
}

Error Download(const Context& ctx, Job& job, ProgressQueue* progress) {
  if (finishedBefore(job)) {
    markDone(job);
    return {};
  }
  int segments = 0;
  bool ignoreValidators = false;
  int restarts = 0, reprobes = 0;
  for (;;) {
    Error err = download(ctx, job, progress, segments, ignoreValidators);
    if (!err || ctx.Done()) return err;
    if (err.Is(errValidatorsChanged) && reprobes < 2) {
      // Another version, or another machine behind the address with validators of its own: a
      // fresh probe tells. The same version resumes; a new one starts afresh under the job's
      // name.
      reprobes++;
      continue;
    }
    if (err.Is(errFileChanged) && restarts < 2) {  // its data is gone already: start over
      restarts++;
      continue;
    }
    bool plain = err.Is(errValidatorsChanged);
    if (!plain && !(err.Is(errRangeIgnored) && segments != 1)) return err;
    // Validators that keep changing (plain), or a server that sends the whole file to a range
    // request: start over as one stream; for the former without validators, so that nothing but
    // its one answer (which cannot mix versions) and the length decide.
    std::string target = JoinPath(job.Dir, job.Filename);
    (void)DeleteMeta(MetaPath(target));
    ::unlink(target.c_str());
    job.Done = 0;
    job.Speed = 0;
    Progress p;
    p.JobID = job.ID;
    p.Fields = FieldsOf(job);
    offer(progress, std::move(p));
    segments = 1;
    ignoreValidators = ignoreValidators || plain;
  }
}

}  // namespace corvel::core
