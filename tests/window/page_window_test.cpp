// The page in the GTK window under Xvfb, with the real application object and queue behind it: it
// loads, lists the queue's jobs through a call, and an event from the program changes what it shows.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.h"
#include "queue/manager.h"
#include "settings/settings.h"
#include "shell/gtk_shell.h"
#include "support/tempdir.h"
#include "support/eventually.h"
#include "support/xvfb.h"
#include "window_fixture.h"

namespace corvel {
namespace {

using namespace std::chrono_literals;

using corvel::testsupport::Eventually;
using window::AnswerFileDialog;
using window::Brightness;
using window::FiltersShowing;

TEST(PageWindow, LoadsListsJobsAndFollowsAnEvent) {
  ASSERT_NO_THROW(XvfbSession::Shared());
  TempDir state;
  auto mgr = queue::Manager::New(state.path());
  ASSERT_TRUE(mgr.ok()) << mgr.error().message();
  queue::AddOptions add;
  add.Dir = state.path();
  add.Paused = true;  // listed, never fetched
  auto jobID = (*mgr)->AddWith("http://127.0.0.1:9/ubuntu-24.04-desktop.iso", {}, add);
  ASSERT_TRUE(jobID.ok()) << jobID.error().message();

  app::Options opts;
  opts.checkUpdate = [](const Context&) -> Result<update::Status> { return Error::New("offline"); };
  auto application = app::App::NewApp(*mgr, state.path(), std::move(opts));

  shell::GtkShell sh;
  shell::WindowOptions o;
  o.title = "Corvel Download Manager";
  o.width = 1320;
  o.height = 800;
  o.minWidth = 940;
  o.minHeight = 580;
  o.assetRoot = "/corvel/app";
  o.bindings = application->Bindings();
  // The page's listing call, seen on its way back with the queue's job in it.
  std::atomic<bool> listed{false};
  auto listJobs = o.bindings.at("ListJobs");
  o.bindings["ListJobs"] = [&, listJobs](const Json& args) {
    auto r = listJobs(args);
    if (r.ok() && r->is_array() && !r->empty() && (*r)[0].value("id", "") == *jobID) listed = true;
    return r;
  };
  o.onStartup = [&] { application->startup(sh); };
  o.onShutdown = [&] { application->shutdown(); };

  const std::string artifacts = std::string(std::getenv("CORVEL_BINARY_DIR")) + "/artifacts";
  std::filesystem::create_directories(artifacts);
  const std::string dark = artifacts + "/window-page-dark.png", light = artifacts + "/window-page-light.png";
  double before = -1, after = -1;
  std::thread driver([&] {
    if (Eventually([&] { return listed.load(); })) {
      // A moment for the first full list to paint.
      std::this_thread::sleep_for(1s);
      if (!sh.SaveSnapshot(dark)) before = Brightness(dark, 700, 600);
      settings::Settings s;
      s.Theme = "light";
      sh.Emit("settings:changed", settings::ToJson(s));
      Eventually([&] {
        if (sh.SaveSnapshot(light)) return false;
        after = Brightness(light, 700, 600);
        return after > 180;
      }, 30s);
    }
    sh.Quit();
  });
  Error err = sh.Run(std::move(o));
  driver.join();
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(listed) << "the page never listed the queue's job";
  EXPECT_GE(before, 0) << "no snapshot of the dark page";
  EXPECT_LT(before, 80) << dark;
  EXPECT_GT(after, 180) << light;
}

// In the desktop window the link lists go through the desktop's own file dialogs (the web front
// end's typed-path picker is never asked for): an export is written where the dialog says, an
// import reads the chosen file, and a cancelled dialog answers nothing. The import's "All files"
// shows files without an extension too.
TEST(PageWindow, LinkListsUseTheNativeFileDialogs) {
  ASSERT_NO_THROW(XvfbSession::Shared());
  TempDir state;
  auto mgr = queue::Manager::New(state.path());
  ASSERT_TRUE(mgr.ok()) << mgr.error().message();
  queue::AddOptions add;
  add.Dir = state.path();
  add.Paused = true;
  for (const char* url : {"http://127.0.0.1:9/a.zip", "http://127.0.0.1:9/b.zip"}) {
    ASSERT_TRUE((*mgr)->AddWith(url, {}, add).ok());
  }
  app::Options opts;
  opts.checkUpdate = [](const Context&) -> Result<update::Status> { return Error::New("offline"); };
  auto application = app::App::NewApp(*mgr, state.path(), std::move(opts));

  shell::GtkShell sh;
  shell::WindowOptions o;
  o.title = "Corvel Download Manager";
  o.assetRoot = "/corvel/app";
  o.bindings = application->Bindings();
  shell::Bindings bindings = o.bindings;
  std::atomic<bool> ready{false};
  auto listJobs = o.bindings.at("ListJobs");
  o.bindings["ListJobs"] = [&, listJobs](const Json& args) {
    ready = true;
    return listJobs(args);
  };
  o.onStartup = [&] { application->startup(sh); };
  o.onShutdown = [&] { application->shutdown(); };

  const std::string exported = state.path() + "/exported.txt";
  const std::string imported = state.path() + "/import.txt";
  std::ofstream(imported) << "http://127.0.0.1:9/c.iso\r\n";
  // Calls one binding as the page would (it blocks while its dialog is up) and answers the dialog.
  std::vector<std::string> showingLinks, showingLinksTxt;
  auto callAnswering = [&](const std::string& method, const Json& args, const std::string& title,
                           const std::string& answer) -> Result<Json> {
    auto call = std::async(std::launch::async, [&] { return bindings.at(method)(args); });
    if (method == "ImportList") {
      Eventually([&] { return !(showingLinksTxt = FiltersShowing(title, "links.txt")).empty(); }, 30s);
      showingLinks = FiltersShowing(title, "links");
    }
    // The chooser reads its folder in the background and ignores a press of Open that comes
    // before the file is selected: answer until the call returns.
    bool answered = Eventually([&] {
      AnswerFileDialog(title, answer);
      return call.wait_for(200ms) == std::future_status::ready;
    }, 30s);
    if (!answered) sh.Quit();  // closes the dialog, so the call returns
    auto r = call.get();
    if (!answered) return Error::New("no dialog titled " + title + " took the answer");
    return r;
  };
  Result<Json> exportCancelled = Error::New("not run"), exportDone = Error::New("not run"),
               importDone = Error::New("not run");
  std::thread driver([&] {
    if (Eventually([&] { return ready.load(); })) {
      exportCancelled = callAnswering("ExportList", Json::array({Json::array()}), "Export links", "");
      exportDone = callAnswering("ExportList", Json::array({Json::array()}), "Export links", exported);
      importDone = callAnswering("ImportList", Json::array(), "Import links", imported);
    }
    sh.Quit();
  });
  Error err = sh.Run(std::move(o));
  driver.join();
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(exportCancelled.ok()) << exportCancelled.error().message();
  EXPECT_EQ(*exportCancelled, "");
  ASSERT_TRUE(exportDone.ok()) << exportDone.error().message();
  EXPECT_EQ(*exportDone, exported);
  std::stringstream written;
  written << std::ifstream(exported, std::ios::binary).rdbuf();
  EXPECT_EQ(written.str(), "http://127.0.0.1:9/a.zip\r\nhttp://127.0.0.1:9/b.zip\r\n");
  ASSERT_TRUE(importDone.ok()) << importDone.error().message();
  EXPECT_EQ(*importDone, "http://127.0.0.1:9/c.iso\r\n");
  EXPECT_EQ(showingLinksTxt, (std::vector<std::string>{"Text files (*.txt)", "All files"}));
  EXPECT_EQ(showingLinks, (std::vector<std::string>{"All files"}));
}

}  // namespace
}  // namespace corvel
