// Telling a missing network from other failures, so the queue waits instead of failing.
#pragma once

#include "base/error.h"

namespace corvel::core {

// True when err means the network or name resolution is not available. Never for no error or
// for an error that is, or wraps, a permanent one.
bool IsOffline(const Error& err);

}  // namespace corvel::core
