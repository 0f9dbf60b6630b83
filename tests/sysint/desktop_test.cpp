// The tray's GTK menu, its tray host and the clipboard on a private desktop (Xvfb, a session bus
// of its own, a GTK main loop; see display_fixture.h), with a StatusNotifierWatcher of the test's
// own standing in for the panel.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "display_fixture.h"
#include "status_notifier_watcher.h"
#include "support/eventually.h"
#include "support/tempdir.h"
#include "sysint/clipboard.h"
#include "sysint/tray.h"
#include "sysint/tray_internal.h"

namespace corvel::sysint {
namespace {

using namespace std::chrono_literals;
using corvel::testing::Child;
using corvel::testing::Desktop;
using corvel::testing::StatusNotifierWatcher;
using corvel::testsupport::Eventually;

class OnDesktop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Desktop::Start(), ""); }
};

// What the GTK side of a tray shows, read on the main thread.
struct Shown {
  std::vector<std::string> titles;  // "-" for a separator
  std::vector<std::string> tooltips;
  std::optional<bool> checked;  // the check item's mark
  std::string indicatorTitle, iconName, themePath;
  bool active = false;
  bool exists = false;
};

Shown shown(Tray& tray) {
  Shown s;
  Desktop::OnMain([&] {
    auto impl = TrayTestAccess::impl(tray);
    if (!impl->indicator || !impl->gtkMenu) return;
    s.exists = true;
    GList* items = gtk_container_get_children(GTK_CONTAINER(impl->gtkMenu));
    for (GList* l = items; l; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      bool separator = GTK_IS_SEPARATOR_MENU_ITEM(w);
      s.titles.push_back(separator ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(w)));
      gchar* tip = gtk_widget_get_tooltip_text(w);
      s.tooltips.push_back(tip ? tip : "");
      g_free(tip);
      if (GTK_IS_CHECK_MENU_ITEM(w)) s.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w));
    }
    g_list_free(items);
    s.indicatorTitle = app_indicator_get_title(impl->indicator);
    s.iconName = app_indicator_get_icon(impl->indicator);
    s.themePath = app_indicator_get_icon_theme_path(impl->indicator);
    s.active = app_indicator_get_status(impl->indicator) == APP_INDICATOR_STATUS_ACTIVE;
  });
  return s;
}

// Clicks the GTK menu's items in order, as the tray host would.
void clickAll(Tray& tray) {
  Desktop::OnMain([&] {
    GList* items = gtk_container_get_children(GTK_CONTAINER(TrayTestAccess::impl(tray)->gtkMenu));
    for (GList* l = items; l; l = l->next)
      if (!GTK_IS_SEPARATOR_MENU_ITEM(l->data)) gtk_menu_item_activate(GTK_MENU_ITEM(l->data));
    g_list_free(items);
  });
}

struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> names;
  Tray::Callback record(const std::string& name) {
    return [this, name] {
      std::lock_guard lock(mu);
      names.push_back(name);
      cv.notify_all();
    };
  }
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return names.size() >= n; });
    auto sorted = names;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
};

TEST_F(OnDesktop, TrayMenuIsBuiltFromTheModelAndItsClicksReachTheCallbacks) {
  TempDir icons;
  auto icon = InstallTrayIcon(icons.path());
  ASSERT_TRUE(icon);
  StatusNotifierWatcher host;
  ASSERT_EQ(host.Error(), "");
  Calls calls;
  Tray tray;
  tray.OnShow = calls.record("show");
  tray.OnResumeAll = calls.record("resumeAll");
  tray.OnPauseAll = calls.record("pauseAll");
  tray.OnToggleLimit = calls.record("toggleLimit");
  tray.OnQuit = calls.record("quit");
  tray.SetLimitChecked(true);  // before the menu exists
  tray.Start(*icon);

  ASSERT_TRUE(Eventually([&] { return shown(tray).exists; }, 30s));
  Shown s = shown(tray);
  EXPECT_EQ(s.titles, (std::vector<std::string>{"Open Corvel Download Manager", "-", "Resume all", "Pause all",
                                                "Speed limit", "-", "Quit Corvel Download Manager"}));
  EXPECT_EQ(s.tooltips, (std::vector<std::string>{"", "", "", "", "Toggle the speed limit set in Settings", "",
                                                  "Stop all downloads and exit"}));
  EXPECT_EQ(s.checked, true);
  EXPECT_EQ(s.indicatorTitle, "Corvel Download Manager");
  EXPECT_EQ(s.iconName, "corvel-tray-light");  // the test desktop's GTK theme is light
  EXPECT_EQ(s.themePath, icons.path());
  EXPECT_TRUE(s.active);

  clickAll(tray);
  EXPECT_EQ(calls.waitFor(5), (std::vector<std::string>{"pauseAll", "quit", "resumeAll", "show", "toggleLimit"}));
  // GTK flips a check item on activation; the mark must stay until the application sets it.
  EXPECT_EQ(shown(tray).checked, true);

  tray.SetLimitChecked(false);
  tray.SetTooltip("1 active · 2.0 MB/s");
  s = shown(tray);
  EXPECT_EQ(s.checked, false);
  EXPECT_EQ(s.indicatorTitle, "1 active · 2.0 MB/s");
  std::this_thread::sleep_for(100ms);  // a toggle wrongly fired by the mark change would show now
  EXPECT_EQ(calls.waitFor(5).size(), 5u);

  tray.Stop();
  tray.Stop();
  EXPECT_FALSE(shown(tray).exists);
}

// The icon follows the panel: none while no host is there, made when one appears after the start
// (also a watcher that only later says a host registered), dropped when it goes and made again
// when it comes back. On the host, a left click (Activate) and a middle click
// (SecondaryActivate) open the window.
TEST_F(OnDesktop, TrayIconAppearsWithItsHostAndALeftClickOpensTheWindow) {
  TempDir icons;
  auto icon = InstallTrayIcon(icons.path());
  ASSERT_TRUE(icon);
  Calls calls;
  Tray tray;
  tray.OnShow = calls.record("show");
  tray.Start(*icon);
  Desktop::OnMain([] {});  // the tray is watching
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(shown(tray).exists) << "an icon with no host to show it";
  EXPECT_FALSE(tray.Shown());

  {
    StatusNotifierWatcher watcher(/*hostRegistered=*/false);
    ASSERT_EQ(watcher.Error(), "");
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(tray.Shown()) << "a watcher without a host shows nothing";
    watcher.HostRegistered();
    ASSERT_TRUE(Eventually([&] { return tray.Shown() && shown(tray).exists; }, 30s));
    ASSERT_TRUE(Eventually([&] { return !watcher.Items().empty(); }, 30s)) << "the item never registered";
    EXPECT_EQ(watcher.CallItem("Activate"), "");
    EXPECT_EQ(calls.waitFor(1), (std::vector<std::string>{"show"}));
    EXPECT_EQ(watcher.CallItem("SecondaryActivate"), "");
    EXPECT_EQ(calls.waitFor(2), (std::vector<std::string>{"show", "show"}));
  }
  EXPECT_TRUE(Eventually([&] { return !tray.Shown() && !shown(tray).exists; }, 30s)) << "the icon outlived its host";

  StatusNotifierWatcher again;
  ASSERT_EQ(again.Error(), "");
  EXPECT_TRUE(Eventually([&] { return tray.Shown() && !again.Items().empty(); }, 30s));
  EXPECT_EQ(again.CallItem("Activate"), "");
  EXPECT_EQ(calls.waitFor(3).size(), 3u);
  tray.Stop();
  EXPECT_FALSE(tray.Shown());
}

// Waits until the clipboard's change counter has moved past before.
bool counterMovesPast(uint64_t before) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (ClipboardSequence() != before) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Starts counting and makes sure the main thread has connected the counter.
uint64_t startCounting() {
  uint64_t n = ClipboardSequence();
  Desktop::OnMain([] {});
  return n;
}

TEST_F(OnDesktop, ClipboardReadsWhatAnotherProgramCopiedAndCountsEachCopy) {
  TempDir dir;
  struct Case {
    std::string name, content, target, want;
  } cases[] = {
      {"plain", "https://example.test/file.zip", "", "https://example.test/file.zip"},
      {"unicode", "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9D\x84\x9E", "", "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9D\x84\x9E"},
      {"same text again", "https://example.test/file.zip", "", "https://example.test/file.zip"},
      {"embedded nul", std::string("first\0second", 12), "", "first"},
      {"image only", "\x89PNG\r\n\x1a\n not really", "image/png", ""},
  };
  // Each owner stays until the next has taken over, so the only change each time is the new owner.
  std::vector<std::unique_ptr<Child>> owners;
  uint64_t seen = startCounting();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir.Write(c.name, c.content);
    std::vector<std::string> argv{"xclip", "-quiet", "-selection", "clipboard", "-in"};
    if (!c.target.empty()) argv.insert(argv.end(), {"-target", c.target});
    argv.push_back(file);
    owners.push_back(std::make_unique<Child>(argv));
    ASSERT_TRUE(counterMovesPast(seen));
    seen = ClipboardSequence();
    auto text = ClipboardText();
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.want);
  }
}

TEST_F(OnDesktop, ClipboardWhoseOwnerDoesNotAnswerIsBusy) {
  TempDir dir;
  uint64_t before = startCounting();
  Child owner({"xclip", "-quiet", "-selection", "clipboard", "-in", dir.Write("text", "stuck")});
  ASSERT_TRUE(counterMovesPast(before));
  ASSERT_EQ(::kill(owner.pid(), SIGSTOP), 0);
  auto text = ClipboardText();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "clipboard busy");
}

}  // namespace
}  // namespace corvel::sysint
