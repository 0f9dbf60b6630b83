// Small helpers shared by the fixtures that run real servers on loopback.
#pragma once

#include <string>

namespace corvel {

// A 127.0.0.1 port that was free a moment ago (a server may still lose it: retry on failure).
int FreeLoopbackPort();
// True when something accepts connections on 127.0.0.1:port.
bool AcceptsOnLoopback(int port);
// The whole file, "" when it cannot be read (fixture logs).
std::string ReadWholeFile(const std::string& path);

}  // namespace corvel
