// The tray and the clipboard where no GTK main loop runs: the tray lives as its menu model, the
// clipboard says it is unavailable, and nothing touches a display.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "support/tempdir.h"
#include "sysint/clipboard.h"
#include "sysint/tray.h"

namespace corvel::sysint {
namespace {

using namespace std::chrono_literals;

// Records which callbacks ran and on which threads; each callback can be held until all of a
// number have started, which only works when each runs on a thread of its own.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::multiset<std::string> names;
  std::set<std::thread::id> threads;
  size_t holdUntil = 0;
  size_t finished = 0;

  Tray::Callback record(const std::string& name) {
    return [this, name] {
      std::unique_lock lock(mu);
      names.insert(name);
      threads.insert(std::this_thread::get_id());
      cv.notify_all();
      cv.wait_for(lock, 20s, [&] { return names.size() >= holdUntil; });
      finished++;
      cv.notify_all();
    };
  }
  // Callbacks run on their own threads: none may outlive this object.
  ~Calls() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return finished == names.size(); });
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return names.size() >= n; });
  }
  void wire(Tray& t) {
    t.OnShow = record("show");
    t.OnResumeAll = record("resumeAll");
    t.OnPauseAll = record("pauseAll");
    t.OnToggleLimit = record("toggleLimit");
    t.OnQuit = record("quit");
  }
};

TEST(TrayModel, MenuHasTheTitlesTooltipsAndCheckItemInOrder) {
  Tray tray;
  EXPECT_TRUE(tray.Menu().empty());
  EXPECT_EQ(tray.Tooltip(), "Corvel Download Manager");
  tray.Start({});  // no main loop runs: no error, the model is there

  struct Want {
    std::string title, tooltip;
    std::optional<TrayAction> action;
    bool checkable;
  } want[] = {
      {"Open Corvel Download Manager", "", TrayAction::show, false},
      {"", "", std::nullopt, false},
      {"Resume all", "", TrayAction::resumeAll, false},
      {"Pause all", "", TrayAction::pauseAll, false},
      {"Speed limit", "Toggle the speed limit set in Settings", TrayAction::toggleLimit, true},
      {"", "", std::nullopt, false},
      {"Quit Corvel Download Manager", "Stop all downloads and exit", TrayAction::quit, false},
  };
  auto menu = tray.Menu();
  ASSERT_EQ(menu.size(), std::size(want));
  for (size_t i = 0; i < menu.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[i].title, want[i].title);
    EXPECT_EQ(menu[i].tooltip, want[i].tooltip);
    EXPECT_EQ(menu[i].action, want[i].action);
    EXPECT_EQ(menu[i].checkable, want[i].checkable);
    EXPECT_FALSE(menu[i].checked);
  }
  tray.SetTooltip("2 active · 1.5 MB/s");
  EXPECT_EQ(tray.Tooltip(), "2 active · 1.5 MB/s");
}

TEST(TrayModel, EachClickRunsItsCallbackOnAThreadOfItsOwn) {
  Calls calls;
  calls.holdUntil = 6;  // no callback returns before all six have started
  Tray tray;
  calls.wire(tray);
  tray.Start({});
  for (auto a : {TrayAction::show, TrayAction::resumeAll, TrayAction::pauseAll, TrayAction::pauseAll,
                 TrayAction::toggleLimit, TrayAction::quit})
    tray.Click(a);  // returns at once although every callback is held
  ASSERT_TRUE(calls.waitFor(6));
  std::lock_guard lock(calls.mu);
  EXPECT_EQ(calls.names, (std::multiset<std::string>{"show", "resumeAll", "pauseAll", "pauseAll",
                                                      "toggleLimit", "quit"}));
  EXPECT_EQ(calls.threads.size(), 6u);
  EXPECT_FALSE(calls.threads.count(std::this_thread::get_id()));
}

TEST(TrayModel, ClicksDoNothingWithoutACallbackBeforeStartOrAfterStop) {
  Calls calls;
  Tray tray;
  calls.wire(tray);
  tray.OnPauseAll = nullptr;
  tray.Click(TrayAction::show);  // before Start: no menu yet
  tray.Start({});
  tray.OnShow = nullptr;           // callbacks are taken at Start
  tray.Click(TrayAction::pauseAll);  // absent
  tray.Click(TrayAction::show);
  ASSERT_TRUE(calls.waitFor(1));
  tray.Stop();
  tray.Click(TrayAction::quit);
  std::this_thread::sleep_for(100ms);  // a wrongly started callback would have run by now
  std::lock_guard lock(calls.mu);
  EXPECT_EQ(calls.names, std::multiset<std::string>{"show"});
}

TEST(TrayModel, LimitMarkFollowsSetLimitCheckedEvenBeforeTheMenuExists) {
  auto checked = [](const Tray& t) {
    for (auto& it : t.Menu())
      if (it.checkable) return it.checked;
    ADD_FAILURE() << "no check item";
    return false;
  };
  Calls calls;
  Tray tray;
  calls.wire(tray);
  tray.SetLimitChecked(true);  // the application sets it right after Start, maybe before the menu
  tray.Start({});
  EXPECT_TRUE(checked(tray));

  tray.Click(TrayAction::toggleLimit);  // a click asks; it does not move the mark itself
  ASSERT_TRUE(calls.waitFor(1));
  EXPECT_TRUE(checked(tray));
  tray.SetLimitChecked(false);
  EXPECT_FALSE(checked(tray));
}

TEST(TrayModel, StopTwiceAndStartAfterStopDoNothing) {
  Tray tray;
  tray.Start({});
  tray.Stop();
  tray.Stop();
  tray.SetTooltip("later");
  tray.SetLimitChecked(true);
  EXPECT_EQ(tray.Tooltip(), "Corvel Download Manager");

  Tray never;
  never.Stop();
  never.Start({});
  EXPECT_TRUE(never.Menu().empty());
}

TEST(ClipboardHeadless, WithoutADisplayTheClipboardIsUnavailableNotAHang) {
  auto text = ClipboardText();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "clipboard unavailable: no display is open");
  EXPECT_EQ(ClipboardSequence(), 0u);
}

TEST(ClipboardHeadless, TextEndsAtNulAndIsCutAtTheLimitInUtf16Units) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  } cases[] = {
      {"hello", 10, "hello"},
      {std::string("ab\0cd", 5), 10, "ab"},
      {"abcdef", 4, "abcd"},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},           // é is one unit
      {"\xE2\x9C\x93\xE2\x9C\x93", 1, "\xE2\x9C\x93"},  // ✓ is one unit
      {"a\xF0\x9D\x84\x9E", 2, "a"},                // 𝄞 is two units: it does not fit in one
      {"a\xF0\x9D\x84\x9E", 3, "a\xF0\x9D\x84\x9E"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClipClipboardText(c.text, c.limit), c.want) << c.text;
  EXPECT_EQ(ClipClipboardText(std::string(kMaxClipboardUnits + 5, 'x')).size(), kMaxClipboardUnits);
}

TEST(TrayIconArtwork, InstallsNineSizesOfBothVariantsAsAnIconTheme) {
  TempDir dir;
  auto icon = InstallTrayIcon(dir.path() + "/icons");
  ASSERT_TRUE(icon) << icon.error().message();
  EXPECT_EQ(icon->themePath, dir.path() + "/icons");
  EXPECT_EQ(icon->name, "corvel-tray-light");
  EXPECT_EQ(icon->darkName, "corvel-tray-dark");
  // Width and height from each PNG's header chunk, which must match its folder.
  auto pngSize = [](const std::string& png) {
    auto be32 = [&](size_t at) {
      uint32_t v = 0;
      for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<unsigned char>(png[at + i]);
      return v;
    };
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    return png.size() < 24 ? std::pair<uint32_t, uint32_t>{} : std::pair{be32(16), be32(20)};
  };
  for (const std::string& name : {icon->name, icon->darkName}) {
    SCOPED_TRACE(name);
    std::string largest;
    for (uint32_t size : {16, 20, 22, 24, 32, 48, 64, 128, 256}) {
      std::string n = std::to_string(size);
      auto png = ReadFile(icon->themePath + "/hicolor/" + n + "x" + n + "/apps/" + name + ".png");
      ASSERT_TRUE(png) << png.error().message();
      EXPECT_EQ(pngSize(*png), std::pair(size, size));
      largest = *png;
    }
    EXPECT_EQ(ReadFile(icon->themePath + "/" + name + ".png").value_or(""), largest);
  }
  // The two are drawn differently, not one picture under two names.
  EXPECT_NE(ReadFile(icon->themePath + "/corvel-tray-light.png").value_or(""),
            ReadFile(icon->themePath + "/corvel-tray-dark.png").value_or(""));
}

}  // namespace
}  // namespace corvel::sysint
