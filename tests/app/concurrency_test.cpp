// Bound calls, socket requests, the queue's callbacks, tray clicks and the loops all at once,
// with the scheduler running real runners: meant for the thread sanitizer.
#include "app/fixture.h"

namespace corvel::app::testing {
namespace {

// Runs four worker threads against one App for a second and a half while a fifth thread runs the
// queue manager. The workers call bindings by name and also enter the object directly through
// fromBrowser, queueIdle, checkUpdate and a tray callback, with the timings shortened so that
// background work overlaps them. Results of the calls are dropped, since the only assertion is
// that jobs exist at the end.
TEST_F(AppTest, EverythingAtOnce) {
  options.timing.clipboard = 1ms;
  options.timing.tray = 1ms;
  options.timing.countdown = 1ms;
  options.timing.powerDelay = 1ms;
  queueTiming.wake = 5ms;
  queueTiming.publish = 5ms;
  Make();
  Start();
  Context run = Context::Background().WithCancel();
  std::thread scheduler([&] { mgr->Run(run); });

  auto bindings = app->Bindings();
  // All workers share this map and only look names up in it, so the lookup takes no lock.
  auto call = [&](const char* name, Json args = Json::array()) { (void)bindings.at(name)(args); };
  TrayCallbacks tray;
  {
    // startTray stores the callbacks under this mutex, so they are copied out under it once and
    // then used without it.
    std::lock_guard lk(trayState->mu);
    tray = trayState->callbacks;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      // Seven links repeat, and duplicates are allowed only on even rounds, so both ways of
      // handling a repeated link are exercised.
      call("AddURLs", Json::array({Json::array({"https://127.0.0.1:1/f" + std::to_string(i % 7) + ".zip"}),
                                  Json::object({{"allowDuplicates", i % 2 == 0}})}));
      call("ListJobs");
      call("PauseAll");
      call("ResumeAll");
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      call("SetSpeedLimit", Json::array({i % 3 * 100}));
      call("GetSettings");
      tray.onToggleLimit();
      settings::Settings s = app->settings();
      s.AskOnCapture = i % 2 == 0;
      (void)app->SaveSettings(s);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      ipc::Job r;
      r.url = "https://127.0.0.1:1/c" + std::to_string(i % 5);
      r.filename = "dir/c.bin";
      (void)app->fromBrowser(r);
      if (auto e = shell.Last("capture:confirm")) {
        if (i % 2) call("DiscardPending", Json::array({e->payload["id"]}));
        else call("AddURLs", Json::array({Json::array({e->payload["url"]}), Json::object({{"pendingId", e->payload["id"]}})}));
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      call("SetWhenDone", Json::array({i % 2 ? "sleep" : "none"}));
      app->queueIdle();
      call("CancelWhenDone");
      log->Copy("https://127.0.0.1:1/clip" + std::to_string(i) + ".zip");
      (void)app->checkUpdate();
      call("HideWindow");
      call("GetUpdateStatus");
    }
  });
  std::this_thread::sleep_for(1500ms);
  stop = true;
  // Workers are joined before the run is cancelled, so they always act on a live scheduler and
  // never outlive the locals they capture by reference.
  for (auto& t : threads) t.join();
  run.Cancel();
  scheduler.join();
  EXPECT_FALSE(mgr->List().empty());
}

}  // namespace
}  // namespace corvel::app::testing
