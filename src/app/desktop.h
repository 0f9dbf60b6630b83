// What the application object needs of the desktop beyond its window: the tray icon, the
// clipboard, starting with the desktop session, power actions and the file manager. Handed in at
// construction so tests use fakes and never touch the real desktop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace corvel::app {

// A started tray icon. Callable from any thread.
class TrayHandle {
 public:
  virtual ~TrayHandle() = default;
  virtual void SetTooltip(const std::string& text) = 0;
  virtual void SetLimitChecked(bool on) = 0;
  virtual void Stop() = 0;
};

// The tray menu's actions. Each runs on a thread of its own, never on the caller's.
struct TrayCallbacks {
  std::function<void()> onShow;
  std::function<void()> onPauseAll;
  std::function<void()> onResumeAll;
  std::function<void()> onQuit;
  std::function<void()> onToggleLimit;
};

// Every member may be left empty: that operation is then unavailable (no tray, nothing read from
// the clipboard, "not available" errors for the rest).
struct Desktop {
  // Creates and starts the tray icon; empty when the program has no icon to show.
  std::function<std::unique_ptr<TrayHandle>(TrayCallbacks)> startTray;
  // The clipboard's text, and a counter that moves whenever the clipboard changes.
  std::function<Result<std::string>()> clipboardText;
  std::function<uint64_t()> clipboardSequence;
  // Adds or removes the entry that starts the program with the desktop session.
  std::function<Error(bool on)> setStartWithWindows;
  // "shutdown", "sleep" or "hibernate".
  std::function<Error(const std::string& action)> powerAction;
  // Opens a file or folder with the desktop's default handler; does not wait for it.
  std::function<Error(const std::string& path)> openPath;
  // Shows the file selected in the file manager (or at least its folder).
  std::function<Error(const std::string& path)> showItem;
};

// The file manager through GIO: showItem asks org.freedesktop.FileManager1 over D-Bus to select
// the file and falls back to opening its folder; openPath launches the default handler. No shell
// is involved and paths are passed as file URIs.
Error OpenWithDefaultHandler(const std::string& path);
Error ShowInFileManager(const std::string& path);

}  // namespace corvel::app
