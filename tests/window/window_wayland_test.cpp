// The window under Wayland (weston's headless backend, GDK_BACKEND=wayland): it opens at its size,
// the page drives the real application object, and the desktop's file dialog answers an export.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "shell/gtk_shell.h"
#include "support/eventually.h"
#include "window_fixture.h"

namespace corvel {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// The GTK loop takes over this thread inside Run, so a second thread waits for the page, measures
// and snapshots the window, answers the dialog and ends the loop with Quit. What it finds goes
// into the locals declared before it, which are checked after the join, when nothing else writes
// them.
TEST(WaylandWindow, OpensShowsThePageAndItsFileDialogWorks) {
  ASSERT_NO_THROW(window::Weston::Shared());
  window::PageApp page;
  queue::AddOptions add;
  add.Dir = page.state.path();
  // Paused jobs stay listed without being fetched, so the two links are there for the page to show
  // and for the export to write.
  add.Paused = true;
  for (const char* url : {"http://127.0.0.1:9/a.zip", "http://127.0.0.1:9/b.zip"})
    ASSERT_TRUE(page.mgr->AddWith(url, {}, add).ok());
  shell::GtkShell sh;
  shell::WindowOptions o = page.Options(sh);
  // Copied here because o is moved into Run, while the driver still needs the bindings.
  shell::Bindings bindings = o.bindings;
  const std::string artifacts = std::string(std::getenv("CORVEL_BINARY_DIR")) + "/artifacts";
  std::filesystem::create_directories(artifacts);
  const std::string png = artifacts + "/window-wayland.png";
  const std::string exported = page.state.path() + "/exported.txt";

  std::string display;
  // These start as errors, so a step the driver never reached fails its check below.
  Result<shell::GtkShell::WindowFacts> facts = Error::New("not asked");
  Error snapshot = Error::New("not taken");
  Result<Json> exportDone = Error::New("not run");
  std::thread driver([&] {
    if (Eventually([&] { return page.Ready(); })) {
      display = window::DisplayType();
      Eventually([&] { return (facts = sh.Facts()).ok() && facts->visible; }, 30s);
      // A moment for the listed jobs to paint.
      Eventually([&] { return !(snapshot = sh.SaveSnapshot(png)) && window::Brightness(png, 700, 600) >= 0; }, 30s);
      // The export call returns once its dialog is answered, so it runs on a thread of its own
      // while this one answers.
      auto call = std::async(std::launch::async, [&] { return bindings.at("ExportList")(Json::array({Json::array()})); });
      // The dialog may not be up on the first try: each round answers again, then gives the call
      // 200 ms.
      bool answered = Eventually([&] {
        window::AnswerFileDialog("Export links", exported);
        return call.wait_for(200ms) == std::future_status::ready;
      }, 30s);
      if (!answered) sh.Quit();  // closes the dialog, so the call returns
      exportDone = call.get();
    }
    // Outside the if, so that Run returns even when the page never got ready.
    sh.Quit();
  });
  Error err = sh.Run(std::move(o));
  driver.join();
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(page.Ready()) << "the page never listed the queue";
  EXPECT_EQ(display, "GdkWaylandDisplay");
  ASSERT_TRUE(facts.ok()) << facts.error().message();
  EXPECT_TRUE(facts->visible);
  EXPECT_EQ(facts->width, 1320);
  EXPECT_EQ(facts->height, 800);
  EXPECT_FALSE(snapshot) << snapshot.message();
  double dark = window::Brightness(png, 700, 600);
  EXPECT_GE(dark, 0) << png;
  EXPECT_LT(dark, 80) << png;  // the dark page, not an empty white surface
  ASSERT_TRUE(exportDone.ok()) << exportDone.error().message();
  EXPECT_EQ(*exportDone, exported);
  std::stringstream written;
  written << std::ifstream(exported, std::ios::binary).rdbuf();
  // Each link ends with CRLF, the last one too.
  EXPECT_EQ(written.str(), "http://127.0.0.1:9/a.zip\r\nhttp://127.0.0.1:9/b.zip\r\n");
}

}  // namespace
}  // namespace corvel
