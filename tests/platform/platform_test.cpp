/*
 * Checks the platform layer against the real system: folder lookup from environment variables, a
 * detached child that reports on itself through a file, and the path of the running program. The
 * folder test changes HOME and the XDG variables for the whole process and does not restore them.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <optional>

#include "base/context.h"
#include "base/files.h"
#include "support/tempdir.h"

namespace corvel::platform {
namespace {

using namespace std::chrono_literals;

void SetEnv(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

TEST(PlatformFolders, XdgWinsOverHomeWhenAbsolute) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt xdgConfig, xdgData, home;
    Opt config, data;  // nullopt: an error
  } cases[] = {
      {"/c", "/d", "/h", "/c", "/d"},
      {std::nullopt, std::nullopt, "/h", "/h/.config", "/h/.local/share"},
      {"", "", "/h", "/h/.config", "/h/.local/share"},
      {"rel", "rel", "/h", "/h/.config", "/h/.local/share"},
      {"/c", std::nullopt, std::nullopt, "/c", std::nullopt},
      {std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    SetEnv("XDG_CONFIG_HOME", c.xdgConfig);
    SetEnv("XDG_DATA_HOME", c.xdgData);
    SetEnv("HOME", c.home);
    auto config = ConfigDir();
    auto data = DataDir();
    EXPECT_EQ(config ? Opt(*config) : std::nullopt, c.config);
    EXPECT_EQ(data ? Opt(*data) : std::nullopt, c.data);
  }
  // Relies on the last row above, which left XDG_CONFIG_HOME unset and HOME empty.
  EXPECT_EQ(ConfigDir().error().message(), "neither $XDG_CONFIG_HOME nor $HOME is defined");
}

TEST(PlatformStart, DetachedChildGetsNullHandlesItsOwnSessionAndDefaultSignals) {
  TempDir tmp;
  // A descriptor without close-on-exec and an ignored signal must not leak into the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  // dup2 does not copy a close-on-exec flag, so 57 stays open across exec unless StartDetached
  // deals with it.
  ASSERT_GE(::dup2(leaky, 57), 0);
  ::signal(SIGPIPE, SIG_IGN);

  std::string out = tmp.path() + "/report";
  // Inside the substitutions $$ still names the shell, so its own descriptors are read; field 6 of
  // stat is the session. The rename makes the report appear complete, as the loop below checks
  // just that the file exists.
  std::string script =
      "r=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | tr '\\n' ' ');"
      "[ -e /proc/$$/fd/57 ] && r=\"$r leaked\";"
      "sid=$(cut -d' ' -f6 /proc/$$/stat);"
      "ign=$(grep SigIgn /proc/$$/status | cut -f2);"
      "printf '%s|%s|%s|%s' \"$r\" \"$$\" \"$sid\" \"$ign\" > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"";
  auto pid = StartDetached({"/bin/sh", "-c", script, "sh", out});
  ASSERT_TRUE(pid) << pid.error().message();
  for (int i = 0; i < 500 && ::access(out.c_str(), F_OK) != 0; i++) Context::Background().Wait(20ms);
  auto report = ReadFile(out);
  ASSERT_TRUE(report) << "the child never reported";
  // tr leaves the space after the last /dev/null, and a leaked 57 would add its word before the
  // first bar and break this prefix. Equal pid and session mean that the child leads its own
  // session.
  std::string expected = "/dev/null /dev/null /dev/null |" + std::to_string(*pid) + "|" + std::to_string(*pid) + "|";
  EXPECT_TRUE(report->starts_with(expected)) << *report;
  std::string ignored = report->substr(report->rfind('|') + 1);
  // SigIgn is a hex mask with signal n at bit n - 1: SIGPIPE is 13, so its bit is 0x1000.
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << ignored;
  ::close(57);
  ::close(leaky);
}

TEST(PlatformStart, RefusesRelativeProgramsAndReportsMissingOnes) {
  EXPECT_FALSE(StartDetached({"sh", "-c", "true"}));
  EXPECT_FALSE(StartDetached({}));
  auto missing = StartDetached({"/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("/nonexistent/program"), std::string::npos);
}

TEST(PlatformExecutable, IsTheRunningTestItself) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(BaseName(*exe), "platform_test");
  EXPECT_EQ((*exe)[0], '/');
}

}  // namespace
}  // namespace corvel::platform
