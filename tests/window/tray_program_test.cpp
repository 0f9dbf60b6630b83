// The real program on a desktop whose tray host comes late (Xvfb, openbox, a session bus of its
// own and a StatusNotifierWatcher of the test's own): started with --minimized and no host, its
// window is minimised, never invisible; the host appearing afterwards gets the icon, and a left
// click on it brings the window up.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../sysint/status_notifier_watcher.h"
#include "support/eventually.h"
#include "support/loopback.h"
#include "support/xvfb.h"
#include "window_fixture.h"

extern char** environ;

namespace corvel {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// The ICCCM state the window manager gives the window: "Normal", "Iconic" or "" (withdrawn).
std::string WmState(const std::string& id) {
  auto out = window::Output({"xprop", "-id", id, "WM_STATE"});
  if (!out) return "";
  for (const char* state : {"Normal", "Iconic"})
    if (out->find(state) != std::string::npos) return state;
  return "";
}

TEST(TrayProgram, MinimisedWithoutAHostAndALateHostsIconShowsTheWindow) {
  ASSERT_NO_THROW(XvfbSession::Shared());
  std::unique_ptr<window::Openbox> wm;
  ASSERT_NO_THROW(wm = std::make_unique<window::Openbox>());
  TempDir home;
  const std::string h = home.path();
  std::filesystem::create_directories(h + "/run");
  std::filesystem::permissions(h + "/run", std::filesystem::perms::owner_all);
  std::vector<std::string> envs = {"HOME=" + h, "XDG_CONFIG_HOME=" + h + "/.config",
                                   "XDG_DATA_HOME=" + h + "/.local/share", "XDG_RUNTIME_DIR=" + h + "/run"};
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);  // the first of a name wins
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = CORVEL_PROGRAM;
  char* argv[] = {exe.data(), const_cast<char*>("--minimized"), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (h + "/log").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  auto stop = std::unique_ptr<pid_t, void (*)(pid_t*)>(&pid, [](pid_t* p) { StopChild(*p); });

  std::string id;
  EXPECT_TRUE(Eventually([&] {
    auto out = window::Output({"xdotool", "search", "--name", "^Corvel Download Manager$"});
    if (!out || out->empty()) return false;
    id = out->substr(0, out->find('\n'));
    return WmState(id) == "Iconic";
  }, 60s)) << "window state \"" << WmState(id) << "\"\n" << ReadWholeFile(h + "/log");

  testing::StatusNotifierWatcher host;
  ASSERT_EQ(host.Error(), "");
  ASSERT_TRUE(Eventually([&] { return !host.Items().empty(); }, 60s)) << ReadWholeFile(h + "/log");
  EXPECT_EQ(host.CallItem("Activate"), "");
  EXPECT_TRUE(Eventually([&] { return WmState(id) == "Normal"; }, 60s)) << WmState(id);
}

}  // namespace
}  // namespace corvel
