// Crash safety: corvel-get killed with SIGKILL at random moments, the first ones before any
// checkpoint could be written, and started again each time with the same command. The file
// ends whole, under its own name, and the server sends little more than the file.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "child.h"
#include "core/meta.h"
#include "support/http_server.h"
#include "support/tempdir.h"

using namespace corvel;
using namespace corvel::faults;
using namespace std::chrono_literals;

namespace {

constexpr int64_t MiB = 1 << 20;

TEST(CrashTest, KilledAtRandomMomentsAndResumedTheFileIsWhole) {
  TempDir dir;
  HttpServer srv;
  const std::string data = RandomBytes(16 * MiB, 77);
  // Four connections at 256 KiB/s each: about sixteen seconds of transfer, so that twenty
  // kills land all over it.
  srv.AddFile("/c.bin", data, {.rateLimit = 256 * 1024});
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> moment(150, 1400);  // milliseconds after the start
  const std::vector<std::string> args = {"-d", dir.path(), "-s", "4", srv.URL("/c.bin")};

  int kills = 0;
  for (; kills < 20; kills++) {
    // The first kills come before the first checkpoint (250 ms in this build).
    int ms = kills < 3 ? 20 + 40 * kills : moment(rng);
    Child c(args, dir.path() + ".stderr");
    if (c.WaitFor(std::chrono::milliseconds(ms))) {
      ASSERT_EQ(c.Wait(), 0) << c.Stderr();
      break;  // finished before this kill
    }
    c.Signal(SIGKILL);
    ASSERT_EQ(c.Wait(), 128 + SIGKILL);
  }
  EXPECT_GE(kills, 15) << "the download ended too early for the test to mean much";

  Child last(args, dir.path() + ".stderr");
  ASSERT_EQ(last.Wait(), 0) << last.Stderr();
  Listing l = listFiles(dir.path());
  ASSERT_EQ(l.files, std::vector<std::string>{"c.bin"}) << "partial data was orphaned";
  EXPECT_EQ(core::HashFile(dir.path() + "/c.bin", "sha256").value_or(""), sha256(data));
  srv.WaitForAnswers("/c.bin", srv.RequestCount("/c.bin"));
  double sent = static_cast<double>(srv.BodyBytesSent("/c.bin"));
  EXPECT_LE(sent, 1.6 * static_cast<double>(data.size())) << "resume did not reuse the checkpoints";
  std::printf("kills: %d, server sent %.2f x the file\n", kills, sent / static_cast<double>(data.size()));
}

}  // namespace
