// Crash safety of the queue: the real headless program, driven over its remote control, killed
// with SIGKILL at chosen moments (right after an add was answered, while a job is verified, as a
// file's last byte arrives, as a finished file's side file goes, while the state is written)
// and at random ones, and started again each time. At the end every download is done exactly
// once, byte for byte, under its own name, with nothing left beside it, and the server sent
// little more than the files. The rows are printed as a table: row, expected, observed.
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "core/checksum.h"
#include "support/http_server.h"
#include "support/tempdir.h"

extern char** environ;

namespace corvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int64_t MiB = 1 << 20;
constexpr const char* kSecret = "queue-crash-secret";

std::string sha256(std::string_view data) {
  auto h = core::newHash("sha256").value();
  h.Update(data.data(), data.size());
  return h.HexDigest();
}

// Polls cond (every `every`) until it holds or limit passes.
bool until(const std::function<bool()>& cond, std::chrono::milliseconds limit, std::chrono::microseconds every = 2ms) {
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

// A loopback port nobody listens on right now (the remote control's port must be set ahead).
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One job as the saved state holds it.
struct Saved {
  std::string id, url, status, dir, filename, verified, error;
};

// `corvel --headless` in a HOME of its own, with the remote control on a loopback port.
class Service {
 public:
  Service(std::string home, int port) : home_(std::move(home)), port_(port) {}
  ~Service() { Kill(); }

  std::string StateDir() const { return home_ + "/.config/Brisko"; }

  // Starts the program and waits until its remote control answers.
  void Start() {
    ASSERT_LT(pid_, 0);
    const std::string log = home_ + "/stderr.log";
    struct stat st{};
    const off_t from = ::stat(log.c_str(), &st) == 0 ? st.st_size : 0;
    std::vector<std::string> env;
    const std::set<std::string> replaced = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "TMPDIR"};
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!replaced.count(kv.substr(0, kv.find('=')))) env.push_back(kv);
    }
    env.push_back("HOME=" + home_);
    env.push_back("XDG_CONFIG_HOME=" + home_ + "/.config");
    env.push_back("XDG_DATA_HOME=" + home_ + "/.local/share");
    env.push_back("XDG_RUNTIME_DIR=" + home_ + "/run");
    env.push_back("TMPDIR=" + home_ + "/tmp");
    std::vector<char*> envp;
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::string program = std::string(std::getenv("CORVEL_BINARY_DIR") ? std::getenv("CORVEL_BINARY_DIR") : ".") +
                          "/src/corvel";
    std::string flag = "--headless";
    char* argv[] = {program.data(), flag.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      int in = ::open("/dev/null", O_RDONLY), out = ::open("/dev/null", O_WRONLY);
      int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (in < 0 || out < 0 || err < 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ASSERT_GT(pid_, 0);
    const bool ready = until(
        [&] {
          std::string text = ReadFile(log).value_or("");
          return text.size() > static_cast<size_t>(from) && text.find("remote control listening on", from) != std::string::npos;
        },
        60s, 5ms);
    ASSERT_TRUE(ready) << "corvel --headless did not start: " << ReadFile(log).value_or("").substr(from);
    starts++;
  }
  void Kill() { End(SIGKILL); }
  void Stop() { End(SIGTERM); }
  bool Running() const { return pid_ > 0; }

  // A remote-control call: its result, or its error's message.
  Result<Json> Call(const std::string& method, Json params = Json::array()) {
    params.insert(params.begin(), std::string("token:") + kSecret);
    Json request = {{"jsonrpc", "2.0"}, {"id", "1"}, {"method", method}, {"params", params}};
    const std::string body = DumpCompact(request), url = "http://127.0.0.1:" + std::to_string(port_) + "/jsonrpc";
    std::string answer;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
      static_cast<std::string*>(out)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) return Error::New(std::string("remote control: ") + curl_easy_strerror(rc));
    auto doc = ParseJson(answer);
    if (!doc || !doc->is_object()) return Error::New("remote control answered " + answer);
    if (doc->contains("error")) return Error::New((*doc)["error"].value("message", answer));
    return (*doc)["result"];
  }

  // The saved jobs ("" fields when absent): queue.json with the changes of queue.journal applied
  // (a record per "put" line, replacing its id or added at the end; "del" and "order" lines), as
  // the program reads them at its start; empty while neither file is there.
  std::vector<Saved> Jobs() const {
    std::vector<Json> records;
    auto doc = ParseJson(ReadFile(StateDir() + "/queue.json").value_or(""));
    if (doc && doc->is_array()) records.assign(doc->begin(), doc->end());
    auto idOf = [](const Json& j) { return j.contains("id") && j["id"].is_string() ? j["id"].get<std::string>() : ""; };
    // The journal's first line names the queue.json it follows; one left from before the last
    // whole write holds nothing new.
    const std::string snapshot = ReadFile(StateDir() + "/queue.json").value_or("");
    auto digest = core::newHash("sha256");
    digest->Update(snapshot.data(), snapshot.size());
    std::istringstream journal(ReadFile(StateDir() + "/queue.journal").value_or(""));
    std::string first;
    std::getline(journal, first);
    if (first != DumpCompact(Json{{"over", digest->HexDigest()}})) journal.setstate(std::ios::eofbit);
    for (std::string line; std::getline(journal, line) && !journal.eof();) {  // a cut last line is no change
      auto change = ParseJson(line);
      if (!change || !change->is_object()) continue;
      if (change->contains("put")) {
        const Json& put = (*change)["put"];
        auto at = std::find_if(records.begin(), records.end(), [&](const Json& r) { return idOf(r) == idOf(put); });
        if (at != records.end()) *at = put;
        else records.push_back(put);
      } else if (change->contains("del")) {
        std::erase_if(records, [&](const Json& r) { return idOf(r) == (*change)["del"]; });
      } else if (change->contains("order")) {
        std::vector<Json> ordered;
        for (const Json& id : (*change)["order"]) {
          for (auto& r : records)
            if (idOf(r) == id) ordered.push_back(r);
        }
        for (auto& r : records) {
          if (std::find((*change)["order"].begin(), (*change)["order"].end(), idOf(r)) == (*change)["order"].end())
            ordered.push_back(r);
        }
        records = std::move(ordered);
      }
    }
    std::vector<Saved> out;
    for (const Json& j : records) {
      auto text = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
      out.push_back({text("id"), text("url"), text("status"), text("dir"), text("filename"), text("verified"), text("error")});
    }
    return out;
  }
  // Lines of the program's standard error where a sanitizer or the runtime reported a fault.
  std::string Faults() const {
    std::string out, line;
    std::istringstream in(ReadFile(home_ + "/stderr.log").value_or(""));
    while (std::getline(in, line)) {
      if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos) out += line + "\n";
    }
    return out;
  }
  std::optional<Saved> Job(const std::string& id) const {
    for (auto& j : Jobs())
      if (j.id == id) return j;
    return std::nullopt;
  }

  int starts = 0;

 private:
  void End(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  std::string home_;
  int port_;
  pid_t pid_ = -1;
};

// Watches a folder for an event on one name; Wait returns true once it has happened.
class Watch {
 public:
  Watch(const std::string& dir, std::string name, uint32_t mask) : name_(std::move(name)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, dir.c_str(), mask);
  }
  ~Watch() { ::close(fd_); }
  // Forgets the events so far.
  void Drain() {
    alignas(inotify_event) char buf[4096];
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
  }
  bool Wait(std::chrono::milliseconds limit) {
    alignas(inotify_event) char buf[4096];
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + at);
        if (e->len > 0 && name_ == e->name) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return false;
  }

 private:
  int fd_ = -1;
  std::string name_;
};

// Every entry of dir (files, folders, anything), by name.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n);
  }
  ::closedir(d);
  return out;
}

struct Row {
  std::string name, expected, observed;
  bool ok;
};

// A HOME for the program under work (its state folder may already exist, e.g. as a mount) whose
// settings download into `downloads` and turn the remote control on at `port`.
std::string prepareHome(const std::string& work, const std::string& downloads, int port) {
  const std::string home = work + "/home";
  for (const std::string& d : {home, home + "/.config", home + "/.config/Brisko", home + "/.local",
                               home + "/.local/share", home + "/tmp", downloads}) {
    ::mkdir(d.c_str(), 0755);
  }
  ::mkdir((home + "/run").c_str(), 0700);
  Json settings = {{"downloadDir", downloads}, {"autoSort", false},   {"notify", false},
                   {"rpcEnabled", true},       {"rpcPort", port},     {"rpcSecret", kSecret},
                   {"segments", 4},            {"maxConcurrent", 3}};
  EXPECT_FALSE(WriteFileAtomic(home + "/.config/Brisko/settings.json", DumpCompact(settings)));
  return home;
}

TEST(QueueCrashTest, KilledAtChosenAndRandomMomentsEveryJobEndsDoneOnceAndWhole) {
  TempDir work;
  const std::string downloads = work.path() + "/downloads", rejected = work.path() + "/rejected";
  ::mkdir(rejected.c_str(), 0755);
  const int port = freePort();
  const std::string home = prepareHome(work.path(), downloads, port);

  HttpServer srv;
  struct File {
    std::string name;
    int64_t size;
    int64_t rate;  // per connection, 0 = unlimited
    std::string content;
  };
  std::vector<File> files = {
      {"added.bin", 4 * MiB, 0, {}},        {"verify.bin", 32 * MiB, 0, {}},  {"mismatch.bin", 24 * MiB, 0, {}},
      {"complete.bin", 8 * MiB, 768 * 1024, {}}, {"marked.bin", 8 * MiB, 2 * MiB, {}}, {"settle.bin", 8 * MiB, 2 * MiB, {}}, {"r1.bin", 4 * MiB, 48 * 1024, {}},
      {"r2.bin", 4 * MiB, 48 * 1024, {}},   {"r3.bin", 4 * MiB, 48 * 1024, {}},  {"r4.bin", 4 * MiB, 48 * 1024, {}},
  };
  int64_t total = 0;
  std::map<std::string, const File*> byName;
  for (size_t i = 0; i < files.size(); i++) {
    files[i].content = RandomBytes(static_cast<size_t>(files[i].size), 100 + i);
    srv.AddFile("/" + files[i].name, files[i].content, {.rateLimit = files[i].rate});
    total += files[i].size;
    byName[files[i].name] = &files[i];
  }

  Service corvel(home, port);
  std::vector<Row> table;
  auto rowStart = Clock::now();
  auto row = [&](std::string name, std::string expected, std::string observed, bool ok) {
    EXPECT_TRUE(ok) << name << ": expected " << expected << ", observed " << observed;
    std::fprintf(stderr, "%s: %.1f s\n", name.c_str(), std::chrono::duration<double>(Clock::now() - rowStart).count());
    rowStart = Clock::now();
    table.push_back({std::move(name), std::move(expected), std::move(observed), ok});
  };
  auto add = [&](const std::string& name, Json options = Json::object()) -> std::string {
    auto gid = corvel.Call("aria2.addUri", Json::array({Json::array({srv.URL("/" + name)}), options}));
    EXPECT_TRUE(gid.ok()) << name << ": " << gid.error().message();
    return gid.ok() ? gid->get<std::string>() : "";
  };
  auto restart = [&] {
    corvel.Kill();
    corvel.Start();
    // Interrupted downloads come back paused, or queued where unfinished downloads are resumed
    // at start: resume them as a user would.
    (void)corvel.Call("aria2.unpauseAll");
  };
  auto statusOf = [&](const std::string& id) {
    auto j = corvel.Job(id);
    return j ? j->status : std::string("missing");
  };
  auto waitStatus = [&](const std::string& id, std::set<std::string> want, std::chrono::milliseconds limit = 60s) {
    return until([&] { return want.count(statusOf(id)) > 0; }, limit, 5ms);
  };

  corvel.Start();
  if (::testing::Test::HasFatalFailure()) return;

  // 1. Killed right after an add was answered: the job was on disk before the answer.
  {
    std::string id = add("added.bin");
    corvel.Kill();
    bool kept = corvel.Job(id).has_value();
    restart();
    bool done = waitStatus(id, {"done"});
    row("kill right after an add was answered", "job kept, then done", std::string(kept ? "job kept" : "job lost") + ", then " + statusOf(id),
        kept && done);
  }

  // 2. Killed while a matching checksum is computed: verified again at the start, then done.
  {
    const std::string sum = sha256(byName["verify.bin"]->content);
    std::string id = add("verify.bin", {{"checksum", "sha-256=" + sum}});
    bool hit = until([&] { return statusOf(id) == "verifying"; }, 60s, 200us);
    corvel.Kill();
    std::string atKill = statusOf(id);
    restart();
    bool done = waitStatus(id, {"done", "error"});
    auto j = corvel.Job(id);
    row("kill while verifying, digest matches", "verified again: done, verified ok",
        (hit ? "killed " + atKill : std::string("never seen verifying")) + "; then " + (j ? j->status + ", verified " + j->verified : "missing"),
        hit && done && j && j->status == "done" && j->verified == "ok");
  }

  // 3. Killed while a wrong checksum is computed: the mismatch is found again, never "done".
  {
    std::string id = add("mismatch.bin", {{"checksum", "sha-256=" + std::string(64, '0')}, {"dir", rejected}});
    bool hit = until([&] { return statusOf(id) == "verifying"; }, 60s, 200us);
    corvel.Kill();
    std::string atKill = statusOf(id);
    restart();
    waitStatus(id, {"done", "error"});
    auto j = corvel.Job(id);
    row("kill while verifying, digest differs", "verified again: error, checksum mismatch",
        (hit ? "killed " + atKill : std::string("never seen verifying")) + "; then " + (j ? j->status + ", verified " + j->verified : "missing"),
        hit && j && j->status == "error" && j->verified == "mismatch" &&
            j->error.starts_with("checksum mismatch"));
  }

  // 4. Killed as the last byte of a file arrives, before its side file could say complete: the
  // file is finished from the last checkpoint on, under its own name.
  {
    const int64_t size = byName["complete.bin"]->size;
    std::string id = add("complete.bin");
    bool hit = until([&] { return srv.BodyBytesSent("/complete.bin") >= size; }, 60s, 100us);
    corvel.Kill();
    std::string atKill = statusOf(id);
    restart();
    waitStatus(id, {"done", "error"});
    double sent = static_cast<double>(srv.BodyBytesSent("/complete.bin")) / static_cast<double>(size);
    auto j = corvel.Job(id);
    char observed[160];
    std::snprintf(observed, sizeof observed, "%s at the kill; then %s as %s, %.2f x sent", atKill.c_str(),
                  j ? j->status.c_str() : "missing", j ? j->filename.c_str() : "-", sent);
    row("kill as the last byte arrives", "done once as complete.bin, resumed from its last checkpoint", observed,
        hit && j && j->status == "done" && j->filename == "complete.bin" && sent < 1.9);
  }

  // 4b. Killed as the finished file's side file is marked complete, before the queue saved
  // "done": the next run takes the file as finished and fetches nothing again.
  {
    const int64_t size = byName["marked.bin"]->size;
    Watch marked(downloads, "marked.bin.corveldl", IN_MOVED_TO | IN_CLOSE_WRITE);
    std::string id = add("marked.bin");
    bool hit = until(
        [&] {
          if (srv.BodyBytesSent("/marked.bin") >= size) return true;
          marked.Drain();  // checkpoints before the end
          return false;
        },
        60s, 100us);
    hit = hit && marked.Wait(30s);
    corvel.Kill();
    std::string atKill = statusOf(id);
    restart();
    waitStatus(id, {"done", "error"});
    double sent = static_cast<double>(srv.BodyBytesSent("/marked.bin")) / static_cast<double>(size);
    auto j = corvel.Job(id);
    char observed[160];
    std::snprintf(observed, sizeof observed, "%s at the kill; then %s as %s, %.2f x sent",
                  hit ? atKill.c_str() : "never marked complete", j ? j->status.c_str() : "missing",
                  j ? j->filename.c_str() : "-", sent);
    row("kill as the finished file's side file says complete", "done once as marked.bin, nothing fetched again",
        observed, hit && j && j->status == "done" && j->filename == "marked.bin" && sent < 1.05);
  }

  // 5. Killed as a finished file's side file is removed.
  {
    const int64_t size = byName["settle.bin"]->size;
    Watch gone(downloads, "settle.bin.corveldl", IN_DELETE | IN_MOVED_FROM);
    std::string id = add("settle.bin");
    bool hit = gone.Wait(60s);
    corvel.Kill();
    std::string atKill = statusOf(id);
    restart();
    waitStatus(id, {"done", "error"});
    double sent = static_cast<double>(srv.BodyBytesSent("/settle.bin")) / static_cast<double>(size);
    auto j = corvel.Job(id);
    char observed[160];
    std::snprintf(observed, sizeof observed, "%s at the kill; then %s as %s, %.2f x sent",
                  hit ? atKill.c_str() : "side file never removed", j ? j->status.c_str() : "missing",
                  j ? j->filename.c_str() : "-", sent);
    row("kill at the removal of a finished file's side file", "done once as settle.bin, sent about 1 x", observed,
        hit && j && j->status == "done" && j->filename == "settle.bin" && sent < 1.2);
  }

  // 6. Killed while the state is written (four slow downloads keep it busy), three times.
  std::vector<std::string> slow;
  for (const char* name : {"r1.bin", "r2.bin", "r3.bin", "r4.bin"}) slow.push_back(add(name));
  {
    int hits = 0, whole = 0;
    for (int k = 0; k < 3; k++) {
      Watch rewrite(corvel.StateDir(), "queue.journal", IN_MODIFY);
      if (rewrite.Wait(30s)) hits++;
      corvel.Kill();
      auto jobs = corvel.Jobs();
      std::set<std::string> ids;
      for (auto& j : jobs) ids.insert(j.id);
      bool all = true;
      for (auto& id : slow) all = all && ids.count(id);
      whole += all && jobs.size() == files.size();
      restart();
    }
    row("kill during a state write (3 times)", "the saved state whole with every job each time",
        std::to_string(whole) + " of 3 whole (" + std::to_string(hits) + " kills inside a rewrite)", whole == 3 && hits == 3);
  }

  // 7. Killed at random moments while the slow downloads run.
  {
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> moment(50, 2500);
    std::string moments;
    int whole = 0;
    for (int k = 0; k < 20; k++) {
      int ms = moment(rng);
      moments += (moments.empty() ? "" : " ") + std::to_string(ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      corvel.Kill();
      whole += corvel.Jobs().size() == files.size();
      restart();
    }
    row("20 kills at random moments", "the saved state whole with every job after each",
        std::to_string(whole) + " of 20 whole; killed after " + moments + " ms", whole == 20);
  }

  // The end: the slow files at full speed, every job finishes.
  srv.UpdateAll([](FileOptions& o) { o.rateLimit = 0; });
  (void)corvel.Call("aria2.unpauseAll");
  bool finished = until(
      [&] {
        auto jobs = corvel.Jobs();
        int done = 0;
        for (auto& j : jobs) done += j.status == "done";
        return done == static_cast<int>(files.size()) - 1;
      },
      120s, 20ms);
  corvel.Stop();
  EXPECT_TRUE(finished) << "not every job finished";
  EXPECT_EQ(corvel.Faults(), "");

  // Every job exactly once, under its own name, byte-exact, with nothing beside it.
  std::map<std::string, int> perURL;
  std::set<std::string> wrong;
  for (auto& j : corvel.Jobs()) {
    perURL[j.url]++;
    std::string name = j.url.substr(j.url.rfind('/') + 1);
    bool right = j.filename == name && (name == "mismatch.bin" ? j.status == "error" : j.status == "done");
    if (!right) wrong.insert(name + " " + j.status + " as " + j.filename);
  }
  int twice = 0;
  for (auto& [url, n] : perURL) twice += n != 1;
  std::set<std::string> want, bad;
  for (auto& f : files) {
    if (f.name == "mismatch.bin") continue;
    want.insert(f.name);
    if (core::HashFile(downloads + "/" + f.name, "sha256").value_or("") != sha256(f.content)) bad.insert(f.name);
  }
  std::set<std::string> found = entries(downloads);
  std::string extra;
  for (auto& e : found)
    if (!want.count(e)) extra += " " + e;
  row("the end: every job", "done once (mismatch.bin error) under its own name",
      std::to_string(perURL.size()) + " jobs, " + std::to_string(twice) + " repeated, " + std::to_string(wrong.size()) +
          " wrong",
      perURL.size() == files.size() && twice == 0 && wrong.empty());
  row("the end: the download folder", "exactly the finished files, byte-exact, no side files, parts folders or (1) copies",
      std::to_string(found.size()) + " entries" + (extra.empty() ? "" : ", extra:" + extra) + ", " +
          std::to_string(bad.size()) + " not byte-exact",
      found == want && bad.empty());
  for (auto& f : files) srv.WaitForAnswers("/" + f.name, srv.RequestCount("/" + f.name));
  double sent = static_cast<double>(srv.BodyBytesSent()) / static_cast<double>(total);
  char observed[64];
  std::snprintf(observed, sizeof observed, "%.2f x", sent);
  row("the end: bytes the server sent", "at most 1.6 x the files", observed, sent <= 1.6);

  std::printf("\n%d starts of corvel --headless\n| row | expected | observed |\n|---|---|---|\n", corvel.starts);
  for (auto& r : table) std::printf("| %s | %s | %s%s |\n", r.name.c_str(), r.expected.c_str(), r.ok ? "" : "FAIL: ", r.observed.c_str());
  for (auto& w : wrong) std::printf("wrong: %s\n", w.c_str());
}

// The state folder on a full disk: adds over the remote control are answered with an error that
// names the folder, and every add answered with a GID is there after a kill and a restart.
TEST(QueueCrashTest, StateFolderFullAddsAreRefusedAndNothingAcknowledgedIsLost) {
  TempDir work;
  const std::string state = work.path() + "/home/.config/Brisko";
  for (const std::string& d : {work.path() + "/home", work.path() + "/home/.config", state}) ::mkdir(d.c_str(), 0755);
  if (::mount("tmpfs", state.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << "): the full-disk row needs one";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{state};
  const int port = freePort();
  const std::string home = prepareHome(work.path(), work.path() + "/downloads", port);
  Service corvel(home, port);
  corvel.Start();
  if (::testing::Test::HasFatalFailure()) return;

  // Fill the disk but for a few KiB, then add (paused, with a long header) until one is refused.
  {
    struct statvfs fs{};
    ASSERT_EQ(::statvfs(state.c_str(), &fs), 0);
    const std::string filler(static_cast<size_t>(fs.f_bavail * fs.f_frsize) - 24 * 1024, 'x');
    int fd = ::open((state + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    ::close(fd);
  }
  std::vector<std::string> acknowledged;
  std::string refused;
  for (int i = 0; i < 100 && refused.empty(); i++) {
    Json options = {{"pause", "true"}, {"header", "Cookie: " + std::string(300, 'c')}};
    auto gid = corvel.Call("aria2.addUri",
                           Json::array({Json::array({"http://127.0.0.1:9/file-" + std::to_string(i)}), options}));
    if (gid.ok()) acknowledged.push_back(gid->get<std::string>());
    else refused = gid.error().message();
  }
  EXPECT_FALSE(acknowledged.empty());
  EXPECT_EQ(refused.find("the download was not added: the state folder " + state + " is full ("), 0u) << refused;
  EXPECT_NE(refused.find("; free some space there and add it again"), std::string::npos) << refused;

  corvel.Kill();
  ::unlink((state + "/filler").c_str());
  corvel.Start();
  std::vector<std::string> kept;
  for (auto& j : corvel.Jobs()) kept.push_back(j.id);
  EXPECT_EQ(kept, acknowledged) << "every acknowledged add, and only those, after the restart";
  for (auto& gid : acknowledged) EXPECT_TRUE(corvel.Call("aria2.tellStatus", Json::array({gid})).ok()) << gid;
  corvel.Stop();
  EXPECT_EQ(corvel.Faults(), "");
  std::printf("| the state folder full | adds refused with the error, acknowledged adds kept | %zu acknowledged, "
              "%zu after the restart; refused with \"%s\" |\n",
              acknowledged.size(), kept.size(), refused.c_str());
}

}  // namespace
}  // namespace corvel
