/*
 * Checks which system command each power action runs and how failures are worded, without ever
 * powering anything down. FakeRunner supplies the two callables in PowerOptions, one for running a
 * command and one for waiting, and records what each receives. PowerAction therefore runs in full
 * while the fifteen second grace passes at once. The last test calls RunCommand itself, with a
 * harmless shell script and a program name that does not exist.
 */
#include "sysint/power.h"

#include <gtest/gtest.h>

namespace corvel::sysint {
namespace {

using Argv = std::vector<std::string>;

// A runner that records what it was asked to run and answers as told; nothing is run.
struct FakeRunner {
  std::vector<Argv> calls;
  // The default outcome counts as success; failure tests replace it before they call options().
  Result<CommandOutcome> answer = CommandOutcome{};
  std::vector<std::chrono::seconds> waits;

  // Both callables capture this, so the FakeRunner has to outlive the options made from it.
  PowerOptions options() {
    return PowerOptions{
        [this](const Argv& argv) {
          calls.push_back(argv);
          return answer;
        },
        [this](std::chrono::seconds d) { waits.push_back(d); }};
  }
};

TEST(PowerAction, RunsSystemctlWithTheExactArgumentsAfterTheShutdownGrace) {
  struct Case {
    std::string action;
    Argv argv;
    std::vector<std::chrono::seconds> waits;
  } cases[] = {
      {"shutdown",
       {"systemctl", "poweroff", "--message=Corvel Download Manager: all downloads finished."},
       {std::chrono::seconds(15)}},
      {"hibernate", {"systemctl", "hibernate"}, {}},
      {"sleep", {"systemctl", "suspend"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    FakeRunner fake;
    EXPECT_FALSE(PowerAction(c.action, fake.options()));
    // Comparing with a one-element list also proves that the command ran exactly once.
    EXPECT_EQ(fake.calls, std::vector<Argv>{c.argv});
    EXPECT_EQ(fake.waits, c.waits);
  }
}

// Words must match exactly, with no trimming or change of case. The messages are raw strings, so
// the newline in the last word is expected as a backslash and an n.
TEST(PowerAction, OtherWordsAreRefusedWithTheWordQuotedAndNothingRuns) {
  struct Case {
    std::string action, message;
  } cases[] = {
      {"none", R"(unknown action "none")"},
      {"Sleep", R"(unknown action "Sleep")"},
      {"", R"(unknown action "")"},
      {"sleep; reboot", R"(unknown action "sleep; reboot")"},
      {"shutdown\n", R"(unknown action "shutdown\n")"},
  };
  for (const auto& c : cases) {
    FakeRunner fake;
    EXPECT_EQ(PowerAction(c.action, fake.options()).message(), c.message);
    EXPECT_TRUE(fake.calls.empty()) << c.action;
    EXPECT_TRUE(fake.waits.empty()) << c.action;
  }
}

// The reason comes from one of three places: the error from starting the command, its error
// output, or the exit status when that output is empty.
TEST(PowerAction, FailuresOfTheCommandAreReturned) {
  struct Case {
    std::string action;
    Result<CommandOutcome> answer;
    std::string message;
  } cases[] = {
      {"sleep", Error::New("start systemctl: no such file or directory"),
       "sleep failed: start systemctl: no such file or directory"},
      {"hibernate",
       CommandOutcome{1, "Failed to hibernate system via logind: Not enough suitable swap space for hibernation"},
       "hibernate failed: Failed to hibernate system via logind: Not enough suitable swap space for hibernation"},
      {"shutdown", CommandOutcome{1, ""}, "shutdown failed: systemctl exited with status 1"},
  };
  for (const auto& c : cases) {
    FakeRunner fake;
    fake.answer = c.answer;
    EXPECT_EQ(PowerAction(c.action, fake.options()).message(), c.message);
  }
}

TEST(RunCommand, PassesArgumentsVerbatimAndReportsStatusAndErrorOutput) {
  // A harmless program in place of systemctl: its argument reaches it untouched by any shell.
  auto out = RunCommand({"sh", "-c", "printf 'first\\n%s\\n' \"$1\" >&2; exit 3", "sh", "a b; $HOME `id`"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exitStatus, 3);
  // The script wrote two lines, "first" and then its argument; only the last is kept, without its
  // newline. The second "sh" in the arguments fills $0, which makes the odd text $1.
  EXPECT_EQ(out->errorOutput, "a b; $HOME `id`");

  // A program that cannot be started gives an error, not an outcome with an exit status.
  auto missing = RunCommand({"corvel-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "start corvel-no-such-program: no such file or directory");
}

}  // namespace
}  // namespace corvel::sysint
