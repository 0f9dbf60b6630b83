// A StatusNotifierWatcher for tests, standing in for a desktop's panel: it owns
// org.kde.StatusNotifierWatcher on the session bus named by $DBUS_SESSION_BUS_ADDRESS (a test's
// private bus), on a connection and a thread of its own, records the items that register with it
// and, as the host would, calls the items' methods (a click on the icon). Gone when the object is.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace corvel::testing {

class StatusNotifierWatcher {
 public:
  // hostRegistered: the answer of IsStatusNotifierHostRegistered until HostRegistered is called.
  explicit StatusNotifierWatcher(bool hostRegistered = true);
  ~StatusNotifierWatcher();  // releases the name: the host has gone
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  // Empty when the name is owned, else why not.
  const std::string& Error() const;

  // A host registers: the property turns true and StatusNotifierHostRegistered is sent.
  void HostRegistered();

  // The items registered so far, as "<bus name><object path>".
  std::vector<std::string> Items() const;

  // Calls a method of the item last registered, as a host does on a click ("Activate" for the
  // left button, "SecondaryActivate" for the middle one, both with the pointer's position).
  // Empty when the item answered, else the error.
  std::string CallItem(const std::string& method);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace corvel::testing
