#include "queue/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "platform/platform.h"

namespace corvel::queue {
namespace {

bool isDir(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates path and its missing parents with mode 0755.
Error makeDirs(const std::string& path) {
  if (isDir(path)) return {};
  std::string parent = DirName(path);
  if (parent != path && parent != "/" && parent != ".") {
    if (Error e = makeDirs(parent)) return e;
  }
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
      out = home + std::string(v.substr(5));
    } else {
      out = std::string(v);
    }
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

// A queue.json that did not load whole: the skipped parts go to the error log, the file itself
// is kept aside so that no rewrite can destroy it, and queue.json is written again from what
// did load, so the next start does not set the same file aside once more.
void keepDamaged(const std::string& stateDir, std::string_view text, const QueueText& q) {
  const std::string path = JoinPath(stateDir, kQueueFile);
  for (const auto& p : q.problems) logError(stateDir, "queue.json: " + p);
  auto aside = KeepAside(path, text);
  if (!aside) {
    logError(stateDir, "queue.json is damaged and could not be kept aside (" + aside.error().message() +
                           "): copy it elsewhere before the next change replaces it");
    return;
  }
  logError(stateDir, Sprintf("queue.json is damaged: kept it as %s; started with the %d download(s) that could be read",
                             *aside, q.jobs.size()));
  (void)QueueWriter().Save(stateDir, q.jobs);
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
  if (jobs.empty()) {
    byID.clear();
    return "[]";
  }
  std::unordered_map<std::string, Rendered> next;
  next.reserve(jobs.size());
  std::string out = "[\n";
  for (const auto& j : jobs) {
    Rendered r;
    if (auto it = byID.find(j.ID); it != byID.end()) {
      r = std::move(it->second);
      byID.erase(it);
    } else if (auto again = next.find(j.ID); again != next.end()) {
      r = again->second;  // an ID that the list holds twice
    }
    if (r.text.empty() || r.job != j) {
      // The record as the one element of an indented list: "[\n" + element + "\n]".
      std::string one = DumpIndented(Json::array({core::ToJson(j)}));
      r.text = one.substr(2, one.size() - 4);
      r.job = j;
    }
    if (out.size() > 2) out += ",\n";
    out += r.text;
    next[j.ID] = std::move(r);
  }
  out += "\n]";
  byID = std::move(next);
  return out;
}

Error QueueWriter::Save(const std::string& stateDir, const std::vector<core::Job>& jobs) {
  return writePrivate(JoinPath(stateDir, kQueueFile), Text(jobs));
}

Result<std::vector<core::Job>> Load(const std::string& stateDir) {
  std::string path = JoinPath(stateDir, kQueueFile);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::vector<core::Job>{};
  auto text = ReadFile(path);
  if (!text) return text.error();

  QueueText q = decodeQueue(*text);
  if (!q.problems.empty()) keepDamaged(stateDir, *text, q);
  return std::move(q.jobs);
}

QueueText decodeQueue(std::string_view text) {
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
    // Interrupted downloads wait for the user; a job caught verifying stays so, and the queue
    // verifies it again: it is done only once its digest has matched.
    if (job->Status == core::StatusDownloading || job->Status == core::StatusProbing) job->Status = core::StatusPaused;
    job->Speed = 0;
    job->Conns = 0;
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
