// A private desktop for tests: an X server (Xvfb on a free display), a D-Bus session bus of its
// own, and a GTK main loop on a thread of its own, started once per test process at first use and
// stopped at exit. Nothing reaches the real desktop or session bus.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace corvel::testing {

class Desktop {
 public:
  // Starts the desktop on first use; empty text when it runs, else why it could not start.
  static std::string Start();
  // Runs fn on the GTK main thread and waits until it has run.
  static void OnMain(const std::function<void()>& fn);
};

// A program started by a test (argv[0] looked up on PATH), standard input from a file when given,
// output and error output on /dev/null; terminated and reaped when the object goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::string& stdinFile = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace corvel::testing
