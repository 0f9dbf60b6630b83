// Proxy choice for the engine's requests: no proxy, the desktop's proxy settings (the
// default), or a manual address; the proxy environment variables when the desktop names none.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvel::core {

// ---- The process-wide setting, used by the shared HTTP client and the application ----

// Stores the proxy mode; in mode "manual" the address is checked first and an error leaves the
// setting unchanged. Any other mode ("none", "system", …) is stored as it is.
Error SetProxy(const std::string& mode, const std::string& address);

// The proxy for one request to url: a proxy URL ("http://host:port", "socks5h://user:pw@host:port",
// user and password percent-encoded), or "" to connect directly. Never fails.
Result<std::string> proxyFunc(const std::string& url);

// The desktop's proxy for url, "" when none applies. Re-reads the settings when the last read is
// more than 30 seconds old.
std::string windowsProxy(const std::string& url);

// Re-reads the desktop's proxy settings now.
void loadWindowsProxy();

// Whether host matches pattern, where each "*" stands for any run of characters.
bool matchWildcard(std::string_view pattern, std::string_view host);

// ---- The desktop's proxy settings ----

// GSettings schema org.gnome.system.proxy: mode "manual" turns the proxy on.
struct DesktopProxy {
  struct Server {
    std::string host;
    int port = 0;
  };
  std::string mode;  // "none", "manual" or "auto"
  Server http, https, socks;
  std::vector<std::string> ignoreHosts;
};

// Where the desktop's settings come from; nullopt when they cannot be read.
class DesktopProxySource {
 public:
  virtual ~DesktopProxySource() = default;
  virtual std::optional<DesktopProxy> Read() = 0;
};

// Reads the settings with the gsettings program.
std::shared_ptr<DesktopProxySource> GSettingsProxySource();
// Parses the output of "gsettings list-recursively org.gnome.system.proxy".
std::optional<DesktopProxy> parseGSettingsListing(std::string_view listing);

// The desktop's proxy as a server map (lower-cased scheme, or "" for every scheme, to an address
// as written) and a list of bypass patterns; no map when the proxy is off.
struct SystemProxy {
  std::optional<std::map<std::string, std::string>> servers;
  std::vector<std::string> bypass;  // lower-cased, trimmed; "*" wildcards; "<local>"
};
SystemProxy systemProxyFrom(const std::optional<DesktopProxy>& desktop);

// ---- The selector behind the functions above; tests make their own ----

class ProxySelector {
 public:
  using Now = std::function<Clock::time_point()>;
  // The value of an environment variable, "" when unset.
  using Getenv = std::function<std::string(const std::string&)>;

  explicit ProxySelector(std::shared_ptr<DesktopProxySource> source, Now now = Clock::now,
                         Getenv getenv = nullptr);

  Error SetProxy(const std::string& mode, const std::string& address);
  std::string proxyFunc(const std::string& url);
  std::string windowsProxy(const std::string& url);
  void loadWindowsProxy();
  // Replaces where the desktop's settings come from; the next request reads them afresh.
  void SetSource(std::shared_ptr<DesktopProxySource> source);

 private:
  struct Setting {
    std::string mode;
    std::string url;  // the manual proxy, canonical form
  };
  std::string systemOrEnv(const std::string& url);
  std::string envProxy(const std::string& url) const;

  Now now_;
  Getenv getenv_;

  mutable std::mutex setMu_;  // guards current_, which is replaced whole
  std::shared_ptr<const Setting> current_;

  mutable std::mutex cacheMu_;  // held across a refresh, so one request reads for all
  std::shared_ptr<DesktopProxySource> source_;
  SystemProxy cache_;
  std::optional<Clock::time_point> loadedAt_;  // none: never read
};

// The selector the functions at the top use; it reads the desktop through gsettings.
ProxySelector& processProxySelector();

}  // namespace corvel::core
