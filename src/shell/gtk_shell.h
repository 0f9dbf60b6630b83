// The desktop window on GTK 3 + WebKitGTK 4.1.
//
// Run() owns the thread that calls it (the "main thread": every GTK and WebKit call happens there)
// until Quit. The page is served from the executable's GResources under WindowOptions::assetRoot
// through the "corvel" URI scheme (corvel://app/index.html), which is registered secure and
// CORS-enabled. Page calls arrive through a script-message handler with reply; each bound
// handler runs on a worker thread (a slow binding never freezes the window) and its reply is
// handed back to the main thread. Events wait in a queue until the page calls "shell.ready" and are
// then delivered in the order they were emitted; a reload of the page holds them again until it
// is ready. The window only ever shows its own page: navigation elsewhere is refused, and calls
// from any other address are rejected.
//
// Every other thread reaches the main thread through one hand-over queue (see gtk_shell.cpp).
// When the main loop has ended, waits for the main thread (dialogs, clipboard) end with an error
// or "cancelled" instead of hanging.
//
// The window has no frame: the page draws its title bar, and thin zones along the window's edges
// and corners (over the page, hidden while maximised) resize it with the usual cursors, within
// the minimum size.
//
// One GtkShell runs one window once; a process may run several GtkShells one after the other.
#pragma once

#include <memory>
#include <string>

#include "shell/shell.h"

namespace corvel::shell {

class GtkShell : public Shell {
 public:
  GtkShell();
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  Error Run(WindowOptions options) override;

  // Call before Run. On: Hide and a hidden start hide the window only while a tray host is on
  // the session bus (the tray icon brings it back); without one they minimise it instead (the
  // dock or the window list does), and a window hidden when the host goes comes back minimised.
  // Off (the default): the window hides as asked.
  void SetHideNeedsTrayHost(bool on);

  void Emit(const std::string& name, const Json& payload) override;
  void Show() override;
  void Hide() override;
  void Minimise() override;
  void ToggleMaximise() override;
  void SetAlwaysOnTop(bool on) override;
  void Quit() override;

  Result<std::string> ChooseFolder(const DialogOptions& options) override;
  Result<std::string> ChooseOpenFile(const DialogOptions& options) override;
  Result<std::string> ChooseSaveFile(const DialogOptions& options) override;

  Error InitNotifications() override;
  Error Notify(const std::string& id, const std::string& title, const std::string& body) override;
  void ReleaseNotifications() override;

  Error OpenURL(const std::string& url) override;
  Error SetClipboardText(const std::string& text) override;

  // What the window looks like right now, for tests and tools. Called from a thread other than
  // the main one while the window runs.
  struct WindowFacts {
    std::string title;
    int width = 0, height = 0;  // of the window on the X server
    bool visible = false;       // mapped and viewable
    bool shown = false;         // not hidden (a minimised window is shown, though not viewable)
    bool minimised = false;
    bool decorated = true;
    bool maximised = false;
    std::string uri;            // the page's address
  };
  Result<WindowFacts> Facts();
  // Saves what the page shows as a PNG file. Same threading as Facts.
  Error SaveSnapshot(const std::string& pngPath);
  // The clipboard's text as this process sees it ("" when empty). Same threading as Facts.
  Result<std::string> ClipboardText();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace corvel::shell
