#include "sysint/clipboard.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "sysint/main_thread.h"

namespace corvel::sysint {
namespace {

// How long an owner may take to hand its text over before the clipboard counts as busy. GTK's
// own limit is far longer; the watcher asks again at the next change.
constexpr auto kOwnerWait = std::chrono::seconds(2);

const char* const kUnavailable = "clipboard unavailable: no display is open";

// One read handed to the main thread; the answer may come after the asker gave up.
struct Read {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::string>> answer;

  void Finish(Result<std::string> r) {
    std::lock_guard lock(mu);
    answer = std::move(r);
    cv.notify_all();
  }
};

std::atomic<uint64_t> ownerChanges{0};
std::atomic<bool> counting{false};

void onOwnerChange(GtkClipboard*, GdkEvent*, gpointer) { ownerChanges.fetch_add(1); }

}  // namespace

std::string ClipClipboardText(std::string_view text, size_t maxUnits) {
  if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  size_t units = 0;
  for (size_t i = 0; i < text.size(); i++) {
    auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: part of the character before
    size_t need = b >= 0xF0 ? 2 : 1;   // four-byte sequences are surrogate pairs in UTF-16
    if (units + need > maxUnits) return std::string(text.substr(0, i));
    units += need;
  }
  return std::string(text);
}

Result<std::string> ClipboardText() {
  // On the main thread the answer can only arrive through the loop, so wait inside it.
  if (g_main_context_is_owner(g_main_context_default())) {
    if (!GtkReady()) return Error::New(kUnavailable);
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string out = text ? ClipClipboardText(text) : "";
    g_free(text);
    return out;
  }

  auto read = std::make_shared<Read>();
  bool queued = RunOnMain([read] {
    if (!GtkReady()) return read->Finish(Error::New(kUnavailable));
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
          std::unique_ptr<std::shared_ptr<Read>> r(static_cast<std::shared_ptr<Read>*>(data));
          (*r)->Finish(text ? ClipClipboardText(text) : "");
        },
        new std::shared_ptr<Read>(read));
  });
  if (!queued) return Error::New(kUnavailable);

  std::unique_lock lock(read->mu);
  if (!read->cv.wait_for(lock, kOwnerWait, [&] { return read->answer.has_value(); }))
    return Error::New("clipboard busy");
  return std::move(*read->answer);
}

uint64_t ClipboardSequence() {
  if (!counting.exchange(true)) {
    bool queued = RunOnMain([] {
      if (!GtkReady()) {
        counting = false;  // try again once a display is open
        return;
      }
      g_signal_connect(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "owner-change",
                       G_CALLBACK(onOwnerChange), nullptr);
      // The request for owner-change notices waits in the connection's output buffer until the
      // main loop next flushes it; a copy made before then would never be counted.
      gdk_display_sync(gdk_display_get_default());
    });
    if (!queued) counting = false;
  }
  return ownerChanges.load();
}

}  // namespace corvel::sysint
