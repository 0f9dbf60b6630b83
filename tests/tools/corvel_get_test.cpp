/*
 * Runs the built corvel-get program as a child process against a local HTTP server and judges it
 * from outside: exit status, error output, files on disk and the requests the server saw. Child
 * starts the program and sends its output to log files, which are complete only once Wait has
 * returned. Two tests interrupt a throttled download, with SIGKILL and with SIGINT, and run the
 * same command again to see it resume from the side file. The last test goes through options,
 * checksums, headers and exit codes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "base/files.h"
#include "core/checksum.h"
#include "core/meta.h"
#include "support/http_server.h"
#include "support/sha256.h"
#include "support/tempdir.h"

extern char** environ;

using namespace corvel;
using namespace std::chrono_literals;

namespace {

using corvel::testsupport::fileSha256;
using corvel::testsupport::sha256;

constexpr int64_t MiB = 1 << 20;

// Without CORVEL_BINARY_DIR the path is taken relative to the working directory.
std::string binary() {
  const char* b = std::getenv("CORVEL_BINARY_DIR");
  return std::string(b ? b : ".") + "/tools/corvel-get/corvel-get";
}

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// corvel-get started as a child with stdin on /dev/null and stdout/stderr into files.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& logDir) : out_(logDir + "/stdout"), err_(logDir + "/stderr") {
    std::vector<std::string> full = {binary()};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of full, so full must not change or go away before posix_spawn
    // has returned.
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC empties the log at each start, so children that share a log folder never show an
    // earlier child's output. It also means that a child's output must be read before the next one
    // starts.
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself. After a failure pid_ goes back to -1, so that
    // Wait and the destructor have no process to act on.
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      pid_ = -1;
    }
  }
  // A failed ASSERT leaves the test early; the child is then killed and reaped here instead of
  // running on.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or 128 + the signal that ended it.
  int Wait() {
    int status = 0;
    if (pid_ <= 0) return -1;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the process number may be given to another process. Clearing it makes a second
    // Wait return -1 and leaves the destructor nothing to kill.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Stdout() const { return ReadFile(out_).value_or(""); }
  std::string Stderr() const { return ReadFile(err_).value_or(""); }

 private:
  pid_t pid_ = -1;
  std::string out_, err_;
};

class CorvelGetTest : public ::testing::Test {
 protected:
  // The logs have a folder of their own, so they never mix with the downloaded files.
  TempDir logs, dir;
  HttpServer srv;
};

}  // namespace

TEST_F(CorvelGetTest, KilledMidDownloadResumesFromItsSideFile) {
  std::string data = RandomBytes(12 * MiB, 41);
  // The throttle keeps the download unfinished until the kill arrives.
  srv.AddFile("/k.bin", data, FileOptions{.rateLimit = MiB});
  std::string target = dir.path() + "/k.bin";
  {
    Child c({"-d", dir.path(), "-s", "4", srv.URL("/k.bin")}, logs.path());
    // The side file is there from the start; wait for a checkpoint that records progress.
    bool progressed = false;
    for (auto until = Clock::now() + 20s; !progressed && Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      // Loading can fail, or succeed without a record; both mean "not yet" and the loop tries
      // again. One segment with Cur beyond Start is enough to count as progress.
      auto m = core::LoadMeta(core::MetaPath(target));
      if (m && m->has_value())
        for (const auto& s : (*m)->Segments) progressed = progressed || s.Cur > s.Start;
    }
    ASSERT_TRUE(progressed) << "no checkpoint was written";
    c.Signal(SIGKILL);
    // SIGKILL is 9, so this expects 137. The program gets no chance to save anything, and the
    // rerun can rely only on checkpoints written earlier.
    EXPECT_EQ(c.Wait(), 128 + SIGKILL);
  }
  auto saved = core::LoadMeta(core::MetaPath(target)).value();
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->Segments.size(), 4u);

  srv.Update("/k.bin", [](FileOptions& o) { o.rateLimit = 0; });
  // Forgets the first run's requests, which rightly started at 0, so that the range check below
  // sees only the second run.
  srv.ClearRequests();
  Child again({"-d", dir.path(), "-s", "4", srv.URL("/k.bin")}, logs.path());
  ASSERT_EQ(again.Wait(), 0) << again.Stderr();
  EXPECT_EQ(again.Stderr(), "");  // not a terminal: nothing but errors
  EXPECT_EQ(again.Stdout(), "");
  EXPECT_EQ(core::HashFile(target, "sha256").value_or(""), sha256(data));
  EXPECT_FALSE(exists(core::MetaPath(target)));
  // A numbered name would show that the rerun had started a separate download beside the partial
  // one.
  EXPECT_FALSE(exists(dir.path() + "/k (1).bin"));
  for (const auto& r : srv.Requests("/k.bin")) {
    int64_t s = 0, e = 0;
    // Only ranges with both ends are judged: "bytes=0-" yields one number and is skipped, as is
    // "bytes=0-0" through e > 0. Any other range from 0 would fetch the beginning again.
    if (std::sscanf(r.Range().c_str(), "bytes=%ld-%ld", &s, &e) == 2 && e > 0) {
      EXPECT_NE(s, 0) << "the first range started over";
    }
  }
}

TEST_F(CorvelGetTest, CtrlCStopsCleanlyAndSaysHowToResume) {
  std::string data = RandomBytes(8 * MiB, 43);
  srv.AddFile("/c.bin", data, FileOptions{.rateLimit = 512 * 1024});
  std::string target = dir.path() + "/c.bin";
  Child c({"-d", dir.path(), srv.URL("/c.bin")}, logs.path());
  ASSERT_TRUE(srv.WaitForRequests("/c.bin", 3));
  std::this_thread::sleep_for(300ms);
  c.Signal(SIGINT);
  // 130 is 128 + 2 for SIGINT. Wait would give the same number for a child killed by the signal,
  // so the message checked next shows that the program handled it.
  EXPECT_EQ(c.Wait(), 130);
  EXPECT_NE(c.Stderr().find("run the same command again to resume"), std::string::npos) << c.Stderr();
  EXPECT_TRUE(exists(core::MetaPath(target)));  // saved at the moment of the stop

  srv.Update("/c.bin", [](FileOptions& o) { o.rateLimit = 0; });
  Child again({"-d", dir.path(), srv.URL("/c.bin")}, logs.path());
  ASSERT_EQ(again.Wait(), 0) << again.Stderr();
  EXPECT_EQ(core::HashFile(target, "sha256").value_or(""), sha256(data));
}

TEST_F(CorvelGetTest, OptionsHeadersChecksumAndExitCodes) {
  std::string data = RandomBytes(300 * 1024, 47);
  srv.AddFile("/a.bin", data);
  srv.AddFile("/missing", "", FileOptions{.failStatus = 404});
  std::string good = "sha256:" + sha256(data);
  // A well-formed digest that does not match the data: it passes the option check, so the failure
  // comes only after the download, with status 1 and not 2.
  std::string bad = "sha256:" + std::string(64, '0');
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit;
    std::string stderrHas;
    std::string file;  // expected in dir afterwards ("" = none checked)
  };
  // Status 0 is success, 1 a failed download and 2 a command line that was refused. In "../up.bin"
  // the slash becomes an underscore, which keeps the file inside the folder.
  std::vector<Case> cases = {
      {"name and checksum", {"-o", "named.bin", "--checksum", good, srv.URL("/a.bin")}, 0, "", "named.bin"},
      {"a name cannot leave the folder", {"-o", "../up.bin", srv.URL("/a.bin")}, 0, "", ".._up.bin"},
      {"checksum mismatch", {"-o", "bad.bin", "--checksum", bad, srv.URL("/a.bin")}, 1, "checksum mismatch", "bad.bin"},
      {"server error", {srv.URL("/missing")}, 1, "corvel-get: server returned 404 Not Found", ""},
      {"unknown algorithm", {"--checksum", "crc:00", srv.URL("/a.bin")}, 2, "crc", ""},
      {"digest not hex", {"--checksum", "sha256:not-hex", srv.URL("/a.bin")}, 2,
       "--checksum: a sha256 digest is 64 hexadecimal characters, got \"not-hex\"", ""},
      {"digest too short", {"--checksum", "SHA-1:" + std::string(39, 'a'), srv.URL("/a.bin")}, 2,
       "a sha-1 digest is 40 hexadecimal characters", ""},
      {"no colon", {"--checksum", sha256(data), srv.URL("/a.bin")}, 2, "checksum must look like sha256:<hex>", ""},
      {"no url", {"-d", dir.path()}, 2, "usage:", ""},
      {"bad segments", {"-s", "0", srv.URL("/a.bin")}, 2, "-s", ""},
      {"bad header", {"-H", "novalue", srv.URL("/a.bin")}, 2, "-H", ""},
      {"unknown flag", {"--frobnicate", srv.URL("/a.bin")}, 2, "unknown option", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-d", dir.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child child(args, logs.path());
    EXPECT_EQ(child.Wait(), c.exit);
    std::string err = child.Stderr();
    // An empty expectation is a check too: a successful run must print nothing to its error
    // output.
    if (c.stderrHas.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.stderrHas), std::string::npos) << err;
    }
    if (!c.file.empty()) {
      // This holds for the checksum mismatch as well: the file stays on disk with the bytes the
      // server sent.
      EXPECT_EQ(core::HashFile(dir.path() + "/" + c.file, "sha256").value_or(""), sha256(data));
    }
  }
  EXPECT_FALSE(exists(dir.path() + "/../up.bin"));

  // A checksum that can never match is refused before any request.
  srv.ClearRequests();
  // The length is right for md5, but g is not a hexadecimal digit, so counting characters alone
  // would let this through.
  Child early({"-d", dir.path(), "--checksum", "md5:" + std::string(32, 'g'), srv.URL("/a.bin")}, logs.path());
  EXPECT_EQ(early.Wait(), 2);
  EXPECT_TRUE(srv.Requests("/a.bin").empty());

  // Headers given with -H reach the server on every request.
  srv.ClearRequests();
  Child h({"-d", dir.path(), "-o", "h.bin", "-H", "cookie: k=v", "-H", "X-Extra:  two ", srv.URL("/a.bin")}, logs.path());
  ASSERT_EQ(h.Wait(), 0) << h.Stderr();
  auto reqs = srv.Requests("/a.bin");
  ASSERT_FALSE(reqs.empty());
  // The name matches whatever its case, as "cookie" is found as "Cookie", and blanks around the
  // value are dropped, so "  two " arrives as "two".
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Cookie"), "k=v");
    EXPECT_EQ(r.Header("X-Extra"), "two");
  }
}
