#include "host/identity.h"

namespace corvel::host {

std::optional<std::string> HostModeOrigin(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--chrome-host" && i + 1 < args.size()) return args[i + 1];
    if (a.starts_with(kChromeOriginPrefix) || a == kFirefoxAddonID || a == kFirefoxLegacyAddonID) return a;
  }
  return std::nullopt;
}

bool OriginAllowed(std::string_view origin) {
  // Whole-text comparisons only: an ID found inside other text (another extension's ID, a path,
  // a query) says nothing about who is calling.
  for (std::string_view id : {kChromeExtensionID, kRepoChromeExtensionID})
    if (origin == std::string(kChromeOriginPrefix) + std::string(id) + "/") return true;
  return origin == kFirefoxAddonID || origin == kFirefoxLegacyAddonID;
}

}  // namespace corvel::host
