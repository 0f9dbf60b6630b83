// Whether a tray host is on the session bus: a StatusNotifierWatcher owns the name
// org.kde.StatusNotifierWatcher and says that a host (a panel that draws the icons) has
// registered with it. Without a host an indicator shows nowhere, so a window hidden "into the
// tray" could not be brought back.
#pragma once

#include <functional>
#include <memory>

namespace corvel::sysint {

// True when a tray host is on the session bus now. Asks the bus and waits for its answer (at
// most two seconds); false without a session bus.
bool TrayHostPresent();

// Follows the tray host as it comes and goes: the watcher's name, its
// IsStatusNotifierHostRegistered property and its StatusNotifierHostRegistered and
// StatusNotifierHostUnregistered signals.
//
// Lives on the thread that creates it, which must run the thread-default main context (in the
// program, the GTK main thread): onChange runs there, once the bus has first answered and then at
// every change, with the new state. Destroy it on the same thread; no call comes after that.
class TrayHostWatch {
 public:
  explicit TrayHostWatch(std::function<void(bool present)> onChange);
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  // The last state reported (false before the first report).
  bool Present() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace corvel::sysint
