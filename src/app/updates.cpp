// Desktop notifications for finished jobs and the update watcher that can block downloading.
#include "app/app.h"

namespace corvel::app {

// Reports failed and finished jobs; other states return without a notification. A failed job
// without a file name is shown by its URL.
void App::notify(const core::Job& job) {
  shell::Shell* s = shellHandle();
  if (!s || !notifyOK.load() || !settings().Notify) return;
  std::string title, body;
  if (job.Status == core::StatusError) {
    title = "Download failed";
    body = job.Filename.empty() ? job.URL : job.Filename;
    if (!job.Error.empty()) body += " — " + job.Error;
  } else if (job.Status == core::StatusDone) {
    title = "Download complete";
    body = job.Filename + " · " + humanBytes(job.Size);
  } else {
    return;
  }
  (void)s->Notify("brisko-" + job.ID, title, body);
}

// Returns whether the check itself succeeded, not whether an update exists; watchUpdates picks its
// next delay from that.
bool App::checkUpdate() {
  auto status = opts.checkUpdate ? opts.checkUpdate(life) : update::Check(life, kVersion);
  if (!status.ok()) return false;
  update::Status previous;
  bool blockedNow = false;
  {
    std::lock_guard lk(updMu);
    previous = upd;
    upd = *status;
    // blocked is only ever set here, so the pause and the event happen once.
    if (status->Blocking() && !blocked) {
      blocked = true;
      blockedNow = true;
    }
  }
  // Runs after updMu is released, so pausing, showing the window and emitting do not hold up other
  // users of the update state.
  if (blockedNow) {
    mgr->PauseAll();
    ShowWindow();
    emit("update:required", update::ToJson(*status));
  } else if (status->Outdated && status->Latest != previous.Latest) {
    emit("update:available", update::ToJson(*status));
  }
  return true;
}

void App::watchUpdates() {
  while (!life.Done()) {
    bool ok = checkUpdate();
    if (isBlocked()) return;
    if (!life.Wait(ok ? opts.timing.updateAfterSuccess : opts.timing.updateAfterFailure)) return;
  }
}

}  // namespace corvel::app
