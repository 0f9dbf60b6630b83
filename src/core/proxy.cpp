#include "core/proxy.h"

namespace corvel::core {

// Direct connections until proxy settings exist.
Result<std::string> proxyFunc(const std::string&) { return std::string(); }

}  // namespace corvel::core
