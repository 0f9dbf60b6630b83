// Small helpers shared by the fixtures that run real servers on loopback.
#pragma once

#include <sys/types.h>

#include <string>

namespace corvel {

// A 127.0.0.1 port that was free a moment ago (a server may still lose it: retry on failure).
int FreeLoopbackPort();
// True when something accepts connections on 127.0.0.1:port.
bool AcceptsOnLoopback(int port);
// The whole file, "" when it cannot be read (fixture logs).
std::string ReadWholeFile(const std::string& path);
// Ends a fixture's child: SIGTERM, up to 5 s for it to exit, then SIGKILL; always reaped.
// Sets pid to -1; does nothing when it is not positive.
void StopChild(pid_t& pid);

}  // namespace corvel
