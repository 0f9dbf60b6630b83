#include "queue/manager.h"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "core/checksum.h"
#include "core/error_kind.h"
#include "core/limit.h"
#include "core/meta.h"
#include "core/offline.h"
#include "core/transport.h"
#include "torrent/torrent.h"

namespace corvel::queue {

using core::Job;
namespace st {
using core::StatusDone, core::StatusDownloading, core::StatusError, core::StatusPaused, core::StatusProbing,
    core::StatusQueued, core::StatusVerifying;
}

Engine defaultEngine();  // engine_default.cpp

namespace {

constexpr int kMaxRetries = 5;
constexpr int64_t kOfflineWaitMs = 30'000;
constexpr int64_t kRetryBaseMs = 5'000;
constexpr int64_t kYoungJobMs = 48LL * 3600 * 1000;
constexpr int64_t kOutageWaitCapMs = 5LL * 60 * 1000;
constexpr int64_t kOutageSpanMs = 24LL * 3600 * 1000;

// The wait before retry n (from 1): 5 s doubling; a server that cannot be reached is asked again
// at least every 5 minutes.
constexpr int64_t retryWait(int n, bool outage) {
  const int64_t wait = kRetryBaseMs << std::min(n - 1, 20);
  return outage ? std::min(wait, kOutageWaitCapMs) : wait;
}

// Retries of a server that cannot be reached: as many as fill 24 hours of waits (attempts add
// their own time), so an outage of a day is waited out.
constexpr int outageRetries() {
  int n = 0;
  for (int64_t waited = 0; waited < kOutageSpanMs;) waited += retryWait(++n, true);
  return n;
}
constexpr int kOutageRetries = outageRetries();

bool unreachable(const Error& err) { return core::IsOffline(err) || core::ErrorKindOf(err) == "unreachable"; }

// These states take up a concurrency slot. Verifying is left out, so another download may start
// while a finished file is being hashed.
bool isActive(const Job& j) { return j.Status == st::StatusProbing || j.Status == st::StatusDownloading; }

bool isTorrent(const Job& j) { return j.Kind == torrent::kindTorrent || torrent::IsTorrentLink(j.URL); }

// The path the queue deletes and verifies: the job's folder and file name joined as text.
std::string filePath(const Job& j) { return JoinPath(j.Dir, j.Filename); }

// A finished download's side file stays, marked complete, until the queue has saved "done"
// (then the runner removes it). This removes one left over: by a program that ended in between,
// or by a job taken off the list meanwhile. Only a side file that says complete and names the
// job's link goes; another job's partial download under the same name keeps its own.
void settleLeftover(const Job& j) {
  if (j.Filename.empty()) return;
  auto meta = core::LoadMeta(core::MetaPath(filePath(j)));
  if (meta && *meta && (*meta)->Complete && (*meta)->URL == j.URL) (void)core::SettleCompleted(j);
}

// Everything a runner shares with its engine task: the engine's own copy of the record, the
// progress queue and the result, handed over when the task closes the queue.
struct EngineRun {
  Job job;
  core::ProgressQueue progress{4};
  Error result;
  // A runner whose job was removed ends without waiting for the engine; whichever of the two
  // comes last settles a download that finished after all.
  std::atomic<bool> ended{false}, abandoned{false};
};

// The answer to an add that the saved state could not take.
Error notSaved(const std::string& stateDir, const Error& cause) {
  const std::string& why = cause.message();
  for (int full : {ENOSPC, EDQUOT}) {
    std::string text = std::strerror(full);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    if (why.find(text) != std::string::npos) {
      return Errorf("the download was not added: the state folder %s is full (%w); free some space there and add it again",
                    stateDir, cause);
    }
  }
  return Errorf("the download was not added: couldn't save the download list in %s (%w); check that the folder is "
                "writable and add it again",
                stateDir, cause);
}

}  // namespace

// ---- new-job rules ----

std::string newID() {
  // Eight random bytes become 16 lowercase hex digits, the high half of each byte first: 0xA7
  // gives "a7". If OpenSSL cannot deliver, every byte comes from random_device instead.
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Replaces control characters and characters reserved in file names with '_', then strips trailing
// spaces and dots: " a/b:c.txt. " becomes "a_b_c.txt", and ".." becomes empty, which leaves the
// choice of name to the engine.
std::string sanitizeName(std::string_view name) {
  std::string out(TrimSpace(name));
  for (char& c : out) {
    // Without the cast, bytes of UTF-8 text would be negative where char is signed, and would be
    // replaced as control characters.
    if (static_cast<unsigned char>(c) < 32 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  return out;
}

// Guesses the algorithm of a bare digest from its length in hex digits, so 64 characters get the
// prefix "sha256:". Text that already has a colon, or has another length, is only trimmed and
// lowercased; whether the characters are hex digits is not checked here.
std::string normalizeChecksum(std::string_view text) {
  std::string s = ToLower(TrimSpace(text));
  if (s.empty() || s.find(':') != std::string::npos) return s;
  switch (s.size()) {
    case 32: return "md5:" + s;
    case 40: return "sha1:" + s;
    case 64: return "sha256:" + s;
    case 128: return "sha512:" + s;
    default: return s;
  }
}

Error checkConnections(int n) {
  if (n >= 0 && n <= kMaxConnections) return {};
  return Errorf("connections must be from 1 to %d, or 0 for the settings' count, not %d", kMaxConnections, n);
}

Error checkSpeedLimit(int64_t bytesPerSecond) {
  if (bytesPerSecond >= 0) return {};
  return Errorf("the speed limit must be a number of bytes per second, or 0 for no limit of its own, not %d",
                bytesPerSecond);
}

// The files a torrent skips: ascending, each once, and (once its files are known) numbers it has,
// at least one of them kept.
Error checkTorrentSkip(const Job& j, const std::vector<int>& skip) {
  if (!isTorrent(j)) {
    return Error::New("only a torrent's files can be chosen, and this download is not a torrent");
  }
  for (size_t i = 0; i < skip.size(); i++) {
    if (skip[i] < 0) return Errorf("a torrent has no file number %d: its files count from 0", skip[i]);
    if (i > 0 && skip[i] <= skip[i - 1]) {
      return Error::New("the skipped file numbers must be in ascending order, each once");
    }
  }
  const auto info = torrent::SavedInfo(j);
  if (!info || !info->HasMetadata || info->Files.empty()) return {};
  const int files = static_cast<int>(info->Files.size());
  if (!skip.empty() && skip.back() >= files) {
    return Errorf("the torrent has no file number %d: it has %d files", skip.back(), files);
  }
  if (static_cast<int>(skip.size()) == files) return Error::New("keep at least one file: a torrent downloads at least one of its files");
  return {};
}

Result<std::vector<std::string>> cleanMirrors(const std::vector<std::string>& links) {
  std::vector<std::string> out;
  for (const auto& given : links) {
    std::string link(TrimSpace(given));
    if (link.empty()) continue;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    std::string scheme, host;
    if (u && curl_url_set(u.get(), CURLUPART_URL, link.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
      auto part = [&](CURLUPart p) {
        char* v = nullptr;
        std::string text;
        if (curl_url_get(u.get(), p, &v, 0) == CURLUE_OK && v) text = v;
        curl_free(v);
        return text;
      };
      scheme = ToLower(part(CURLUPART_SCHEME));
      host = part(CURLUPART_HOST);
    }
    if ((scheme != "http" && scheme != "https" && scheme != "ftp") || host.empty()) {
      return Errorf("mirror %q is not an http, https or ftp link: give the full address of another copy of the file",
                    link);
    }
    out.push_back(std::move(link));
  }
  return out;
}

Result<core::Header> cleanHeaders(const HeaderValues& headers) {
  core::Header out;
  for (const auto& [name, value] : headers) {
    // A line break would end the header and start another one the user never asked for.
    if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return Errorf("header %q holds a line break: give each header's name and value on one line", name);
    }
    if (!value.empty()) out[core::canonicalHeaderKey(name)] = {value};
  }
  return out;
}

Json ToJson(const AddOptions& o) {
  Json j = Json::object();
  j["dir"] = o.Dir;
  j["filename"] = o.Filename;
  j["paused"] = o.Paused;
  j["autoSort"] = o.AutoSort;
  j["checksum"] = o.Checksum;
  j["connections"] = o.Connections;
  j["speedLimit"] = o.SpeedLimit;
  j["mirrors"] = o.Mirrors;
  if (!o.TorrentSkip.empty()) j["torrentSkip"] = o.TorrentSkip;
  return j;
}

Result<AddOptions> AddOptionsFromJson(const Json& j) {
  AddOptions o;
  if (j.is_null()) return o;
  if (!j.is_object()) return Error::New("add options: want an object");
  auto text = [&](const char* key, std::string& out) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Errorf("add options: field %q: want a string", key);
    out = it->get<std::string>();
    return {};
  };
  auto flag = [&](const char* key, bool& out) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_boolean()) return Errorf("add options: field %q: want true or false", key);
    out = it->get<bool>();
    return {};
  };
  auto whole = [&](const char* key, auto& out) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    using T = std::decay_t<decltype(out)>;
    if (!it->is_number_integer() || it->get<int64_t>() < std::numeric_limits<T>::min() ||
        it->get<int64_t>() > std::numeric_limits<T>::max()) {
      return Errorf("add options: field %q: want a whole number", key);
    }
    out = it->template get<T>();
    return {};
  };
  auto links = [&](const char* key, std::vector<std::string>& out) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_array() || !std::all_of(it->begin(), it->end(), [](const Json& v) { return v.is_string(); }))
      return Errorf("add options: field %q: want a list of links", key);
    out = it->get<std::vector<std::string>>();
    return {};
  };
  // File indexes: whole numbers from 0, each once, in order.
  auto indexes = [&](const char* key, std::vector<int>& out) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_array() || !std::all_of(it->begin(), it->end(), [](const Json& v) {
          return v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= std::numeric_limits<int>::max();
        }))
      return Errorf("add options: field %q: want a list of file numbers", key);
    std::set<int> unique;
    for (const Json& v : *it) unique.insert(v.get<int>());
    out.assign(unique.begin(), unique.end());
    return {};
  };
  for (Error e : {text("dir", o.Dir), text("filename", o.Filename), flag("paused", o.Paused),
                  flag("autoSort", o.AutoSort), text("checksum", o.Checksum), whole("connections", o.Connections),
                  whole("speedLimit", o.SpeedLimit), links("mirrors", o.Mirrors), indexes("torrentSkip", o.TorrentSkip)}) {
    if (e) return e;
  }
  return o;
}

// ---- creation and bookkeeping ----

Manager::Manager(std::string dir, Options o) : stateDir(std::move(dir)), opts(std::move(o)) {}

Result<std::shared_ptr<Manager>> Manager::New(const std::string& stateDir, Options opts) {
  auto loaded = Load(stateDir, opts.resumeUnfinished);
  if (!loaded) return loaded.error();
  if (!opts.download) opts.download = defaultEngine();
  std::shared_ptr<Manager> m(new Manager(stateDir, std::move(opts)));
  m->stats = loadStats(stateDir);
  for (auto& j : *loaded) {
    if (m->jobs.count(j.ID)) continue;  // keep the order invariant: each ID once
    if (j.Status == st::StatusDone) settleLeftover(j);
    m->order.push_back(j.ID);
    m->jobs.emplace(j.ID, std::move(j));
  }
  return m;
}

// An injected clock is also called with mu held, by scheduleNext and runJob, so it must not call
// back into the manager.
int64_t Manager::nowMs() const {
  if (opts.now) return opts.now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The pointer is good only while mu is held: another thread may erase the job once it is released.
// Code that retakes the lock therefore looks the job up again.
Job* Manager::find(const std::string& id) {
  auto it = jobs.find(id);
  return it == jobs.end() ? nullptr : &it->second;
}

bool Manager::tracked(const std::string& id) const {
  std::lock_guard lk(mu);
  return jobs.count(id) > 0;
}

// Called without mu and with a copy of the record, so the callback may use methods such as List or
// Get.
void Manager::emit(const Job& job) const {
  if (OnUpdate) OnUpdate(job);
}

Error Manager::persist() {
  std::lock_guard save(saveMu);
  return writeQueue();
}

void Manager::persistProgress() {
  std::unique_lock save(saveMu, std::try_to_lock);
  if (!save.owns_lock()) return;
  // Full saves set lastWrite too. With the default timing, a save at 0 ms makes the ticks at 250,
  // 500 and 750 ms skip.
  if (lastWrite && Clock::now() - *lastWrite < opts.timing.progressSave) return;
  writeQueue();
}

void Manager::saveTotals() {
  std::lock_guard w(totalsMu);
  queue::Stats now;
  {
    std::lock_guard lk(mu);
    now = stats;
  }
  saveStats(stateDir, now);
}

Error Manager::saveChanges() {
  if (writer.WantsWhole()) return saveWhole();
  QueueChanges c;
  {
    std::lock_guard lk(mu);
    for (const auto& id : unsaved) {
      if (auto it = jobs.find(id); it != jobs.end()) c.put.push_back(savedForm(it->second));
      else c.del.push_back(id);
    }
    if (reordered) c.order = order;
    unsaved.clear();
    reordered = false;
  }
  // A failed append leaves the writer wanting a whole save, which holds these changes too.
  return writer.Append(stateDir, c);
}

Error Manager::saveWhole() {
  std::vector<Job> all;
  {
    std::lock_guard lk(mu);
    unsaved.clear();
    reordered = false;
    all = listLocked();
    for (auto& j : all) {
      if (interrupted.count(j.ID)) j = savedForm(j);
    }
  }
  return writer.SaveWhole(stateDir, all);
}

Job Manager::savedForm(const Job& j) const {
  Job out = j;
  // Stopped by the quit: saved as a crash leaves it, so the next start pauses it or, when
  // unfinished downloads are resumed at start, queues it again.
  if (out.Status == st::StatusPaused && interrupted.count(j.ID)) out.Status = st::StatusDownloading;
  return out;
}

void Manager::markChanged(const Job& j) { unsaved.insert(j.ID); }

Error Manager::writeQueue() {
  lastWrite = Clock::now();
  Error last;
  for (int k = 0; k < 5; ++k) {
    last = saveChanges();
    if (!last) return {};
    std::this_thread::sleep_for(opts.timing.saveBackoff * (k + 1));
  }
  logError(stateDir, "save queue.json: " + last.message());
  return last;
}

// ---- operations ----

bool Manager::HasURL(std::string_view url) const {
  std::string_view want = TrimSpace(url);
  std::lock_guard lk(mu);
  return std::any_of(jobs.begin(), jobs.end(), [&](const auto& kv) { return kv.second.URL == want; });
}

Result<std::string> Manager::Add(std::string_view url, const HeaderValues& headers, const std::string& dir) {
  AddOptions o;
  o.Dir = dir;
  return AddWith(url, headers, o);
}

Result<std::string> Manager::AddWith(std::string_view url, const HeaderValues& headers, const AddOptions& o) {
  std::string_view u = TrimSpace(url);
  if (u.empty()) return Error::New("empty url");
  auto cleaned = cleanHeaders(headers);
  if (!cleaned) return cleaned.error();
  auto mirrors = cleanMirrors(o.Mirrors);
  if (!mirrors) return mirrors.error();
  for (Error e : {checkConnections(o.Connections), checkSpeedLimit(o.SpeedLimit)}) {
    if (e) return e;
  }
  Job j;
  j.ID = newID();
  j.URL = std::string(u);
  j.Headers = std::move(*cleaned);
  j.Connections = o.Connections;
  j.SpeedLimit = o.SpeedLimit;
  j.Mirrors = std::move(*mirrors);
  j.TorrentSkip = o.TorrentSkip;
  j.Dir = o.Dir.empty() ? DefaultDir() : o.Dir;
  j.Filename = sanitizeName(o.Filename);
  j.Status = o.Paused ? st::StatusPaused : st::StatusQueued;
  j.AutoSort = o.AutoSort;
  j.Checksum = normalizeChecksum(o.Checksum);
  j.AddedAt = nowMs();
  {
    // A job is acknowledged only once the saved state holds it. The write lock is held from the
    // insertion on, so no other write can save the job before this one has succeeded, and a
    // job that could not be saved leaves no trace.
    std::lock_guard save(saveMu);
    {
      std::lock_guard lk(mu);
      jobs[j.ID] = j;
      order.push_back(j.ID);
      markChanged(j);
    }
    if (Error e = writeQueue()) {
      std::lock_guard lk(mu);
      jobs.erase(j.ID);
      order.erase(std::find(order.begin(), order.end(), j.ID));
      return notSaved(stateDir, e);
    }
  }
  emit(j);
  if (!o.Paused) wake();
  return j.ID;
}

Error Manager::Pause(const std::string& id) {
  std::function<void()> cancel;
  std::optional<Job> paused;
  {
    std::lock_guard lk(mu);
    Job* j = find(id);
    if (!j) return Errorf("no such job: %s", id);
    if (auto it = cancels.find(id); it != cancels.end()) {
      cancel = it->second;
    } else if (j->Status == st::StatusQueued) {
      j->Status = st::StatusPaused;  // Error, Retries and RetryAt stay: the message of a retry wait is kept
      markChanged(*j);
      paused = *j;
    }
  }
  if (cancel) {
    cancel();  // the runner records "paused" when the engine returns
  } else if (paused) {
    persist();
    emit(*paused);
  }
  return {};
}

Error Manager::Resume(const std::string& id) {
  Job copy;
  {
    std::lock_guard lk(mu);
    Job* j = find(id);
    if (!j) return Errorf("no such job: %s", id);
    if (j->Status == st::StatusPaused || j->Status == st::StatusError ||
        (j->Status == st::StatusQueued && j->RetryAt > 0)) {
      resumed(*j);
      markChanged(*j);
    }
    copy = *j;
  }
  persist();
  emit(copy);
  wake();
  return {};
}

void Manager::stopRunner(const std::string& id) {
  std::function<void()> cancel;
  {
    std::lock_guard lk(mu);
    if (auto it = cancels.find(id); it != cancels.end()) cancel = it->second;
  }
  if (!cancel) return;
  cancel();
  // Wait for the runner's real end (bounded), so files are deleted after the engine has let go
  // of them and the runner's outcome cannot overwrite what the caller does next.
  std::unique_lock lk(mu);
  // The wait releases mu, which the runner needs in order to finish. After runnerGrace it returns
  // even if the runner is still going.
  runnerEnded.wait_for(lk, opts.timing.runnerGrace, [&] { return running.count(id) == 0; });
}

Error Manager::Cancel(const std::string& id) {
  if (!tracked(id)) return Errorf("no such job: %s", id);
  stopRunner(id);
  std::optional<Job> job;
  {
    std::lock_guard lk(mu);
    if (Job* j = find(id)) job = *j;
  }
  if (job && isTorrent(*job)) {
    // Its torrent leaves the session and the files it planned go; its .torrent goes with the record.
    torrent::Removed(*job, true, true);
  } else if (job && !job->Filename.empty()) {
    core::CleanupPartial(filePath(*job));
  }
  Remove(id);
  return {};
}

void Manager::Remove(const std::string& id) {
  std::function<void()> cancel;
  {
    std::lock_guard lk(mu);
    if (auto it = cancels.find(id); it != cancels.end()) {
      cancel = std::move(it->second);
      cancels.erase(it);
    }
  }
  if (cancel) cancel();
  std::optional<Job> removed;
  bool sourceInUse = false;
  {
    std::lock_guard lk(mu);
    if (auto it = jobs.find(id); it != jobs.end()) {
      removed = std::move(it->second);
      jobs.erase(it);
      unsaved.insert(id);  // saved as gone
    }
    if (auto it = std::find(order.begin(), order.end(), id); it != order.end()) order.erase(it);
    if (removed && isTorrent(*removed)) sourceInUse = urlInUse(removed->URL);
  }
  persist();
  core::ForgetJobControl(id);
  if (removed) settleLeftover(*removed);  // the file stays, as a finished file with nothing beside it
  // A torrent leaves the session (its seeding ends) and its resume data goes.
  if (removed && isTorrent(*removed)) torrent::Removed(*removed, false, sourceInUse);
}

bool Manager::urlInUse(const std::string& url) const {
  return std::any_of(jobs.begin(), jobs.end(), [&](const auto& kv) { return kv.second.URL == url; });
}

void Manager::PauseAll() {
  std::vector<std::function<void()>> stop;
  std::vector<Job> changed;
  {
    std::lock_guard lk(mu);
    for (const auto& id : order) {
      Job& j = jobs.at(id);
      if (auto it = cancels.find(id); it != cancels.end() && (j.Status == st::StatusQueued || isActive(j))) {
        stop.push_back(it->second);
      } else if (j.Status == st::StatusQueued) {
        j.Status = st::StatusPaused;  // as Pause: the message of a retry wait is kept
        markChanged(j);
        changed.push_back(j);
      }
    }
  }
  if (!changed.empty()) persist();
  for (const Job& j : changed) emit(j);
  for (auto& cancel : stop) cancel();  // each runner records "paused" when its engine returns
}

void Manager::ResumeAll(bool failedToo) {
  std::vector<Job> changed;
  {
    std::lock_guard lk(mu);
    for (const auto& id : order) {
      Job& j = jobs.at(id);
      if (j.Status != st::StatusPaused && !(failedToo && j.Status == st::StatusError)) continue;
      resumed(j);
      markChanged(j);
      changed.push_back(j);
    }
  }
  if (changed.empty()) return;
  persist();
  for (const Job& j : changed) emit(j);
  wake();
}

Error Manager::Restart(const std::string& id) {
  if (!tracked(id)) return Errorf("no such job: %s", id);
  stopRunner(id);
  Job copy;
  {
    std::lock_guard lk(mu);
    Job* j = find(id);
    if (!j) return {};  // removed meanwhile
    if (j->Status != st::StatusDone && !j->Filename.empty()) core::CleanupPartial(filePath(*j));
    if (j->Status == st::StatusDone) settleLeftover(*j);
    j->Filename.clear();
    j->Verified.clear();
    j->PartsDone = j->PartsTotal = 0;
    j->Size = j->Done = j->Speed = 0;
    j->Segs.clear();
    j->Conns = 0;
    j->Error.clear();
    j->ErrorKind.clear();
    j->FinishedAt = 0;
    j->Retries = 0;
    j->RetryAt = 0;
    j->Status = st::StatusQueued;
    markChanged(*j);
    copy = *j;
  }
  persist();
  emit(copy);
  wake();
  return {};
}

Error Manager::Move(const std::string& id, std::string_view direction) {
  // Targets may fall outside the list, because reorder clamps them: "up" on the first job asks for
  // -1 and gets 0, which changes nothing.
  return reorder(id, [&](long i, long last) {
    if (direction == "up") return i - 1;
    if (direction == "down") return i + 1;
    if (direction == "top") return 0L;
    if (direction == "bottom") return last;
    return i;
  });
}

Error Manager::MoveTo(const std::string& id, long index) {
  return reorder(id, [index](long, long) { return index; });
}

Error Manager::reorder(const std::string& id, const std::function<long(long i, long last)>& target) {
  {
    std::lock_guard lk(mu);
    auto it = std::find(order.begin(), order.end(), id);
    if (it == order.end()) return Errorf("no such job: %s", id);
    const long i = it - order.begin();
    const long last = static_cast<long>(order.size()) - 1;
    const long to = std::clamp(target(i, last), 0L, last);
    if (to != i) {
      order.erase(it);
      order.insert(order.begin() + to, id);
      reordered = true;
    }
  }
  persist();
  return {};
}

Error Manager::ChangeURL(const std::string& id, std::string_view url) {
  std::string_view u = TrimSpace(url);
  if (u.empty()) return Error::New("empty url");
  Job copy;
  {
    std::lock_guard lk(mu);
    Job* j = find(id);
    if (!j) return Errorf("no such job: %s", id);
    if (cancels.count(id)) return Error::New("pause the download before changing its address");
    j->URL = std::string(u);
    j->ResolvedURL.clear();
    j->Error.clear();
    j->ErrorKind.clear();
    j->Retries = 0;
    j->RetryAt = 0;
    if (j->Status == st::StatusError) j->Status = st::StatusPaused;
    markChanged(*j);
    copy = *j;
  }
  persist();
  emit(copy);
  return {};
}

Error Manager::ChangeOptions(const std::string& id, const OptionChange& change) {
  // Every value is checked before anything changes.
  if (change.Connections) {
    if (Error e = checkConnections(*change.Connections)) return e;
  }
  if (change.SpeedLimit) {
    if (Error e = checkSpeedLimit(*change.SpeedLimit)) return e;
  }
  std::optional<core::Header> headers;
  if (change.Headers) {
    auto h = cleanHeaders(*change.Headers);
    if (!h) return h.error();
    headers = std::move(*h);
  }
  std::optional<std::vector<std::string>> mirrors;
  if (change.Mirrors) {
    auto l = cleanMirrors(*change.Mirrors);
    if (!l) return l.error();
    mirrors = std::move(*l);
  }
  std::optional<int64_t> torrentSize;  // of the files chosen, for a torrent outside the session
  if (change.TorrentSkip) {
    auto j = Get(id);
    if (!j) return Errorf("no such job: %s", id);
    if (Error e = checkTorrentSkip(*j, *change.TorrentSkip)) return e;
    torrentSize = torrent::SelectedSize(*j, *change.TorrentSkip);
  }
  // A torrent in the session (running or seeding) takes the choice there; its run hands it back
  // to the record when it ends.
  const bool inSession = change.TorrentSkip && torrent::StatusOf(id).has_value();
  if (inSession) {
    if (Error e = torrent::SetSkippedFiles(id, *change.TorrentSkip)) return e;
  }
  Job copy;
  {
    std::lock_guard lk(mu);
    Job* j = find(id);
    if (!j) return Errorf("no such job: %s", id);
    // A run reads its headers and mirrors once, at its start.
    const bool runs = cancels.count(id) > 0;
    if (runs && headers) return Error::New("pause the download before changing its headers");
    if (runs && mirrors) return Error::New("pause the download before changing its mirrors");
    // Outside the session the choice is kept only while no run holds a copy of the record (the
    // run's copy would overwrite it when it ends).
    if (change.TorrentSkip && !inSession && runs) {
      return Error::New("this download's torrent is starting: choose its files once it runs, or pause it first");
    }
    if (change.TorrentSkip && !inSession && j->Status == st::StatusDone) {
      return Error::New("this download is finished: its files no longer change; add the torrent again to fetch other files");
    }
    if (change.TorrentSkip) j->TorrentSkip = *change.TorrentSkip;
    if (change.TorrentSkip && !inSession && torrentSize) {
      j->Size = *torrentSize;
      j->Done = std::min(j->Done, j->Size);
    }
    if (change.Connections) j->Connections = *change.Connections;
    if (change.SpeedLimit) j->SpeedLimit = *change.SpeedLimit;
    if (headers) j->Headers = std::move(*headers);
    if (mirrors) j->Mirrors = std::move(*mirrors);
    markChanged(*j);
    copy = *j;
  }
  // The engine's control of the job follows at once, running or not (a run about to start from
  // an older copy of the record takes these).
  if (change.SpeedLimit) core::SetJobSpeedLimit(id, *change.SpeedLimit);
  if (change.Connections) core::SetJobConnections(id, *change.Connections);
  if (!change.Connections && !change.SpeedLimit && !headers && !mirrors && !change.TorrentSkip) return {};
  persist();
  emit(copy);
  return {};
}

void Manager::SetMaxConcurrent(int n) {
  {
    std::lock_guard lk(mu);
    maxConc = std::max(n, 1);
  }
  wake();
}

void Manager::wake() {
  std::lock_guard lk(mu);
  wakeAsked = true;
  wakeCv.notify_all();
}

void Manager::resumed(Job& j) {
  j.Status = st::StatusQueued;
  j.Error.clear();
  j.ErrorKind.clear();
  j.Retries = 0;
  j.RetryAt = 0;
}

queue::Stats Manager::Stats() const {
  std::lock_guard lk(mu);
  return stats;
}

std::vector<Job> Manager::List() const {
  std::lock_guard lk(mu);
  return listLocked();
}

std::vector<Job> Manager::List(size_t offset, size_t count, const Filter& filter) const {
  std::vector<Job> out;
  ForEach([&](const Job& j) {
    if (out.size() >= count || (filter && !filter(j))) return;
    if (offset > 0) {
      --offset;
      return;
    }
    out.push_back(j);
  });
  return out;
}

size_t Manager::Count(const Filter& filter) const {
  size_t n = 0;
  ForEach([&](const Job& j) { n += !filter || filter(j); });
  return n;
}

void Manager::ForEach(const std::function<void(const Job&)>& fn) const {
  std::lock_guard lk(mu);
  for (const auto& id : order) {
    if (auto it = jobs.find(id); it != jobs.end()) fn(it->second);
  }
}

std::vector<Job> Manager::listLocked() const {
  std::vector<Job> out;
  out.reserve(order.size());
  for (const auto& id : order) {
    if (auto it = jobs.find(id); it != jobs.end()) out.push_back(it->second);
  }
  return out;
}

void Manager::ClearCompleted() {
  std::vector<Job> removed;
  std::vector<std::function<void()>> stop;
  {
    std::lock_guard lk(mu);
    std::vector<std::string> kept;
    kept.reserve(order.size());
    for (const auto& id : order) {
      auto it = jobs.find(id);
      if (it->second.Status != st::StatusDone) {
        kept.push_back(id);
        continue;
      }
      if (auto c = cancels.find(id); c != cancels.end()) {  // a runner still ending
        stop.push_back(std::move(c->second));
        cancels.erase(c);
      }
      unsaved.insert(id);
      removed.push_back(std::move(it->second));
      jobs.erase(it);
    }
    order = std::move(kept);
  }
  if (removed.empty()) return;
  std::set<std::string> inUse;  // the links of torrents still listed
  {
    std::lock_guard lk(mu);
    for (const auto& [id, j] : jobs)
      if (isTorrent(j)) inUse.insert(j.URL);
  }
  for (auto& cancel : stop) cancel();
  persist();
  for (const Job& j : removed) {
    core::ForgetJobControl(j.ID);
    settleLeftover(j);
    if (isTorrent(j)) torrent::Removed(j, false, inUse.count(j.URL) > 0);
  }
}

std::optional<Job> Manager::Get(const std::string& id) const {
  std::lock_guard lk(mu);
  auto it = jobs.find(id);
  if (it == jobs.end()) return std::nullopt;
  return it->second;
}

// ---- scheduler ----

void Manager::Run(const Context& ctx) {
  // Jobs that were being verified when the program last ended are verified again first.
  std::vector<std::string> unverified;
  {
    std::lock_guard lk(mu);
    loop = ctx;
    interrupted.clear();
    for (const auto& id : order) {
      if (jobs.at(id).Status == st::StatusVerifying && running.insert(id).second) unverified.push_back(id);
    }
  }
  for (const auto& id : unverified) {
    std::thread([self = shared_from_this(), id] { self->verifyAgain(id); }).detach();
  }
  // Finished torrents whose seeding the last quit or crash cut short seed again (the torrent
  // engine keeps what each owes).
  std::vector<Job> finishedTorrents;
  {
    std::lock_guard lk(mu);
    for (const auto& id : order) {
      const Job& j = jobs.at(id);
      if (j.Status == st::StatusDone && isTorrent(j)) finishedTorrents.push_back(j);
    }
  }
  for (const Job& j : finishedTorrents) (void)torrent::SeedAgain(j);
  {
    // Woken at once when a job is added, resumed or ends; the period is the fallback that
    // catches retry times coming due and CanStart changing its answer.
    auto stop = ctx.OnCancel([this] { wake(); });
    for (;;) {
      {
        std::unique_lock lk(mu);
        wakeCv.wait_for(lk, opts.timing.wake, [&] { return wakeAsked || ctx.Done(); });
        wakeAsked = false;
      }
      if (ctx.Done()) break;
      scheduleNext(ctx);
    }
  }
  std::vector<std::function<void()>> all;
  {
    std::lock_guard lk(mu);
    for (const auto& [id, cancel] : cancels) all.push_back(cancel);
  }
  for (auto& cancel : all) cancel();
  waitRunners();
  // A clean quit leaves queue.json whole, the journal folded in.
  std::lock_guard save(saveMu);
  if (Error e = saveWhole()) logError(stateDir, "save queue.json: " + e.message());
}

void Manager::waitRunners() {
  std::unique_lock lk(mu);
  runnerEnded.wait(lk, [&] { return running.empty(); });
}

void Manager::scheduleNext(const Context& ctx) {
  bool idleEdge = false;
  std::vector<std::pair<Job, Context>> picked;
  {
    std::lock_guard lk(mu);
    int active = 0;
    bool busy = false, anyPaused = false;
    for (const auto& [id, j] : jobs) {
      if (isActive(j)) ++active;
      busy = busy || isActive(j) || j.Status == st::StatusQueued || j.Status == st::StatusVerifying;
      anyPaused = anyPaused || j.Status == st::StatusPaused;
    }
    const bool allowed = !CanStart || CanStart();
    idleEdge = wasBusy && !busy && !anyPaused;
    wasBusy = busy;
    if (allowed && active < maxConc) {
      const int64_t now = nowMs();
      for (const auto& id : order) {
        if (active >= maxConc) break;
        Job& j = jobs.at(id);
        if (j.Status != st::StatusQueued || j.RetryAt > now) continue;
        j.Status = st::StatusProbing;
        markChanged(j);
        ++active;
        // The cancel function is registered at the pick, so a job is pausable from the moment
        // it leaves "queued".
        Context runCtx = ctx.WithCancel();
        cancels[id] = [runCtx] { runCtx.Cancel(); };
        running.insert(id);
        picked.emplace_back(j, runCtx);
      }
    }
  }
  if (idleEdge && OnIdle) std::thread(OnIdle).detach();
  for (auto& pick : picked) {
    emit(pick.first);
    std::thread([self = shared_from_this(), runCtx = pick.second, id = pick.first.ID] {
      self->runJob(runCtx, id);
    }).detach();
  }
}

// ---- runner ----

void Manager::runJob(Context ctx, std::string id) {
  auto finish = [&] {
    std::lock_guard lk(mu);
    running.erase(id);
    runnerEnded.notify_all();
  };
  auto run = std::make_shared<EngineRun>();
  {
    std::lock_guard lk(mu);
    Job* j = find(id);
    if (!j) {
      running.erase(id);
      runnerEnded.notify_all();
      return;
    }
    j->Status = st::StatusDownloading;
    markChanged(*j);
    run->job = *j;
  }
  emit(run->job);

  // The engine works on its own copy of the record; what it decides reaches the live record
  // through its progress reports (folded in under mu) and, at the end, through the merge below.
  std::thread([run, engine = opts.download, ctx] {
    Error e = engine(ctx, run->job, run->progress);
    run->result = e;
    run->ended = true;
    if (!e && run->abandoned) settleLeftover(run->job);
    run->progress.Close();
  }).detach();

  auto nextTick = Clock::now() + opts.timing.publish;
  for (bool engineRunning = true; engineRunning;) {
    core::Progress p;
    switch (run->progress.PopUntil(nextTick, p)) {
      case core::ProgressQueue::Pop::report: {
        std::lock_guard lk(mu);
        if (Job* j = find(id)) {
          core::ApplyProgress(*j, p);
          markChanged(*j);  // saved with the next batch of progress
        }
        break;
      }
      case core::ProgressQueue::Pop::timeout: {
        nextTick += opts.timing.publish;
        auto copy = Get(id);
        if (!copy) {  // removed: end now; the cancelled engine finishes on its own
          run->abandoned = true;
          if (run->ended && !run->result) settleLeftover(run->job);
          finish();
          return;
        }
        emit(*copy);
        persistProgress();
        break;
      }
      case core::ProgressQueue::Pop::closed:
        engineRunning = false;
        break;
    }
  }

  const Error err = run->result;
  bool checksum = false;
  {
    std::lock_guard lk(mu);
    if (Job* j = find(id)) {
      core::MergeEngineResult(*j, run->job);
      markChanged(*j);
      checksum = !err && !j->Checksum.empty();
    }
  }
  if (checksum) verify(id);
  if (!err && !tracked(id)) settleLeftover(run->job);  // removed while it was being finished
  conclude(ctx, id, err);
}

void Manager::verifyAgain(std::string id) {
  auto job = Get(id);
  if (job && job->Checksum.empty()) {
    // Nothing to check: the engine had finished the file.
    std::lock_guard lk(mu);
    if (Job* j = find(id)) {
      j->Status = st::StatusDone;
      markChanged(*j);
    }
  } else if (job) {
    verify(id);
  }
  conclude(Context::Background(), id, {});
}

void Manager::conclude(const Context& ctx, const std::string& id, const Error& err) {
  std::optional<Job> copy;
  {
    std::lock_guard lk(mu);
    cancels.erase(id);
    if (Job* j = find(id)) {
      if (err) {
        const std::string msg = err.message();
        const std::string previousKind = j->ErrorKind;
        j->ErrorKind = core::ErrorKindOf(err);
        const int64_t now = nowMs();
        if (ctx.Done()) {
          j->Status = st::StatusPaused;
          if (loop && loop->Done()) interrupted.insert(id);  // the quit, not the user, stopped it
        } else if (core::IsOffline(err) && (j->AddedAt <= 0 || now - j->AddedAt < kYoungJobMs)) {
          j->RetryAt = now + kOfflineWaitMs;
          j->Status = st::StatusQueued;
          j->Error = "Waiting for internet\u2026 (" + msg + ")";
        } else if (IsPermanent(err)) {
          j->Status = st::StatusError;
          j->Error = msg;
        } else {
          // A server that answers again after an outage gets its own five retries.
          const bool outage = unreachable(err);
          if (!outage && previousKind == "unreachable") j->Retries = 0;
          if (j->Retries >= (outage ? kOutageRetries : kMaxRetries)) {
            j->Status = st::StatusError;
            j->Error = msg;
          } else {
            j->Retries++;
            j->RetryAt = now + retryWait(j->Retries, outage);
            j->Status = st::StatusQueued;
            j->Error = outage ? "Waiting for the server\u2026 (" + msg + ")" : msg;
          }
        }
      }
      j->Speed = 0;
      j->Conns = 0;
      if (j->Status != st::StatusPaused) j->Segs.clear();
      if (j->Status == st::StatusDone) {
        j->Retries = 0;
        j->RetryAt = 0;
        j->Error.clear();
        j->ErrorKind.clear();
        stats.Files++;
        stats.Bytes += j->Size;
      }
      markChanged(*j);
      copy = *j;
    }
  }
  if (copy && copy->Status == st::StatusDone) saveTotals();
  if (copy && tracked(id)) {
    emit(*copy);
    Error saved = persist();
    // The finished file's side file stays (marked complete) until "done" is on disk, so that a
    // program ended in between finds the file finished instead of fetching it again.
    if (!saved && copy->Status == st::StatusDone) (void)core::SettleCompleted(*copy);
    if (OnFinish && (copy->Status == st::StatusDone || copy->Status == st::StatusError)) OnFinish(*copy);
  }
  std::lock_guard lk(mu);
  running.erase(id);
  runnerEnded.notify_all();
  wakeAsked = true;  // a slot is free
  wakeCv.notify_all();
}

void Manager::verify(const std::string& id) {
  Job copy;
  {
    std::lock_guard lk(mu);
    Job* j = find(id);
    if (!j) return;
    j->Status = st::StatusVerifying;
    j->Speed = 0;
    j->Conns = 0;
    markChanged(*j);
    copy = *j;
  }
  // On disk too: a job found "verifying" at the next start is verified again.
  persist();
  emit(copy);
  auto v = core::VerifyFile(filePath(copy), copy.Checksum);
  std::lock_guard lk(mu);
  Job* j = find(id);
  if (!j) return;
  if (!v) {
    j->Status = st::StatusError;
    j->Verified = "mismatch";
    j->Error = "couldn't verify checksum: " + v.error().message();
  } else if (v->match) {
    j->Status = st::StatusDone;
    j->Verified = "ok";
  } else {
    j->Status = st::StatusError;
    j->Verified = "mismatch";
    j->ErrorKind = "checksum";
    j->Error = "checksum mismatch \u2014 file is corrupt or not the expected one (got " + v->actual + ")";
    j->Retries = kMaxRetries;
  }
}

}  // namespace corvel::queue
