// What the window tests share: the real page and application object in a GtkShell, answering the
// window's file dialogs as a person would, reading snapshots, running programs, and the desktops
// the window runs on besides bare Xvfb (tests/support/xvfb.h): a window manager on that display
// (openbox) and a headless Wayland compositor (weston).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "queue/manager.h"
#include "shell/gtk_shell.h"
#include "support/tempdir.h"

namespace corvel::window {

// A queue in a state folder of its own, the application object over it (no update check) and the
// window's options for the real page with its bindings and hooks. `ready` turns true once the
// page has listed the queue through its bindings.
struct PageApp {
  PageApp();
  shell::WindowOptions Options(shell::GtkShell& sh);
  bool Ready() const;

  TempDir state;
  std::shared_ptr<queue::Manager> mgr;
  std::shared_ptr<app::App> application;
  std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
};

// Answers the file dialog open in this process: on the GTK main thread, finds the chooser dialog
// titled `title`, types `path` into it (empty: presses Cancel) and presses Open or Save. False
// while no such dialog is shown.
bool AnswerFileDialog(const std::string& title, const std::string& path);

// The names of the filters of the open dialog titled `title` that let a file called `name` be
// seen ("" when no such dialog is open).
std::vector<std::string> FiltersShowing(const std::string& title, const std::string& name);

// The type of the display GTK opened ("GdkWaylandDisplay", "GdkX11Display"), asked on the main
// thread while a window runs.
std::string DisplayType();

// Mean brightness (0–255) of a square of a PNG, or -1 when it cannot be read.
double Brightness(const std::string& png, int x, int y, int side = 20);

// Runs argv (looked up on PATH) to its end; its standard output, or nullopt when it failed.
std::optional<std::string> Output(const std::vector<std::string>& argv);

// openbox managing the display named by $DISPLAY, from its start until the object goes.
class Openbox {
 public:
  Openbox();  // throws when openbox is missing or does not take the display
  ~Openbox();
  Openbox(const Openbox&) = delete;
  Openbox& operator=(const Openbox&) = delete;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

// weston with its headless backend, for this process's whole life: Shared() starts it once and
// points WAYLAND_DISPLAY at it, with GDK_BACKEND=wayland, no DISPLAY and no session bus.
class Weston {
 public:
  Weston();  // throws when weston is missing or does not start
  ~Weston();
  Weston(const Weston&) = delete;
  Weston& operator=(const Weston&) = delete;
  const std::string& Socket() const { return socket_; }
  static Weston& Shared();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string socket_;
};

}  // namespace corvel::window
