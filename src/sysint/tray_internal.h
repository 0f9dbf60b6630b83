// The tray's shared state, for tray.cpp and the tests that look at the GTK menu it builds.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <mutex>

#include "sysint/tray.h"

namespace corvel::sysint {

struct Tray::Impl {
  mutable std::mutex mu;  // guards everything up to the GTK part
  std::vector<TrayItem> menu;
  std::string tooltip;
  bool limitChecked = false;  // the last requested mark, kept until the item exists
  bool started = false;
  bool stopped = false;
  bool shown = false;  // the indicator exists: a tray host is there
  TrayIcon icon;
  Callback onShow, onPauseAll, onResumeAll, onQuit, onToggleLimit;

  // The GTK part: touched only on the main thread.
  std::unique_ptr<TrayHostWatch> hostWatch;
  AppIndicator* indicator = nullptr;
  GDBusConnection* bus = nullptr;  // where the indicator's Activate calls are caught
  guint activateFilter = 0;
  gulong themeHandlers[2] = {0, 0};
  GtkWidget* gtkMenu = nullptr;
  GtkCheckMenuItem* limit = nullptr;  // the "Speed limit" item
  gulong limitHandler = 0;
};

struct TrayTestAccess {
  static std::shared_ptr<Tray::Impl> impl(Tray& t) { return t.impl_; }
};

}  // namespace corvel::sysint
