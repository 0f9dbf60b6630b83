// The GIO file actions against a handler of our own: a desktop entry in a temporary data folder,
// made the default for every type, that copies the file it is given to a marker.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "app/desktop.h"
#include "base/files.h"
#include "queue/env.h"
#include "support/tempdir.h"

namespace corvel::app {
namespace {

using namespace std::chrono_literals;

// Waits for the file to exist and, when want is given, to hold it: the handler creates the file
// before it writes it.
bool WaitFile(const std::string& path, std::optional<std::string> want = std::nullopt) {
  for (int i = 0; i < 400; ++i) {
    auto got = ReadFile(path);
    if (got.ok() && (!want || *got == *want)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(DesktopFiles, PathsReachTheHandlerAsOneArgumentAndShowFallsBackToTheFolder) {
  TempDir home, files;
  const std::string marker = JoinPath(home.path(), "marker");
  testing::EnvGuard env;
  env.Set("XDG_DATA_HOME", JoinPath(home.path(), "data"));
  env.Set("XDG_CONFIG_HOME", JoinPath(home.path(), "config"));
  env.Set("DBUS_SESSION_BUS_ADDRESS", "disabled:");  // no file manager answers: the folder is opened
  home.Write("data/applications/corvel-test-copy.desktop",
             "[Desktop Entry]\nType=Application\nName=Copy\nExec=/usr/bin/cp -r %f " + marker +
                 "\nMimeType=text/plain;inode/directory;application/octet-stream;\n");
  home.Write("config/mimeapps.list",
             "[Default Applications]\ntext/plain=corvel-test-copy.desktop\n"
             "inode/directory=corvel-test-copy.desktop\napplication/octet-stream=corvel-test-copy.desktop\n");

  // A name a shell would act on.
  const std::string odd = files.Write("a b $(touch pwned) ';x.txt", "content");
  ASSERT_FALSE(OpenWithDefaultHandler(odd)) << "open";
  EXPECT_TRUE(WaitFile(marker, "content")) << "the marker holds " << ReadFile(marker).value_or("(nothing)");
  EXPECT_FALSE(ReadFile(JoinPath(files.path(), "pwned")).ok());
  EXPECT_FALSE(ReadFile("pwned").ok());

  ASSERT_EQ(std::remove(marker.c_str()), 0);
  ASSERT_FALSE(ShowInFileManager(odd)) << "show";
  ASSERT_TRUE(WaitFile(JoinPath(marker, BaseName(odd))));  // the folder was copied
}

TEST(DesktopFiles, NoHandlerIsAnError) {
  TempDir home, files;
  testing::EnvGuard env;
  env.Set("XDG_DATA_HOME", JoinPath(home.path(), "data"));
  env.Set("XDG_CONFIG_HOME", JoinPath(home.path(), "config"));
  env.Set("XDG_DATA_DIRS", JoinPath(home.path(), "none"));
  const std::string f = files.Write("x.unknownext", "x");
  Error e = OpenWithDefaultHandler(f);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("couldn't open " + f), std::string::npos) << e.message();
}

}  // namespace
}  // namespace corvel::app
