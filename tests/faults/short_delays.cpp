// Linked into the fault-matrix build of corvel-get only: the engine's stall limit, retry
// back-off and checkpoint period are shortened before main runs, so that a row that stalls five
// times takes seconds, not minutes. Everything else is the program as shipped.
#include "core/download.h"
#include "core/stall.h"
#include "core/worker.h"

namespace {

const bool shortened = [] {
  using namespace std::chrono_literals;
  corvel::core::setStallTimeoutForTest(2s);
  corvel::core::setFirstBackoffForTest(20ms);
  corvel::core::setCheckpointPeriodForTest(250ms);
  return true;
}();

}  // namespace
