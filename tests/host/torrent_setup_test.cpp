// The application object sets up the process's torrents (their state folder and settings) as it
// applies its settings, in every mode: a torrent job of the queue then runs instead of failing as
// "not set up". The session listens on loopback only, with DHT, local discovery, UPnP and NAT-PMP
// off, and the magnet link's tracker is a closed port on 127.0.0.1.
#include <gtest/gtest.h>

#include <thread>

#include "app/app.h"
#include "queue/manager.h"
#include "support/eventually.h"
#include "support/tempdir.h"
#include "torrent/torrent.h"

namespace corvel {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

TEST(TorrentSetup, TheApplicationSetsUpTorrentsSoAMagnetJobRuns) {
  torrent::ListenOnly("127.0.0.1:0");
  TempDir state, downloads;
  auto mgr = queue::Manager::New(state.path());
  ASSERT_TRUE(mgr) << mgr.error().message();
  app::Options options;
  options.defaultDir = downloads.path();
  auto application = app::App::NewApp(*mgr, state.path(), std::move(options));
  settings::Settings s = application->settings();
  s.Dht = false;
  ASSERT_FALSE(application->SaveSettings(s).err);

  Context run = Context::Background().WithCancel();
  std::thread scheduler([m = *mgr, run] { m->Run(run); });
  queue::AddOptions add;
  add.Dir = downloads.path();
  auto id = (*mgr)->AddWith("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&tr=http%3A%2F%2F127.0.0.1%3A9%2Fa",
                            {}, add);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(Eventually([&] {
    auto j = (*mgr)->Get(*id);
    return j && j->StatusText == "getting metadata";
  }, 60s)) << (*mgr)->Get(*id)->Status << ": " << (*mgr)->Get(*id)->Error;
  EXPECT_TRUE(torrent::SessionRunning());

  run.Cancel();
  scheduler.join();
  torrent::Shutdown();
  EXPECT_FALSE(torrent::SessionRunning());
  EXPECT_EQ((*mgr)->Get(*id)->Status, core::StatusPaused);
}

}  // namespace
}  // namespace corvel
