// A private X display (Xvfb) and D-Bus session bus for tests that open windows.
//
//   XvfbSession::Shared();   // in SetUp: starts both once per test process and points
//                            // DISPLAY and DBUS_SESSION_BUS_ADDRESS at them
//
// Xvfb picks a free display itself (-displayfd). The bus is a dbus-daemon with a configuration of
// its own that activates no services, so nothing the desktop would start (accessibility bus,
// notification daemon, portals) appears behind a test's back; a test that needs a service puts
// it on the bus itself. The constructor throws (failing the test, never skipping it) when Xvfb or
// dbus-daemon is missing or does not start; the destructor stops both and reaps them.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/tempdir.h"

namespace corvel {

class XvfbSession {
 public:
  XvfbSession();
  ~XvfbSession();
  XvfbSession(const XvfbSession&) = delete;
  XvfbSession& operator=(const XvfbSession&) = delete;

  const std::string& Display() const { return display_; }       // ":N"
  const std::string& BusAddress() const { return busAddress_; }  // "unix:path=..."

  // The session of this process, started at its first use and stopped at exit. It sets DISPLAY,
  // DBUS_SESSION_BUS_ADDRESS and NO_AT_BRIDGE=1 (GTK reads them once, at its first window, so a
  // process keeps one display for its whole life).
  static XvfbSession& Shared();

 private:
  TempDir dir_;
  pid_t xvfb_ = -1, bus_ = -1;
  std::string display_, busAddress_;
};

}  // namespace corvel
