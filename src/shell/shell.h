// The desktop shell: runs the window that shows the page, carries the page's calls to one binding
// table and the program's events to the page. Two front ends implement it: the GTK window
// (GtkShell) and the loopback web front end (WebShell). Neither knows the application's types.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

// The page talks to either shell through one object that the shell provides before any page
// script runs (GtkShell as a document-start user script, WebShell as the first script of
// index.html):
//
//   window.__corvelTransport = {
//     call(name, args) -> Promise  // resolves with the JSON result; rejects with an Error whose
//                                  // message is the handler's error text
//     onEvent: null,               // set by the page's runtime: function (name, payload)
//   };
//
// Binding names never contain a dot. Operations of the shell itself use the same call with names
// beginning "shell.": "shell.ready" (the page can receive events: the shell delivers what it
// kept), "shell.minimise", "shell.toggleMaximise", "shell.setClipboard" [text], "shell.beginDrag"
// (a press on the title bar; the web front end ignores it). The web front end also sends the event
// "shell.pick" {id, kind ("folder", "openFile", "saveFile"), title, directory, filename, filters}
// when a dialog is asked for, and the page answers it with "shell.answerPick" [id, path] ("" when
// cancelled).
//
// The web front end speaks HTTP on 127.0.0.1: POST /call/<name> with the JSON array of arguments
// answers {"result": value} or {"error": "text"}; events arrive on the WebSocket /events as
// {"name": ..., "payload": ...} text frames; "shell.ready" travels on that socket as the text frame
// "ready" (sent again after every reconnect), and events wait until a ready page listens. The start
// address carries a one-time token in its query ("/?token=..."), exchanged for an HttpOnly
// SameSite=Strict cookie.

namespace corvel::shell {

// One bound method: takes the call's arguments (always a JSON array) and returns a JSON value,
// or an Error whose message text becomes the call's rejection. Runs on any thread, several at once.
using Handler = std::function<Result<Json>(const Json& args)>;
// The binding surface: method name → handler.
using Bindings = std::map<std::string, Handler>;

struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowOptions {
  std::string title;
  int width = 1320, height = 800;
  int minWidth = 940, minHeight = 580;
  Color background{13, 15, 20, 255};
  bool startHidden = false;
  // GResource path of the folder holding index.html and the rest of the page.
  std::string assetRoot;
  Bindings bindings;
  std::function<void()> onStartup;       // once the window exists, before the page loads
  std::function<bool()> onBeforeClose;   // a close other than Quit; true keeps the window open
  std::function<void()> onShutdown;      // as the shell ends
};

struct FileFilter {
  std::string name;                   // "Text files"
  std::vector<std::string> patterns;  // "*.txt"
};

struct DialogOptions {
  std::string title;
  std::string directory;  // where the dialog opens
  std::string filename;   // suggested name (save dialogs)
  std::vector<FileFilter> filters;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Shows the page and blocks until Quit; the error says why the window could not run.
  virtual Error Run(WindowOptions options) = 0;

  // Everything below may be called from any thread once Run has called onStartup.
  // Sends an event with one payload; events sent before the page is ready are kept until it is.
  virtual void Emit(const std::string& name, const Json& payload) = 0;
  virtual void Show() = 0;  // shows and un-minimises
  virtual void Hide() = 0;
  virtual void Minimise() = 0;
  virtual void ToggleMaximise() = 0;
  virtual void SetAlwaysOnTop(bool on) = 0;
  virtual void Quit() = 0;

  // Dialogs block the calling thread (never the main one) and answer "" when cancelled.
  virtual Result<std::string> ChooseFolder(const DialogOptions& options) = 0;
  virtual Result<std::string> ChooseOpenFile(const DialogOptions& options) = 0;
  virtual Result<std::string> ChooseSaveFile(const DialogOptions& options) = 0;

  // Desktop notifications: InitNotifications fails when no notification service can be used.
  virtual Error InitNotifications() = 0;
  virtual Error Notify(const std::string& id, const std::string& title, const std::string& body) = 0;
  virtual void ReleaseNotifications() = 0;

  virtual Error OpenURL(const std::string& url) = 0;  // in the default browser
  virtual Error SetClipboardText(const std::string& text) = 0;
};

}  // namespace corvel::shell
