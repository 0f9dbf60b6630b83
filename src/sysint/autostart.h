// Starting with the desktop session: an XDG autostart entry, brisko.desktop in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart), that starts this executable hidden.
#pragma once

#include <string>

#include "base/error.h"

namespace corvel::sysint {

// On: writes the entry (atomically) for the running executable with the argument "--minimized".
// Off: removes the entry; an entry that does not exist counts as removed.
Error SetStartWithWindows(bool on);

// Rewrites the entry with the current executable's path when the entry exists, so a program that
// was moved keeps starting from its new place. Every failure is ignored.
void RefreshStartWithWindows();

// The entry's path; fails when neither $XDG_CONFIG_HOME nor $HOME is defined.
Result<std::string> AutostartEntryPath();

// The entry's text for an executable path: the path double-quoted in the Exec line, with the
// escapes the desktop entry format asks for.
std::string AutostartEntry(const std::string& executable);

}  // namespace corvel::sysint
