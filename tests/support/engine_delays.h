// The engine's retry back-off and stall limit, shortened for one test: the values in force are
// saved on construction and put back on destruction, whatever the test set in between.
#pragma once

#include <optional>

#include "core/stall.h"
#include "core/worker.h"

namespace corvel {

class EngineDelays {
 public:
  // backoff: the wait before a second attempt; stall, when given: the stall limit.
  explicit EngineDelays(Clock::duration backoff, std::optional<Clock::duration> stall = std::nullopt)
      : backoff_(core::firstBackoff()), stall_(core::stallTimeout()) {
    core::setFirstBackoffForTest(backoff);
    if (stall) core::setStallTimeoutForTest(*stall);
  }
  ~EngineDelays() {
    core::setFirstBackoffForTest(backoff_);
    core::setStallTimeoutForTest(stall_);
  }
  EngineDelays(const EngineDelays&) = delete;
  EngineDelays& operator=(const EngineDelays&) = delete;

 private:
  Clock::duration backoff_, stall_;
};

}  // namespace corvel
