// The browser extension's identities, known at build time, and the command-line rule that
// turns the program into the native-messaging host when a browser starts it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::host {

// The Chrome-family extension's ID; the browser passes "chrome-extension://<ID>/" as origin.
inline constexpr std::string_view kChromeExtensionID = "dnhaklpbgmfecjoihbpdlmkganfcjeoi";
inline constexpr std::string_view kChromeOriginPrefix = "chrome-extension://";
// The Chromium build of extension/ in this repository: its ID is fixed by the public key kept
// there (extension/chromium-key.pub). Accepted beside the ID above, as the exact origin.
inline constexpr std::string_view kRepoChromeExtensionID = "flhocpiianjoedpkoadaiidcdmbddaah";
// The Firefox add-on IDs: the current one and the legacy one. Firefox passes the ID itself.
inline constexpr std::string_view kFirefoxAddonID = "download-manager@corvel.app";
inline constexpr std::string_view kFirefoxLegacyAddonID = "brisko@corvel.app";

// Host names under which the browsers find the host: current and legacy.
inline constexpr std::string_view kHostName = "com.zorururazu.brisko";
inline constexpr std::string_view kLegacyHostName = "com.quenwick.brisko";

// The caller's origin when the arguments (after the program name) select host mode:
// "--chrome-host" followed by an origin, an argument beginning with "chrome-extension://",
// or an argument equal to a Firefox add-on ID; the first match decides.
std::optional<std::string> HostModeOrigin(const std::vector<std::string>& args);

// True when the origin may use the host: it is exactly "chrome-extension://<ID>/" of our
// extension, or exactly one of the Firefox add-on IDs.
bool OriginAllowed(std::string_view origin);

}  // namespace corvel::host
