// The kind of a failure, in one word the interface can group and explain jobs by.
#pragma once

#include <string>

#include "base/error.h"

namespace corvel::core {

// One of "not-found", "forbidden" (401, 403, 410, expired links, sign-in pages), "unreachable"
// (refused, reset, name not resolved, timed out, stalled), "changed" (the file changed on the
// server), "disk-full", "checksum", "server" (5xx and other faults of the server's answers), or
// "" when the kind is not known.
std::string ErrorKindOf(const Error& e);

}  // namespace corvel::core
