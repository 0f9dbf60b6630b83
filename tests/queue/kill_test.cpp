// A process killed while it rewrites queue.json and settings.json leaves both files whole: each is
// written beside the old one and renamed over it, so a reader finds either the old or the new text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "core/job.h"
#include "queue/store.h"
#include "settings/settings.h"
#include "support/tempdir.h"

namespace corvel::queue {
namespace {

constexpr int kFinished = 40;  // jobs that are done before the writer starts

std::vector<core::Job> jobsAtRound(int round) {
  std::vector<core::Job> jobs;
  for (int i = 0; i < kFinished + 5; i++) {
    core::Job j;
    j.ID = "job-" + std::to_string(i);
    j.URL = "https://example.test/file-" + std::to_string(i) + ".bin";
    j.Filename = "file-" + std::to_string(i) + ".bin";
    j.Size = 1 << 20;
    bool finished = i < kFinished;
    j.Status = std::string(finished ? core::StatusDone : core::StatusDownloading);
    j.Done = finished ? j.Size : (round * 4096 + i) % j.Size;
    jobs.push_back(std::move(j));
  }
  return jobs;
}

// The writer: rewrites both files as fast as it can until it is killed. Runs in a forked child,
// which is single-threaded, so only async-signal-safe behaviour matters at the kill.
[[noreturn]] void rewriteForever(const std::string& dir) {
  QueueWriter writer;
  settings::Settings s;
  s.DownloadDir = dir;
  for (int round = 0;; round++) {
    (void)writer.Save(dir, jobsAtRound(round));
    s.SpeedLimitKB = round % 5000;
    (void)settings::Save(dir, s);
  }
}

TEST(StoreKill, KilledWhileRewritingLeavesBothFilesWholeAndNoFinishedJobLost) {
  TempDir dir;
  ASSERT_FALSE(Save(dir.path(), jobsAtRound(0)));
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> pause(1, 40);

  for (int kill = 0; kill < 20; kill++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) rewriteForever(dir.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was to be killed, not to end";

    auto queueText = ReadFile(dir.path() + "/queue.json");
    ASSERT_TRUE(queueText) << queueText.error().message();
    auto queueJson = ParseJson(*queueText);
    ASSERT_TRUE(queueJson) << "kill " << kill << ": queue.json does not parse: " << queueJson.error().message();
    // The saved list (queue.json and its journal) loads whole: a journal line cut by the kill is
    // a save never finished, left out without a word.
    auto jobs = Load(dir.path());
    ASSERT_TRUE(jobs) << jobs.error().message();
    int done = 0;
    for (const auto& j : *jobs) done += j.Status == core::StatusDone;
    EXPECT_EQ(done, kFinished) << "kill " << kill;
    EXPECT_FALSE(ReadFile(dir.path() + "/" + kErrorLog).ok()) << "kill " << kill << ": nothing was damaged";

    // settings.json exists once the child wrote it at least once; then it must parse.
    if (auto settingsText = ReadFile(dir.path() + "/settings.json")) {
      auto settingsJson = ParseJson(*settingsText);
      EXPECT_TRUE(settingsJson) << "kill " << kill << ": settings.json does not parse";
    }
  }
}

}  // namespace
}  // namespace corvel::queue
