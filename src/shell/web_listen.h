// Where the web front end listens, as given on the command line ("HOST:PORT").
#pragma once

#include <string>

#include "base/error.h"

namespace corvel::shell {

struct ListenAddress {
  std::string host = "127.0.0.1";  // an address or a name; IPv6 without brackets
  int port = 0;                    // 0: an ephemeral port
};

// "HOST:PORT", "[IPV6]:PORT" or ":PORT" (every interface).
Result<ListenAddress> ParseListen(const std::string& text);

// The addresses only this machine's own user sessions reach and the start address's one-time
// token guards: 127.0.0.1, ::1 and localhost. Every other address (even the rest of 127.0.0.0/8,
// which port forwards and containers publish) needs a password.
bool TokenGuarded(const std::string& host);

// True when host names only loopback addresses: nothing of it travels over a network.
bool LoopbackOnly(const std::string& host);

}  // namespace corvel::shell
