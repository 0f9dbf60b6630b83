// The queue driving the real download engine against the loopback test server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "core/checksum.h"
#include "fixture.h"
#include "support/http_server.h"

namespace corvel::queue::testing {
namespace {

class EndToEndTest : public QueueTest {
 protected:
  // The digest comes from hashing a reference copy on disk, so the tests compare with a value
  // computed from the same bytes that the server hands out.
  void SetUp() override {
    QueueTest::SetUp();
    content = RandomBytes(3 << 20, 42);
    srv.AddFile("/f.bin", content);
    digest = *core::HashFile(downloads.Write("reference", content), "sha256");
  }

  // A manager with the real engine and real time; its scheduler starts with StartLoop.
  void OpenReal() {
    Options o = options();
    o.download = nullptr;
    o.now = nullptr;
    auto r = Manager::New(state.path(), o);
    ASSERT_TRUE(r.ok()) << r.error().message();
    m = *r;
    // The callbacks capture the recorder, not the fixture, and are set before StartLoop so that no
    // update from the scheduler is missed.
    m->OnUpdate = [rec = recorder](const Job& j) { rec->Update(j); };
    m->OnFinish = [rec = recorder](const Job& j) { rec->Finish(j); };
  }
  // Kept apart from OpenReal so that a test can add its job before the scheduler runs.
  void StartLoop() {
    loop = std::thread([this] { m->Run(root); });
  }

  // Cancelling makes Run return, and the join must come before the base class tears down what the
  // loop still uses. A test that stopped before StartLoop has no thread to join.
  void TearDown() override {
    root.Cancel();
    if (loop.joinable()) loop.join();
    QueueTest::TearDown();
  }

  // An error also counts as settled, so a failed job is reported at once instead of running into
  // the time limit. Callers must check which of the two it was.
  bool Settled(const std::string& id) {
    return Eventually([&] {
      auto j = m->Get(id);
      return j && (j->Status == "done" || j->Status == "error");
    });
  }

  HttpServer srv;
  std::string content, digest;
  std::thread loop;
};

TEST_F(EndToEndTest, DownloadsVerifiesAndCounts) {
  srv.Update("/f.bin", [](FileOptions& o) { o.rateLimit = 4 << 20; });  // long enough for a few ticks
  OpenReal();
  AddOptions o;
  o.Dir = downloads.path();
  // The algorithm prefix and the hex digits are in capitals on purpose: the checksum has to match
  // regardless of case.
  o.Checksum = "SHA256:" + corvel::ToUpper(digest);
  auto id = m->AddWith(srv.URL("/f.bin"), {{"x-test", "1"}}, o);
  ASSERT_TRUE(id.ok());
  StartLoop();
  ASSERT_TRUE(Settled(*id));
  Job j = Job_(*id);
  EXPECT_EQ(j.Status, "done") << j.Error;
  EXPECT_EQ(j.Verified, "ok");
  EXPECT_EQ(j.Filename, "f.bin");
  EXPECT_EQ(j.Size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(j.Done, j.Size);
  EXPECT_GT(j.FinishedAt, 0);
  EXPECT_TRUE(j.Resumable);
  EXPECT_TRUE(j.Segs.empty());
  EXPECT_EQ(j.Speed, 0);
  EXPECT_EQ(ReadFile(downloads.path() + "/f.bin").value_or(""), content);
  EXPECT_THAT(recorder->statusesOf(*id), ::testing::ElementsAre("queued", "probing", "downloading", "verifying", "done"));
  EXPECT_EQ(m->Stats(), (Stats{1, static_cast<int64_t>(content.size())}));
  // Read without waiting, so the totals must already be on disk when the status "done" becomes
  // visible.
  EXPECT_EQ(ReadFile(state.path() + "/stats.json").value_or(""),
            "{\"files\":1,\"bytes\":" + std::to_string(content.size()) + "}");
  // The runner's last rewrite and its report of the finish follow the status it published.
  EXPECT_TRUE(Eventually([&] { return recorder->finished().size() == 1u; }));
  EXPECT_TRUE(Eventually([&] {
    auto saved = Load(state.path());
    return saved.ok() && saved->size() == 1u && saved->at(0) == j;
  })) << QueueFile();
  // Once "done" is saved, the finished file's side file goes.
  EXPECT_TRUE(Eventually([&] { return !ReadFile(downloads.path() + "/f.bin.corveldl").ok(); }));
}

TEST_F(EndToEndTest, WrongChecksumEndsInErrorAndIsNotCounted) {
  OpenReal();
  AddOptions o;
  o.Dir = downloads.path();
  // A bare digest of 64 hex digits, the length of SHA-256, with no algorithm prefix.
  o.Checksum = std::string(64, '0');
  auto id = m->AddWith(srv.URL("/f.bin"), {}, o);
  ASSERT_TRUE(id.ok());
  StartLoop();
  ASSERT_TRUE(Settled(*id));
  Job j = Job_(*id);
  EXPECT_EQ(j.Status, "error");
  EXPECT_EQ(j.Verified, "mismatch");
  EXPECT_EQ(j.Retries, 5);
  EXPECT_EQ(j.Error, "checksum mismatch \u2014 file is corrupt or not the expected one (got " + digest + ")");
  EXPECT_EQ(m->Stats(), Stats{});
  EXPECT_EQ(ReadFile(downloads.path() + "/f.bin").value_or(""), content) << "the file stays";
}

TEST_F(EndToEndTest, PauseKeepsSpansAndResumeFinishes) {
  // The limit is 262144 against 3145728 bytes of content, one twelfth, which leaves time to pause
  // in mid-transfer.
  srv.Update("/f.bin", [](FileOptions& o) { o.rateLimit = 256 << 10; });
  OpenReal();
  auto id = m->Add(srv.URL("/f.bin"), {}, downloads.path());
  ASSERT_TRUE(id.ok());
  StartLoop();
  // Waits for both spans and received bytes; an earlier pause would leave no progress to keep.
  ASSERT_TRUE(Eventually([&] { return !Job_(*id).Segs.empty() && Job_(*id).Done > 0; }));
  ASSERT_FALSE(m->Pause(*id));
  // Pause only accepts the request; the status may change later, so it is polled.
  ASSERT_TRUE(Eventually([&] { return Job_(*id).Status == "paused"; }));
  Job paused = Job_(*id);
  EXPECT_FALSE(paused.Segs.empty());
  EXPECT_EQ(paused.Conns, 0);
  EXPECT_LT(paused.Done, paused.Size);

  srv.Update("/f.bin", [](FileOptions& o) { o.rateLimit = 0; });
  ASSERT_FALSE(m->Resume(*id));
  ASSERT_TRUE(Settled(*id));
  EXPECT_EQ(Job_(*id).Status, "done") << Job_(*id).Error;
  // Comparing the whole content would reveal a gap or a misplaced piece where the download
  // resumed.
  EXPECT_EQ(ReadFile(downloads.path() + "/f.bin").value_or(""), content);
}

}  // namespace
}  // namespace corvel::queue::testing
