// The real corvel program end to end: the desktop application in a window on a private X display
// (or, without a display, behind the loopback web front end), the native-messaging host as a
// browser starts it, a home folder of its own, and downloads from a loopback test server.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "host/identity.h"
#include "ipc/child_process.h"
#include "ipc/pipe.h"
#include "support/http_server.h"
#include "support/tempdir.h"
#include "support/xvfb.h"

extern char** environ;

namespace corvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kProgram = CORVEL_PROGRAM;

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  char buf[3];
  for (unsigned i = 0; i < len; i++) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    hex += buf;
  }
  return hex;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Polls cond until it holds or timeout passes.
bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!cond()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The desktop program as a child: standard input from /dev/null, standard output and error into
// a log file. Without a display it serves the page through the loopback web front end. The
// destructor kills and reaps a child that still runs.
class Desktop {
 public:
  Desktop(const std::string& logPath, bool withDisplay) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      if (!withDisplay && (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY="))) continue;
      env.emplace_back(v);
    }
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = kProgram;
    char* argv[] = {program.data(), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // The test may ignore SIGPIPE or block signals; the program starts as it would from a shell.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (::posix_spawn(&pid_, kProgram, &fa, &attr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Desktop() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  bool started() const { return pid_ > 0; }

  bool Running() {
    if (pid_ <= 0 || reaped_) return false;
    return !Reap(WNOHANG);
  }

  // The exit code (128 + signal when killed), or -1 when it did not end in time (it is then
  // killed and reaped).
  int Wait(std::chrono::seconds timeout) {
    if (pid_ <= 0) return -1;
    if (!WaitFor([&] { return reaped_ || Reap(WNOHANG); }, timeout)) {
      ::kill(pid_, SIGKILL);
      Reap(0);
      status_ = -1;
    }
    return status_;
  }

  // Asks the program to quit as a session manager would, and waits for it.
  int Terminate() {
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGTERM);
    return Wait(60s);
  }

 private:
  bool Reap(int flags) {
    int st;
    if (::waitpid(pid_, &st, flags) != pid_) return false;
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

size_t CollectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Calls a bound method through the web front end as its page would: the start address's
// one-time token for the session cookie and the session's key (in the fragment of the address it
// sends the page to), then a JSON POST from the page's own origin carrying the key.
Json WebCall(const std::string& startAddress, const std::string& method, const Json& args) {
  const std::string origin = startAddress.substr(0, startAddress.find("/?token="));
  CURL* curl = curl_easy_init();
  if (!curl) return nullptr;
  std::string body;
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // keep the session cookie between requests
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_URL, startAddress.c_str());
  CURLcode rc = curl_easy_perform(curl);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  const char* location = nullptr;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
  std::string key = location ? location : "";
  const std::string marker = "#corvel-session=";
  key = key.find(marker) == std::string::npos ? "" : key.substr(key.find(marker) + marker.size());
  EXPECT_NE(key, "") << "no session key in the address the page is sent to: " << (location ? location : "none");

  body.clear();
  const std::string url = origin + "/call/" + method;
  const std::string payload = args.dump();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, ("Origin: " + origin).c_str());
  headers = curl_slist_append(headers, ("X-Corvel-Session: " + key).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  rc = curl_easy_perform(curl);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 200) << body;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return Json::parse(body, nullptr, false);
}

// A record's status; "" for a record that is not there.
std::string StatusOf(const Json& job) { return job.is_object() ? job.value("status", "") : ""; }

class DesktopE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    XvfbSession::Shared();  // DISPLAY and the session bus, inherited by every child
    home_ = dir_.path() + "/home";
    config_ = home_ + "/.config";
    downloads_ = home_ + "/Downloads";
    for (const std::string& d : {home_, config_, home_ + "/.local", home_ + "/.local/share", downloads_})
      ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
    ASSERT_EQ(::mkdir((home_ + "/run").c_str(), 0700), 0);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ + "/.local/share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home_ + "/run").c_str(), 1);
    ::unsetenv("XDG_DOWNLOAD_DIR");
  }

  std::string LogPath(const std::string& name) const { return dir_.path() + "/" + name + ".log"; }
  std::string Logs() const {
    std::string all;
    for (const char* name : {"first", "second"}) all += std::string("--- ") + name + ":\n" + ReadAll(LogPath(name));
    return all;
  }

  // The socket exists once the desktop program has claimed the instance.
  bool WaitForSocket() { return WaitFor([] { return Exists(ipc::SocketPath()); }, 90s); }

  // The running instance answers "show" once its window has started.
  bool WaitForWindow() {
    return WaitFor(
        [] {
          ipc::Job show;
          show.action = "show";
          return !ipc::Dial(show);
        },
        90s);
  }

  // The saved queue as the program loads it: queue.json with the changes of queue.journal
  // applied, when the journal's first line names this queue.json (a last line cut short is a
  // save still being written).
  Json SavedQueue() const {
    const std::string snapshot = ReadAll(config_ + "/Brisko/queue.json");
    Json list = snapshot.empty() ? Json::array() : Json::parse(snapshot, nullptr, false);
    if (!list.is_array()) return Json::array();
    std::istringstream journal(ReadAll(config_ + "/Brisko/queue.journal"));
    std::string line;
    if (!std::getline(journal, line) || journal.eof() ||
        Json::parse(line, nullptr, false).value("over", "") != Sha256(snapshot)) {
      return list;
    }
    auto at = [&](const std::string& id) {
      return std::find_if(list.begin(), list.end(), [&](const Json& j) { return j.value("id", "") == id; });
    };
    while (std::getline(journal, line) && !journal.eof()) {
      Json change = Json::parse(line, nullptr, false);
      if (!change.is_object()) continue;
      if (change.contains("put")) {
        auto it = at(change["put"].value("id", ""));
        if (it != list.end()) *it = change["put"];
        else list.push_back(change["put"]);
      } else if (change.contains("del")) {
        if (auto it = at(change.value("del", "")); it != list.end()) list.erase(it);
      } else if (change.contains("order")) {
        Json ordered = Json::array();
        for (const Json& id : change["order"])
          if (auto it = at(id.get<std::string>()); it != list.end()) ordered.push_back(*it);
        for (const Json& j : list)
          if (std::find(ordered.begin(), ordered.end(), j) == ordered.end()) ordered.push_back(j);
        list = std::move(ordered);
      }
    }
    return list;
  }

  // The saved record for url, or null.
  Json JobFor(const std::string& url) const {
    for (const Json& job : SavedQueue())
      if (job.value("url", "") == url) return job;
    return nullptr;
  }

  Json WaitForStatus(const std::string& url, const std::string& status, std::chrono::seconds timeout) {
    Json job;
    WaitFor(
        [&] {
          job = JobFor(url);
          return StatusOf(job) == status;
        },
        timeout);
    return job;
  }

  // Sends one request as the browser does: starts the program with the extension's origin,
  // writes one framed message and reads the one framed reply.
  // The desktop program must be running: a host that finds no instance starts one itself, which
  // the test could not stop.
  Json HostRequest(Desktop& desktop, const Json& request) {
    EXPECT_TRUE(desktop.Running()) << Logs();
    if (!desktop.Running()) return nullptr;
    const std::string origin =
        std::string(host::kChromeOriginPrefix) + std::string(host::kChromeExtensionID) + "/";
    testing::ChildProcess host({kProgram, origin});
    EXPECT_TRUE(host.started());
    host.Write(testing::Frame(request.dump()));
    std::string out = host.Read(60s);
    EXPECT_EQ(host.Wait(60s), 0);
    if (out.size() < 4) return nullptr;
    uint32_t n = uint8_t(out[0]) | uint8_t(out[1]) << 8 | uint8_t(out[2]) << 16 | uint32_t(uint8_t(out[3])) << 24;
    EXPECT_EQ(out.size(), 4 + size_t(n)) << "one reply and nothing else on standard output";
    return Json::parse(out.substr(4, n), nullptr, false);
  }

  // The address the program prints when it has no display to open its window on.
  std::string WaitForStartAddress(const std::string& logPath) {
    std::string address;
    WaitFor(
        [&] {
          const std::string log = ReadAll(logPath);
          auto at = log.find("open http://");
          if (at == std::string::npos) return false;
          at += 5;
          auto end = log.find_first_of(" \n", at);
          if (end == std::string::npos) return false;
          address = log.substr(at, end - at);
          return true;
        },
        90s);
    return address;
  }

  TempDir dir_;
  std::string home_, config_, downloads_;
  HttpServer srv_;
};

TEST_F(DesktopE2E, BrowserRequestThroughTheHostIsDownloadedByTheRunningApplication) {
  const std::string content = RandomBytes(3 << 20, 11);
  srv_.AddFile("/file.bin", content);
  const std::string url = srv_.URL("/file.bin");

  Desktop desktop(LogPath("first"), true);
  ASSERT_TRUE(desktop.started());
  ASSERT_TRUE(WaitForSocket()) << Logs();

  Json reply = HostRequest(desktop, {{"url", url}, {"filename", "file.bin"}});
  EXPECT_EQ(reply, Json({{"ok", true}}));

  Json job = WaitForStatus(url, "done", 120s);
  ASSERT_EQ(StatusOf(job), "done") << job.dump() << "\n" << Logs();
  EXPECT_EQ(job.value("dir", ""), downloads_) << "the default download folder";
  EXPECT_EQ(job.value("filename", ""), "file.bin");
  EXPECT_EQ(Sha256(ReadAll(job.value("dir", "") + "/" + job.value("filename", ""))), Sha256(content));

  EXPECT_EQ(desktop.Terminate(), 0) << Logs();
}

TEST_F(DesktopE2E, SecondStartHandsOverToTheRunningInstanceAndExits) {
  Desktop first(LogPath("first"), true);
  ASSERT_TRUE(WaitForSocket()) << Logs();
  ASSERT_TRUE(WaitForWindow()) << Logs();

  Desktop second(LogPath("second"), true);
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.Wait(30s), 0) << Logs();

  // The first instance keeps running and keeps the socket.
  EXPECT_TRUE(first.Running()) << Logs();
  ipc::Job show;
  show.action = "show";
  EXPECT_FALSE(ipc::Dial(show)) << Logs();

  EXPECT_EQ(first.Terminate(), 0) << Logs();
  EXPECT_FALSE(Exists(ipc::SocketPath())) << "a clean quit releases the socket";
  EXPECT_EQ(ReadAll(LogPath("first")).find("no display found"), std::string::npos) << "the window opened on Xvfb";
}

TEST_F(DesktopE2E, QuitPausesARunningDownloadAndTheNextStartResumesIt) {
  const std::string content = RandomBytes(4 << 20, 29);
  FileOptions slow;
  slow.rateLimit = 32 * 1024;  // per connection: minutes for the whole file
  srv_.AddFile("/slow.bin", content, slow);
  const std::string url = srv_.URL("/slow.bin");

  Desktop first(LogPath("first"), true);
  ASSERT_TRUE(WaitForSocket()) << Logs();
  EXPECT_EQ(HostRequest(first, {{"url", url}, {"filename", "slow.bin"}}), Json({{"ok", true}}));
  ASSERT_EQ(StatusOf(WaitForStatus(url, "downloading", 90s)), "downloading") << Logs();
  ASSERT_TRUE(WaitFor([&] { return srv_.BodyBytesSent("/slow.bin") >= 64 * 1024; }, 60s));

  EXPECT_EQ(first.Terminate(), 0) << Logs();
  // Saved as running when the program ended: the next start pauses it (resuming unfinished
  // downloads at start is off on the desktop).
  Json paused = JobFor(url);
  ASSERT_EQ(StatusOf(paused), "downloading") << paused.dump() << "\n" << Logs();
  EXPECT_GT(paused.value("done", int64_t{0}), 0);

  // The next start, this time without a display: the page is served on loopback, and resuming
  // there is what a person would do in the window.
  srv_.Update("/slow.bin", [](FileOptions& o) { o.rateLimit = 0; });
  srv_.ClearRequests();
  Desktop second(LogPath("second"), false);
  const std::string address = WaitForStartAddress(LogPath("second"));
  ASSERT_FALSE(address.empty()) << Logs();
  Json answer = WebCall(address, "Resume", Json::array({paused["id"]}));
  EXPECT_TRUE(answer.is_object() && !answer.contains("error")) << answer.dump();

  Json done = WaitForStatus(url, "done", 120s);
  ASSERT_EQ(StatusOf(done), "done") << done.dump() << "\n" << Logs();
  EXPECT_EQ(Sha256(ReadAll(done.value("dir", "") + "/" + done.value("filename", ""))), Sha256(content));
  // It went on from where it stopped rather than fetching the whole file again.
  EXPECT_LT(srv_.BodyBytesSent("/slow.bin"), static_cast<int64_t>(content.size()));

  EXPECT_EQ(second.Terminate(), 0) << Logs();
}

}  // namespace
}  // namespace corvel
