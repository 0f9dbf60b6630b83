#include "queue/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/files.h"
#include "base/strings.h"
#include "core/checksum.h"
#include "platform/platform.h"

namespace corvel::queue {
namespace {

bool isDir(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a link to a folder counts as a folder, and any stat failure
  // reads as "not a folder".
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates path and its missing parents with mode 0755.
Error makeDirs(const std::string& path) {
  if (isDir(path)) return {};
  std::string parent = DirName(path);
  // The recursion stops at the root, at "." or when DirName hands the same path back.
  if (parent != path && parent != "/" && parent != ".") {
    if (Error e = makeDirs(parent)) return e;
  }
  // EEXIST is let through because another process may create the folder after the check above; the
  // next line then tells a folder from a plain file of that name.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return SysError("mkdir", path, errno);
  if (!isDir(path)) return SysError("mkdir", path, ENOTDIR);
  return {};
}

// The download folder named in the desktop's user-dirs.dirs ("" when none is set).
std::string xdgDownloadDir(const std::string& home) {
  auto config = platform::ConfigDir();
  if (!config) return {};
  std::ifstream in(*config + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = TrimSpace(line);
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    if (!l.starts_with(key)) continue;
    std::string_view v = TrimSpace(l.substr(key.size()));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    std::string out;
    if (v.starts_with("$HOME")) {
      if (home.empty()) return {};
      // 5 is the length of "$HOME": with home "/home/u", "$HOME/Files" becomes "/home/u/Files".
      out = home + std::string(v.substr(5));
    } else {
      out = std::string(v);
    }
    // The first matching line decides, and a value that is not an absolute path counts as unset.
    return out.starts_with('/') ? out : std::string();
  }
  return {};
}

std::string localTimestamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Appends line to path with a single write call.
bool appendLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // A short write counts as a failure too, so logError then writes the whole line to its fallback
  // file.
  return n == static_cast<ssize_t>(line.size());
}

// Writes a state file private to its owner. A temporary file left by an earlier crash would keep
// its old mode through the rewrite: it goes first.
Error writePrivate(const std::string& path, std::string_view data) {
  ::unlink((path + ".tmp").c_str());
  return WriteFileAtomic(path, data, 0600);
}

// Where text stops being JSON. The parser's own message is not logged: it quotes the text, and
// queue.json holds the browser's cookies.
size_t jsonErrorAt(std::string_view text) {
  try {
    (void)Json::parse(text);
  } catch (const Json::parse_error& e) {
    return e.byte;
  } catch (const Json::exception&) {
  }
  return 0;
}

// What a journal's first line names: the queue.json text its changes apply over. A journal
// whose queue.json was replaced since (a whole write that ended before the journal was started
// again) holds nothing that queue.json lacks.
std::string digestOf(std::string_view text) {
  auto h = core::newHash("sha256");
  if (!h) return "";
  h->Update(text.data(), text.size());
  return h->HexDigest();
}

std::string journalHeader(std::string_view snapshot) {
  Json j = Json::object();
  j["over"] = digestOf(snapshot);
  return DumpCompact(j) + "\n";
}

// State that did not load whole: the skipped parts go to the error log, each damaged file is kept
// aside so that no rewrite can destroy it, and queue.json is written again from what did load
// (with a fresh journal), so the next start does not set the same file aside once more.
void keepDamaged(const std::string& stateDir, const char* name, std::string_view text, const QueueText& q,
                 bool rewrite) {
  const std::string path = JoinPath(stateDir, name);
  auto aside = KeepAside(path, text);
  if (!aside) {
    logError(stateDir, Sprintf("%s is damaged and could not be kept aside (%s): copy it elsewhere before the next "
                               "change replaces it",
                               name, aside.error().message()));
    return;
  }
  logError(stateDir, Sprintf("%s is damaged: kept it as %s; started with the %d download(s) that could be read", name,
                             *aside, q.jobs.size()));
  if (!rewrite) return;
  const std::string fresh = QueueWriter().Text(q.jobs);
  if (!writePrivate(JoinPath(stateDir, kQueueFile), fresh))
    (void)writePrivate(JoinPath(stateDir, kQueueJournal), journalHeader(fresh));
}

constexpr size_t kJournalFloor = 1 << 20;  // a journal below this is never worth a whole write

// How a record loads: interrupted downloads wait for the user, or for a free slot when they are
// to be resumed; a job caught verifying stays so, and the queue verifies it again: it is done
// only once its digest has matched.
void settleLoaded(core::Job& job, bool resumeUnfinished) {
  if (job.Status == core::StatusDownloading || job.Status == core::StatusProbing)
    job.Status = resumeUnfinished ? core::StatusQueued : core::StatusPaused;
  job.Speed = 0;
  job.Conns = 0;
}

// Appends text to path and flushes it to the disk before returning.
Error appendDurably(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", path, errno);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return SysError("write", path, err);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::fdatasync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return SysError("fsync", path, err);
  }
  ::close(fd);
  return {};
}

// The list as queue.json's records with the journal's changes applied. A last line cut short
// is a write the program did not finish (and never acknowledged): it is left out quietly; any
// other line that does not decode is a problem.
void applyJournal(std::string_view snapshot, std::string_view text, QueueText& q, bool resumeUnfinished) {
  const std::string header = journalHeader(snapshot);
  if (!text.starts_with(header)) return;  // over an older queue.json: nothing new in it
  text.remove_prefix(header.size());
  std::vector<std::string> order;
  std::unordered_map<std::string, core::Job> byID;
  for (auto& j : q.jobs) {
    order.push_back(j.ID);
    byID.emplace(j.ID, std::move(j));
  }
  size_t lineNo = 1;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;  // cut short
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    ++lineNo;
    auto doc = ParseJson(line);
    auto problem = [&](const std::string& why) {
      q.problems.push_back(Sprintf("queue.journal line %d skipped: %s", lineNo, why));
    };
    if (!doc || !doc->is_object() || doc->size() != 1) {
      problem("not a change");
      continue;
    }
    if (auto put = doc->find("put"); put != doc->end()) {
      auto job = core::JobFromJson(*put);
      if (!job || job->ID.empty()) {
        problem(!job ? job.error().message() : "it has no id");
        continue;
      }
      settleLoaded(*job, resumeUnfinished);
      if (!byID.count(job->ID)) order.push_back(job->ID);
      byID[job->ID] = std::move(*job);
    } else if (auto del = doc->find("del"); del != doc->end() && del->is_string()) {
      byID.erase(del->get<std::string>());
    } else if (auto ord = doc->find("order"); ord != doc->end() && ord->is_array()) {
      std::vector<std::string> next;
      std::unordered_set<std::string> placed;
      for (const auto& id : *ord) {
        if (id.is_string() && byID.count(id.get<std::string>()) && placed.insert(id.get<std::string>()).second)
          next.push_back(id.get<std::string>());
      }
      for (const auto& id : order) {
        if (byID.count(id) && placed.insert(id).second) next.push_back(id);
      }
      order = std::move(next);
    } else {
      problem("not a change");
    }
  }
  q.jobs.clear();
  std::unordered_set<std::string> placed;
  for (const auto& id : order) {
    auto it = byID.find(id);
    if (it != byID.end() && placed.insert(id).second) q.jobs.push_back(it->second);
  }
}

}  // namespace

Json ToJson(const Stats& s) {
  Json j = Json::object();
  j["files"] = s.Files;
  j["bytes"] = s.Bytes;
  return j;
}

Result<std::string> StateDir() {
  auto config = platform::ConfigDir();
  if (!config) return config.error();
  std::string dir = *config + "/Brisko";
  if (Error e = makeDirs(dir)) return e;
  return dir;
}

std::string DefaultDir() {
  std::string home = platform::HomeDir().value_or("");
  if (std::string xdg = xdgDownloadDir(home); isDir(xdg)) return xdg;
  if (home.empty()) return ".";
  if (std::string dl = home + "/Downloads"; isDir(dl)) return dl;
  return home;
}

Error Save(const std::string& stateDir, const std::vector<core::Job>& jobs) {
  return QueueWriter().Save(stateDir, jobs);
}

std::string QueueWriter::Text(const std::vector<core::Job>& jobs) {
  if (jobs.empty()) return "[]";
  std::string out = "[\n";
  for (const auto& j : jobs) {
    // The record as the one element of an indented list: "[\n" + element + "\n]".
    std::string one = DumpIndented(Json::array({core::ToJson(j)}));
    if (out.size() > 2) out += ",\n";
    out.append(one, 2, one.size() - 4);
  }
  out += "\n]";
  return out;
}

bool QueueWriter::WantsWhole() const { return !whole || journalBytes > std::max(snapshotBytes, kJournalFloor); }

Error QueueWriter::Save(const std::string& stateDir, const std::vector<core::Job>& jobs) {
  const std::vector<core::Job> before = std::exchange(last, jobs);
  if (WantsWhole()) return SaveWhole(stateDir, jobs);
  return Append(stateDir, changesBetween(before, jobs));
}

Error QueueWriter::SaveWhole(const std::string& stateDir, const std::vector<core::Job>& jobs) {
  whole = false;
  const std::string text = Text(jobs);
  if (Error e = writePrivate(JoinPath(stateDir, kQueueFile), text)) return e;
  // queue.json holds everything now: the old journal no longer applies (its first line names the
  // old queue.json). Until a new one is started, each save writes queue.json whole.
  if (writePrivate(JoinPath(stateDir, kQueueJournal), journalHeader(text))) return {};
  whole = true;
  journalBytes = 0;
  snapshotBytes = text.size();
  return {};
}

Error QueueWriter::Append(const std::string& stateDir, const QueueChanges& c) {
  if (WantsWhole()) return Error::New("the journal follows no whole save yet");
  std::string lines;
  auto line = [&](const char* key, Json value) {
    Json change = Json::object();
    change[key] = std::move(value);
    lines += DumpCompact(change) + "\n";
  };
  for (const auto& j : c.put) line("put", core::ToJson(j));
  for (const auto& id : c.del) line("del", id);
  if (c.order) line("order", *c.order);
  if (lines.empty()) return {};
  if (Error e = appendDurably(JoinPath(stateDir, kQueueJournal), lines)) {
    whole = false;  // the journal may end in a part of these lines: the next save writes everything
    return e;
  }
  journalBytes += lines.size();
  return {};
}

QueueChanges changesBetween(const std::vector<core::Job>& before, const std::vector<core::Job>& after) {
  QueueChanges c;
  std::unordered_map<std::string_view, const core::Job*> saved;
  for (const auto& j : before) saved.emplace(j.ID, &j);
  std::unordered_set<std::string_view> present;
  std::vector<std::string> order, expected, added;  // expected: the order the puts and dels alone give
  for (const auto& j : after) {
    present.insert(j.ID);
    order.push_back(j.ID);
    auto it = saved.find(j.ID);
    if (it == saved.end()) added.push_back(j.ID);
    if (it == saved.end() || *it->second != j) c.put.push_back(j);
  }
  for (const auto& j : before) {
    if (present.count(j.ID)) expected.push_back(j.ID);
    else c.del.push_back(j.ID);
  }
  expected.insert(expected.end(), added.begin(), added.end());
  if (expected != order) c.order = std::move(order);
  return c;
}

Result<std::vector<core::Job>> Load(const std::string& stateDir, bool resumeUnfinished) {
  std::string path = JoinPath(stateDir, kQueueFile);
  std::string journalPath = JoinPath(stateDir, kQueueJournal);
  struct stat st{};
  const bool noSnapshot = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  const bool noJournal = ::stat(journalPath.c_str(), &st) != 0 && errno == ENOENT;
  if (noSnapshot && noJournal) return std::vector<core::Job>{};
  std::string text = "[]";
  if (!noSnapshot) {
    auto read = ReadFile(path);
    if (!read) return read.error();
    text = std::move(*read);
  }
  std::string journal;
  if (!noJournal) {
    auto read = ReadFile(journalPath);
    if (!read) return read.error();
    journal = std::move(*read);
  }
  QueueText q = decodeQueue(text, resumeUnfinished);
  const size_t snapshotProblems = q.problems.size();
  if (!noSnapshot || !journal.empty()) applyJournal(noSnapshot ? "" : text, journal, q, resumeUnfinished);
  for (size_t i = 0; i < q.problems.size(); ++i)
    logError(stateDir, (i < snapshotProblems ? "queue.json: " : "") + q.problems[i]);
  const bool journalDamaged = q.problems.size() > snapshotProblems;
  if (snapshotProblems) keepDamaged(stateDir, kQueueFile, text, q, !journalDamaged);
  if (journalDamaged) keepDamaged(stateDir, kQueueJournal, journal, q, true);
  return std::move(q.jobs);
}

QueueText decodeQueue(std::string_view text, bool resumeUnfinished) {
  QueueText q;
  auto doc = ParseJson(text);
  if (!doc) {
    q.problems.push_back(text.find_first_not_of(" \t\r\n") == std::string_view::npos
                             ? "the file is empty"
                             : Sprintf("the file is not valid JSON: it breaks off or goes wrong at byte %d of %d",
                                       jsonErrorAt(text), text.size()));
    return q;
  }
  if (!doc->is_array()) {
    q.problems.push_back("the file does not hold a list of downloads");
    return q;
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < doc->size(); ++i) {
    const Json& item = (*doc)[i];
    std::string which = Sprintf("record %d", i + 1);
    if (item.is_object()) {
      if (auto id = item.find("id"); id != item.end() && id->is_string()) which += " (id " + Quote(id->get<std::string>()) + ")";
    }
    auto job = core::JobFromJson(item);
    if (!job || job->ID.empty() || seen.count(job->ID)) {
      q.problems.push_back(which + " skipped: " +
                           (!job ? job.error().message() : job->ID.empty() ? "it has no id" : "an earlier record has the same id"));
      continue;
    }
    seen.insert(job->ID);
    settleLoaded(*job, resumeUnfinished);
    q.jobs.push_back(std::move(*job));
  }
  return q;
}

std::vector<core::Job> parseQueue(std::string_view text) { return decodeQueue(text).jobs; }

Stats loadStats(const std::string& stateDir) {
  Stats s;
  auto text = ReadFile(JoinPath(stateDir, kStatsFile));
  if (!text) return s;
  auto doc = ParseJson(*text);
  if (!doc || !doc->is_object()) return s;
  // A missing or non-integer entry leaves its total at zero without affecting the other one.
  auto num = [&](const char* key, int64_t& out) {
    auto it = doc->find(key);
    if (it != doc->end() && it->is_number_integer()) out = it->get<int64_t>();
  };
  num("files", s.Files);
  num("bytes", s.Bytes);
  return s;
}

void saveStats(const std::string& stateDir, const Stats& s) {
  (void)writePrivate(JoinPath(stateDir, kStatsFile), DumpCompact(ToJson(s)));
}

void logError(const std::string& stateDir, const std::string& message) {
  std::string line = localTimestamp() + " " + message + "\n";
  if (appendLine(JoinPath(stateDir, kErrorLog), line)) return;
  appendLine(JoinPath(platform::SystemTempDir(), kErrorLog), line);
}

}  // namespace corvel::queue
