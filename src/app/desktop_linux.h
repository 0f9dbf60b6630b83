// The desktop of a Linux session for the application object: the tray icon, the GTK clipboard,
// the XDG autostart entry, power actions through systemctl and the file manager through GIO.
#pragma once

#include <optional>

#include "app/desktop.h"
#include "sysint/tray.h"

namespace corvel::app {

// Without an icon the program has no tray.
Desktop LinuxDesktop(std::optional<sysint::TrayIcon> trayIcon);

}  // namespace corvel::app
