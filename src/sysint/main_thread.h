// The one hand-over of work to the GTK main thread (the thread that runs GLib's default main
// context). GTK may only be called there; other threads queue their work with RunOnMain.
#pragma once

#include <functional>

namespace corvel::sysint {

// Runs fn on the main thread: at once when called there, else queued for the main loop (also
// when GTK is initialised and its loop has not started yet, as in a start-up hook). Answers
// false, and drops fn, when no loop runs and GTK has no display (a headless process, tests
// without a display): the caller then knows the work will never happen.
bool RunOnMain(std::function<void()> fn);

// True when a display is open, so GTK calls on the main thread can succeed.
bool GtkReady();

}  // namespace corvel::sysint
