// The tray icon and its menu: a StatusNotifier indicator (libayatana-appindicator3) with a GTK
// menu, built from a plain menu model. The model is the truth: the GTK menu is made from it,
// clicks on the GTK menu go through Click, and tests can click the model without any tray host.
//
// The indicator exists only while a tray host is on the session bus (TrayHostWatch): it is made
// when a host appears, also long after Start, and dropped when the host goes. A plain (left)
// click on the icon, which the host sends as the item's Activate call, and a middle click
// (SecondaryActivate) both open the window, as "Open Corvel Download Manager" does.
//
// Threads: every method may be called from any thread. GTK work is handed to the GTK main thread
// (RunOnMain); without a running main loop with a display the Tray lives as its model only.
// Callbacks run each on a new thread, so the main loop never waits for them and several may run
// at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sysint/tray_host.h"

namespace corvel::sysint {

enum class TrayAction { show, resumeAll, pauseAll, toggleLimit, quit };

// One entry of the tray's menu; a separator has no action and no title.
struct TrayItem {
  std::string title;
  std::string tooltip;
  std::optional<TrayAction> action;
  bool checkable = false;
  bool checked = false;
};

// The tray's icon: a folder laid out as an icon theme, and the icon's names in it: one drawn for
// light panels and one for dark panels (chosen by the desktop's GTK theme; empty: name).
struct TrayIcon {
  std::string themePath;
  std::string name;
  std::string darkName;
};

// Writes the built-in tray artwork (PNGs of nine sizes, 16 to 256 pixels, in the two variants)
// into dir as an icon theme (dir/hicolor/<n>x<n>/apps/<name>.png, plus dir/<name>.png) and
// returns the icon.
Result<TrayIcon> InstallTrayIcon(const std::string& dir);

class Tray {
 public:
  using Callback = std::function<void()>;

  // Set before Start (they are taken at Start); any may be left empty, and its item then does
  // nothing when clicked.
  Callback OnShow;
  Callback OnPauseAll;
  Callback OnResumeAll;
  Callback OnQuit;
  Callback OnToggleLimit;

  Tray();
  ~Tray();  // stops the tray
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Builds the menu and shows the icon (on the main thread); returns at once. Once only.
  void Start(const TrayIcon& icon);
  // The icon's tooltip (the indicator's title); initially "Corvel Download Manager".
  void SetTooltip(const std::string& text);
  // The check mark of "Speed limit". A state set before the menu exists is applied when it is
  // built, so the first mark follows the limit in force.
  void SetLimitChecked(bool on);
  // Removes the icon; later calls do nothing.
  void Stop();

  // True while the icon shows on a tray host.
  bool Shown() const;

  // The menu model: empty before Start.
  std::vector<TrayItem> Menu() const;
  std::string Tooltip() const;
  // A click on the item with this action: starts its callback on a new thread. Clicking
  // "Speed limit" does not move the mark; SetLimitChecked does, once the change is applied.
  // Nothing happens before Start or after Stop.
  void Click(TrayAction action);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  friend struct TrayTestAccess;
};

}  // namespace corvel::sysint
