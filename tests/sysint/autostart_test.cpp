/*
 * Checks how the program's desktop autostart entry is switched on, switched off and refreshed,
 * using real files in temporary folders. The fixture points XDG_CONFIG_HOME at such a folder, so
 * the code under test finds its path through the environment and the tests read the result back
 * from disk. SetStartWithWindows returns an Error that is true on failure, so an expected false
 * means success. The last two tests cover the quoting of the program path and the fallback to
 * HOME.
 */
#include "sysint/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "platform/platform.h"
#include "support/tempdir.h"

namespace corvel::sysint {
namespace {

// The caller passes execLine already quoted and escaped. Tests compare the whole text, so any
// change to a key, the order or a line end fails them.
std::string entryFor(const std::string& execLine) {
  return "[Desktop Entry]\nType=Application\nName=Corvel Download Manager\nExec=" + execLine +
         " --minimized\nTerminal=false\n";
}

// lstat does not follow links, so a dangling symbolic link at the path still counts as present.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Every test works in a configuration folder of its own.
class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    entry = config.path() + "/autostart/brisko.desktop";
  }
  TempDir config;
  std::string entry;
};

TEST_F(Autostart, OnWritesTheEntryForThisProgramAndOffRemovesIt) {
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe);
  // Later checks look at entry, so it must be the very path the code under test uses.
  ASSERT_EQ(AutostartEntryPath().value_or(""), entry);

  ASSERT_FALSE(SetStartWithWindows(true));  // creates the autostart folder too
  EXPECT_EQ(ReadFile(entry).value_or(""), entryFor("\"" + *exe + "\""));
  EXPECT_FALSE(exists(entry + ".tmp"));

  ASSERT_FALSE(SetStartWithWindows(false));
  EXPECT_FALSE(exists(entry));
}

TEST_F(Autostart, TurningOffWhatWasNeverOnSucceeds) {
  EXPECT_FALSE(SetStartWithWindows(false));  // no autostart folder at all
  ASSERT_EQ(::mkdir((config.path() + "/autostart").c_str(), 0755), 0);
  EXPECT_FALSE(SetStartWithWindows(false));  // folder, no entry
  EXPECT_FALSE(exists(entry));
}

TEST_F(Autostart, TurningOffReportsFailuresOtherThanAMissingEntry) {
  ASSERT_EQ(::mkdir((config.path() + "/autostart").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(entry.c_str(), 0755), 0);  // something that cannot be removed as a file
  Error err = SetStartWithWindows(false);
  ASSERT_TRUE(err);
  // The message has to name the path, so that the user can tell which file could not be removed.
  EXPECT_NE(err.message().find(entry), std::string::npos) << err.message();
}

TEST_F(Autostart, RefreshRewritesOnlyAnEntryThatExists) {
  // With no entry present, a refresh must not create one or even its folder, since that would turn
  // autostart on for someone who never asked for it.
  RefreshStartWithWindows();
  EXPECT_FALSE(exists(entry));
  EXPECT_FALSE(exists(config.path() + "/autostart"));

  // An entry left by the program at its old place now names the current one.
  config.Write("autostart/brisko.desktop", entryFor("\"/old/place/corvel\""));
  RefreshStartWithWindows();
  EXPECT_EQ(ReadFile(entry).value_or(""), entryFor("\"" + platform::ExecutablePath().value_or("?") + "\""));
}

TEST(AutostartEntry, QuotesThePathSoAnyFolderNameStartsTheProgram) {
  struct Case {
    std::string path, exec;
  } cases[] = {
      {"/opt/corvel/corvel", R"("/opt/corvel/corvel")"},
      {"/home/ann/My Programs/corvel", R"("/home/ann/My Programs/corvel")"},
      // Exec escapes " ` $ \ inside quotes; the string escape then doubles every backslash.
      {R"(/tmp/a"b)", R"("/tmp/a\\"b")"},
      {"/tmp/$HOME/`id`", R"("/tmp/\\$HOME/\\`id\\`")"},
      {R"(/tmp/back\slash)", R"("/tmp/back\\\\slash")"},
      {"/tmp/100%/corvel", R"("/tmp/100%%/corvel")"},
      {"/tmp/new\nline", R"("/tmp/new\nline")"},
  };
  // For /tmp/a"b" the quoting step turns each " into \" and the string escape makes that \\". A
  // single backslash becomes two, then four. A newline gets only the string escape, and % is
  // doubled because Exec uses it for field codes.
  for (const auto& c : cases) EXPECT_EQ(AutostartEntry(c.path), entryFor(c.exec)) << c.path;
}

TEST(AutostartEntry, LivesUnderHomeWithoutXdgConfigHome) {
  TempDir home;
  const char* old = std::getenv("HOME");
  // Copied before the environment changes, because setenv and unsetenv may invalidate the pointer
  // from getenv.
  std::string oldHome = old ? old : "";
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(AutostartEntryPath().value_or(""), home.path() + "/.config/autostart/brisko.desktop");
  ::unsetenv("HOME");
  // With neither variable set there is no path to offer, and switching on must report an error.
  EXPECT_FALSE(AutostartEntryPath());
  EXPECT_TRUE(SetStartWithWindows(true));
  ::setenv("HOME", oldHome.c_str(), 1);
}

}  // namespace
}  // namespace corvel::sysint
