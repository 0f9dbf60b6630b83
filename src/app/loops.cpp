// The background loops (tray tooltip, clipboard watcher) and the when-done countdown.
#include <re2/re2.h>

#include <cstdio>

#include "app/app.h"
#include "base/strings.h"
#include "core/hls.h"
#include "core/naming.h"

namespace corvel::app {

// Scales by 1024 and keeps one decimal: 1536 gives "1.5 KB", and 5242880 gives "5.0 MB" after one
// turn of the loop. The largest int64_t stops at exp 5, the last letter of the table.
std::string humanBytes(int64_t n) {
  if (n <= 0) return "0 B";
  if (n < 1024) return std::to_string(n) + " B";
  int64_t div = 1024;
  int exp = 0;
  for (int64_t q = n / 1024; q >= 1024; q /= 1024) {
    div *= 1024;
    ++exp;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %cB", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
  return buf;
}

// ---- tray tooltip ----

std::string App::trayText(const std::vector<core::Job>& jobs) {
  int64_t waiting = 0, downloading = 0, speed = 0;
  for (const core::Job& j : jobs) {
    if (j.Status == core::StatusQueued || j.Status == core::StatusProbing) ++waiting;
    if (j.Status == core::StatusDownloading) {
      ++downloading;
      speed += j.Speed;
    }
  }
  const std::string name = kAppName;
  // Waiting jobs are mentioned only when nothing is downloading. Two jobs at 1048576 bytes per
  // second each show as "2 downloading · 2.0 MB/s".
  if (downloading > 0) return Sprintf("%s — %d downloading · %s/s", name, downloading, humanBytes(speed));
  if (waiting > 0) return Sprintf("%s — %d waiting", name, waiting);
  return name + " — idle";
}

void App::trayTick(std::string& lastText) {
  TrayHandle* t = trayHandle();
  // Leaves lastText alone when there is no tray, so the first tick that finds one still sets the
  // tooltip.
  if (!t || trayStopped.load()) return;
  std::string text = trayText(mgr->List());
  if (text == lastText) return;
  t->SetTooltip(text);
  lastText = std::move(text);
}

void App::trayTicker() {
  std::string last;
  while (life.Wait(opts.timing.tray)) trayTick(last);
}

// ---- clipboard ----

namespace {

const RE2& wholeLink() {
  static const RE2 re("^(https?|ftp)://\\S+$");
  return re;
}

// A copied link worth offering: a stream playlist, an FTP address, or a file of a known kind.
bool downloadable(const std::string& link) {
  // These two are accepted before the category test, which goes by the path alone.
  if (core::IsHLS(link, "") || link.starts_with("ftp://")) return true;
  std::string_view path(link);
  path = path.substr(0, path.find_first_of("?#"));
  return core::CategoryOf(path) != "other";
}

}  // namespace

void App::clipboardTick(uint64_t& lastSeq) {
  const Desktop& d = opts.desktop;
  if (!d.clipboardSequence || !d.clipboardText) return;
  if (!settings().ClipboardWatch) {
    // Keeps up with the counter while watching is off, so turning it on does not offer something
    // copied earlier.
    lastSeq = d.clipboardSequence();
    return;
  }
  uint64_t seq = d.clipboardSequence();
  if (seq == lastSeq) return;
  // Stored before the text is read: a failed read is not repeated until the clipboard changes, and
  // a change during the read moves the counter and is seen on the next tick.
  lastSeq = seq;
  auto text = d.clipboardText();
  if (!text.ok()) return;
  std::string link(TrimSpace(*text));
  if (link.size() > 4096 || !RE2::FullMatch(link, wholeLink()) || mgr->HasURL(link)) return;
  if (downloadable(link)) emit("clipboard:link", link);
}

void App::watchClipboard() {
  if (!opts.desktop.clipboardSequence) return;
  // Starts from the current counter, so text already on the clipboard at startup is not offered.
  uint64_t last = opts.desktop.clipboardSequence();
  while (life.Wait(opts.timing.clipboard)) clipboardTick(last);
}

// ---- when-done ----

std::string App::SetWhenDone(const std::string& action) {
  // Unknown actions become "none", and the caller gets back what was stored.
  std::string a = action == "sleep" || action == "hibernate" || action == "shutdown" ? action : "none";
  std::lock_guard lk(whenMu);
  whenDone = a;
  return a;
}

std::string App::GetWhenDone() const {
  std::lock_guard lk(whenMu);
  return whenDone;
}

// Marks the context cancelled under whenMu, the lock queueIdle takes before its final check. Once
// that check has passed, whenCancel is empty and this no longer stops the power action.
void App::CancelWhenDone() {
  std::lock_guard lk(whenMu);
  if (whenCancel) {
    whenCancel->Cancel();
    whenCancel.reset();
  }
  whenDone = "none";
}

bool App::countdownRunning() const {
  std::lock_guard lk(whenMu);
  return whenCancel.has_value();
}

// Blocks its caller for the whole countdown and the delay after it, without holding whenMu while
// waiting.
void App::queueIdle() {
  std::optional<Context> cancel;
  std::string action;
  {
    std::lock_guard lk(whenMu);
    // A set whenCancel means that a countdown is running, so a second call does not start another.
    if (whenDone == "none" || whenCancel) return;
    cancel = life.WithCancel();
    whenCancel = cancel;
    action = whenDone;
  }
  if (shellHandle()) {
    ShowWindow();
    Json payload = Json::object();
    payload["action"] = action;
    // The page is sent a fixed 30, while the wait below uses timing.countdown.
    payload["seconds"] = 30;
    emit("whendone:countdown", payload);
  }
  cancel->Wait(opts.timing.countdown);
  {
    std::lock_guard lk(whenMu);
    // Cancelled by CancelWhenDone (which reset the state), even just as the time ran out, or
    // by the program ending.
    if (cancel->Done()) {
      // After CancelWhenDone a newer countdown may have stored its own live context here; the Done
      // test keeps that one.
      if (whenCancel && whenCancel->Done()) whenCancel.reset();
      return;
    }
    whenCancel.reset();
    // The action fires once and has to be chosen again for the next time the queue runs empty.
    whenDone = "none";
  }
  cancel->Cancel();
  if (shellHandle()) emit("whendone:fired", action);
  mgr->PauseAll();
  // The program ending during this delay drops the power action.
  if (!life.Wait(opts.timing.powerDelay)) return;
  if (opts.desktop.powerAction) (void)opts.desktop.powerAction(action);
}

}  // namespace corvel::app
