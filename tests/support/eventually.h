// Waiting in tests for something another thread or process does: poll until it holds.
#pragma once

#include <chrono>
#include <thread>

namespace corvel::testsupport {

// Polls cond every 20 ms until it holds (true) or the time is up (false).
template <class F>
bool Eventually(F cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace corvel::testsupport
