/*
 * Fills a Desktop with small functions that forward to the sysint modules and the GIO helpers, and
 * wraps the tray in a TrayHandle that the caller of startTray owns.
 */
#include "app/desktop_linux.h"

#include "sysint/autostart.h"
#include "sysint/clipboard.h"
#include "sysint/power.h"

namespace corvel::app {

namespace {

class SessionTray : public TrayHandle {
 public:
  void SetTooltip(const std::string& text) override { tray.SetTooltip(text); }
  void SetLimitChecked(bool on) override { tray.SetLimitChecked(on); }
  void Stop() override { tray.Stop(); }
  sysint::Tray tray;
};

}  // namespace

Desktop LinuxDesktop(std::optional<sysint::TrayIcon> trayIcon) {
  Desktop d;
  if (trayIcon) {
    // The closure keeps its own copy of the icon, so startTray can run after the trayIcon argument
    // is gone.
    d.startTray = [icon = *trayIcon](TrayCallbacks cb) -> std::unique_ptr<TrayHandle> {
      auto t = std::make_unique<SessionTray>();
      // The callbacks are in place before Start, so a menu click cannot arrive while its action is
      // still unset.
      t->tray.OnShow = std::move(cb.onShow);
      t->tray.OnPauseAll = std::move(cb.onPauseAll);
      t->tray.OnResumeAll = std::move(cb.onResumeAll);
      t->tray.OnQuit = std::move(cb.onQuit);
      t->tray.OnToggleLimit = std::move(cb.onToggleLimit);
      t->tray.Start(icon);
      return t;
    };
  }
  d.clipboardText = [] { return sysint::ClipboardText(); };
  d.clipboardSequence = [] { return sysint::ClipboardSequence(); };
  d.setStartWithWindows = [](bool on) { return sysint::SetStartWithWindows(on); };
  d.powerAction = [](const std::string& action) { return sysint::PowerAction(action); };
  d.openPath = OpenWithDefaultHandler;
  d.showItem = ShowInFileManager;
  return d;
}

}  // namespace corvel::app
