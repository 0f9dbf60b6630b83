// The frameless window on a desktop with a window manager (Xvfb and openbox): its edges and
// corners resize it within its minimum size when dragged, and it hides into the tray only while a
// tray host is there, minimising instead when there is none.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "../sysint/status_notifier_watcher.h"
#include "shell/gtk_shell.h"
#include "support/eventually.h"
#include "support/xvfb.h"
#include "window_fixture.h"

namespace corvel {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where the X server has the window titled title (xdotool), or nullopt.
std::optional<Geometry> WindowGeometry(std::string& id, const std::string& title) {
  if (id.empty()) {
    auto found = window::Output({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    if (!found || found->empty()) return std::nullopt;
    id = found->substr(0, found->find('\n'));
  }
  auto shell = window::Output({"xdotool", "getwindowgeometry", "--shell", id});
  if (!shell) return std::nullopt;
  Geometry g;
  std::istringstream lines(*shell);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    int v = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = v;
    if (key == "Y") g.y = v;
    if (key == "WIDTH") g.width = v;
    if (key == "HEIGHT") g.height = v;
  }
  return g;
}

bool Xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return window::Output(argv).has_value();
}

TEST(WindowFrame, EdgesAndCornersResizeTheWindowWithinItsMinimumSize) {
  ASSERT_NO_THROW(XvfbSession::Shared());
  std::unique_ptr<window::Openbox> wm;
  ASSERT_NO_THROW(wm = std::make_unique<window::Openbox>());
  window::PageApp page;
  shell::GtkShell sh;
  shell::WindowOptions o = page.Options(sh);

  // A press 2 pixels inside the window at (fx, fy) of its size, dragged by (dx, dy). One drag
  // after the other, each from the size the last one left.
  struct Drag {
    std::string name;
    double fx, fy;
    int dx, dy;
    int width, height;  // expected afterwards
  } drags[] = {
      {"bottom-right corner inwards, past the minimum size", 1, 1, -900, -700, 940, 580},
      {"right edge outwards", 1, 0.5, 150, 0, 1090, 580},
      {"bottom edge outwards", 0.5, 1, 0, 100, 1090, 680},
      {"left edge outwards", 0, 0.5, -100, 0, 1190, 680},
      {"top-left corner outwards", 0, 0, -40, -30, 1230, 710},
      {"top edge inwards, past the minimum size", 0.5, 0, 0, 400, 1230, 580},
  };
  std::vector<std::string> failures;
  std::string id;
  const std::string title = o.title;
  std::thread driver([&] {
    if (!Eventually([&] { return page.Ready() && WindowGeometry(id, title).has_value(); })) {
      failures.push_back("the window never showed its page");
      return sh.Quit();
    }
    for (const Drag& d : drags) {
      auto g = WindowGeometry(id, title);
      if (!g) break;
      auto at = [](int origin, int size, double f) {
        return origin + (f == 0 ? 2 : f == 1 ? size - 3 : size / 2);
      };
      const int px = at(g->x, g->width, d.fx), py = at(g->y, g->height, d.fy);
      const std::string tx = std::to_string(px + d.dx), ty = std::to_string(py + d.dy);
      Xdotool({"mousemove", std::to_string(px), std::to_string(py)});
      Xdotool({"mousedown", "1"});
      // The window manager takes the drag over once the window has asked it to: move until the
      // size follows, then to the end point.
      int jitter = 0;
      bool moved = Eventually([&] {
        Xdotool({"mousemove", std::to_string(px + d.dx + (jitter ^= 1)), ty});
        auto f = sh.Facts();
        return f.ok() && (f->width != g->width || f->height != g->height);
      }, 30s);
      Xdotool({"mousemove", tx, ty});
      bool settled = Eventually([&] {
        auto f = sh.Facts();
        return f.ok() && f->width == d.width && f->height == d.height;
      }, 30s);
      Xdotool({"mouseup", "1"});
      auto f = sh.Facts();
      if (!moved || !settled)
        failures.push_back(d.name + ": " + (f.ok() ? std::to_string(f->width) + "x" + std::to_string(f->height) : "?") +
                           ", expected " + std::to_string(d.width) + "x" + std::to_string(d.height));
    }
    sh.Quit();
  });
  Error err = sh.Run(std::move(o));
  driver.join();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(failures, std::vector<std::string>{});
}

// Close-to-tray with no tray host: a hidden start and Hide minimise the window (the dock brings it
// back); once a host is there, Hide hides it; when the host goes, the hidden window comes back
// minimised.
TEST(WindowFrame, HidesIntoTheTrayOnlyWhileATrayHostIsThere) {
  ASSERT_NO_THROW(XvfbSession::Shared());
  std::unique_ptr<window::Openbox> wm;
  ASSERT_NO_THROW(wm = std::make_unique<window::Openbox>());
  window::PageApp page;
  shell::GtkShell sh;
  sh.SetHideNeedsTrayHost(true);
  shell::WindowOptions o = page.Options(sh);
  o.startHidden = true;

  enum class Seen { hidden, minimised, open };
  auto seen = [&]() -> std::optional<Seen> {
    auto f = sh.Facts();
    if (!f.ok()) return std::nullopt;
    if (!f->shown) return Seen::hidden;
    return f->minimised ? Seen::minimised : f->visible ? std::optional(Seen::open) : std::nullopt;
  };
  auto becomes = [&](Seen want) { return Eventually([&] { return seen() == want; }, 30s); };
  bool startedMinimised = false, shownAgain = false, hideMinimised = false, hideHid = false, cameBack = false;
  std::thread driver([&] {
    if (Eventually([&] { return page.Ready(); })) {
      startedMinimised = becomes(Seen::minimised);
      sh.Show();
      shownAgain = becomes(Seen::open);
      sh.Hide();
      hideMinimised = becomes(Seen::minimised);
      {
        testing::StatusNotifierWatcher host;
        sh.Show();
        // The window learns of the host from the bus: hide until it does.
        hideHid = Eventually([&] {
          if (seen() == Seen::open) sh.Hide();
          return seen() == Seen::hidden;
        }, 30s);
      }
      cameBack = becomes(Seen::minimised);
    }
    sh.Quit();
  });
  Error err = sh.Run(std::move(o));
  driver.join();
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(startedMinimised) << "--minimized without a tray host must not hide the window";
  EXPECT_TRUE(shownAgain);
  EXPECT_TRUE(hideMinimised) << "Hide without a tray host must minimise";
  EXPECT_TRUE(hideHid) << "Hide with a tray host must hide";
  EXPECT_TRUE(cameBack) << "a hidden window must come back minimised when its tray host goes";
}

}  // namespace
}  // namespace corvel
