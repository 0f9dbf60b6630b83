// Proxy choice for the engine's requests.
#pragma once

#include <string>

#include "base/error.h"

namespace corvel::core {

// The proxy for one request to url: a proxy URL ("http://host:port", "socks5h://…"),
// or "" to connect directly.
Result<std::string> proxyFunc(const std::string& url);

}  // namespace corvel::core
