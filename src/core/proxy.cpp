/*
 * Decides for each request which proxy URL to use, an empty string meaning a direct connection.
 * proxyFunc takes a snapshot of the stored mode: a manual address is returned as SetProxy prepared
 * it, mode "system" or no mode yet asks the desktop's settings and then the environment, and other
 * modes go direct. Each proxy address is taken apart by parseAddress and rebuilt by proxyURL, so
 * what callers get has one form. setMu_ guards the mode and cacheMu_ the desktop settings with
 * their source; neither is taken while the other is held.
 */
#include "core/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/strings.h"

namespace corvel::core {
namespace {

// Age beyond which windowsProxy reads the desktop again; until then a changed desktop setting can
// go unnoticed unless loadWindowsProxy is called.
constexpr auto kSystemProxyMaxAge = std::chrono::seconds(30);

// A proxy or request address split into the parts the proxy choice needs.
struct Address {
  std::string scheme;  // lower case
  std::string user, password;
  bool hasUser = false, hasPassword = false;
  std::string host;  // as written; IPv6 in brackets
  std::string port;  // "" when not given

  // Host without brackets, lower case: the form bypass rules compare.
  std::string bareHost() const {
    std::string h = ToLower(host);
    // inet_pton rejects brackets, so "[::1]" has to become "::1" before ipBytes can recognise it.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return h;
  }
};

// Returns false on a "%" without two hex digits after it, and out may then hold a partial result.
// "%41" gives 4 * 16 + 1 = 65, which is "A".
bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (i + 2 >= in.size()) return false;
    int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Leaves letters, digits and "-._~" alone, so a "@", ":" or "/" in a password cannot be taken for
// a URL delimiter: "@" is 0x40 and becomes "%40". The loop variable is unsigned because a negative
// char would index digits out of range.
std::string percentEncode(std::string_view in) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Where the authority of "scheme://authority/…" ends, and where its user part ends (the last "@",
// so a password may hold "@").
struct Authority {
  size_t begin = 0, end = 0, at = std::string_view::npos;
};
std::optional<Authority> findAuthority(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Authority a;
  a.begin = sep + 3;
  a.end = url.find_first_of("/?#", a.begin);
  if (a.end == std::string_view::npos) a.end = url.size();
  auto at = url.substr(a.begin, a.end - a.begin).rfind('@');
  if (at != std::string_view::npos) a.at = a.begin + at;
  return a;
}

// Parses "scheme://[user[:password]@]host[:port][/…]"; the host is checked by libcurl.
std::optional<Address> parseAddress(std::string_view url) {
  auto auth = findAuthority(url);
  if (!auth) return std::nullopt;
  Address out;
  std::string rest(url);
  if (auth->at != std::string_view::npos) {
    std::string_view userinfo = url.substr(auth->begin, auth->at - auth->begin);
    // The split comes before decoding, so an encoded colon stays in the user name: "a%3Ab:c" gives
    // user "a:b" and password "c". Without a colon, substr(0, npos) takes the whole text as the
    // user.
    auto colon = userinfo.find(':');
    out.hasUser = true;
    if (!percentDecode(userinfo.substr(0, colon), out.user)) return std::nullopt;
    if (colon != std::string_view::npos) {
      out.hasPassword = true;
      if (!percentDecode(userinfo.substr(colon + 1), out.password)) return std::nullopt;
    }
    // libcurl sees the address without its user part, which has already been decoded above.
    rest = std::string(url.substr(0, auth->begin)) + std::string(url.substr(auth->at + 1));
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  // The flag lets libcurl parse schemes it has no support for; which schemes may serve as a proxy
  // is decided separately by allowedProxyScheme.
  if (!h || curl_url_set(h.get(), CURLUPART_URL, rest.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  // A part that is absent comes back as "", which is how a missing port is told from a given one.
  // The string libcurl allocates is copied and then released with curl_free.
  auto part = [&](CURLUPart p) {
    char* v = nullptr;
    std::string s;
    if (curl_url_get(h.get(), p, &v, 0) == CURLUE_OK && v) s = v;
    curl_free(v);
    return s;
  };
  out.scheme = ToLower(part(CURLUPART_SCHEME));
  out.host = part(CURLUPART_HOST);
  out.port = part(CURLUPART_PORT);
  if (out.host.empty()) return std::nullopt;
  return out;
}

// The form handed to libcurl: scheme, encoded credentials, host and port; no path.
std::string proxyURL(const Address& a) {
  std::string s = a.scheme + "://";
  if (a.hasUser) {
    s += percentEncode(a.user);
    if (a.hasPassword) s += ":" + percentEncode(a.password);
    s += "@";
  }
  s += a.host;
  if (!a.port.empty()) s += ":" + a.port;
  return s;
}

// The address with any password replaced, for messages. The text may be malformed: a password
// holding "/", "?" or "#" ends the authority early, so everything from the first ":" after the
// scheme to the last "@" is masked, whatever lies between.
std::string redacted(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return url;
  size_t begin = sep + 3;
  auto at = url.rfind('@');
  if (at == std::string::npos || at < begin) return url;
  auto colon = url.find(':', begin);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

std::string withDefaultScheme(std::string_view address) {
  std::string s(address);
  if (s.find("://") == std::string::npos) s = "http://" + s;
  return s;
}

bool allowedProxyScheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h";
}

// Parsed IPv4 or IPv6 literal: 4 or 16 bytes, empty when host is not one.
std::string ipBytes(const std::string& host) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return {};
}

bool inNetwork(const std::string& ip, const std::string& net, int bits) {
  if (ip.size() != net.size() || bits < 0 || bits > static_cast<int>(ip.size()) * 8) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, mask = 0x80 >> (i % 8);
    if ((ip[byte] & mask) != (net[byte] & mask)) return false;
  }
  return true;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost" || HasSuffixFold(host, ".localhost")) return true;
  std::string ip = ipBytes(host);
  if (ip.size() == 4) return static_cast<unsigned char>(ip[0]) == 127;
  return ip.size() == 16 && ip == std::string(15, '\0') + '\1';
}

std::string defaultPort(const std::string& scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

// One NO_PROXY entry by the usual convention: "*", an IP, a CIDR network, or a domain that also
// covers its subdomains (a leading "." or "*." covers only the subdomains); ":port" narrows it.
bool noProxyMatches(std::string entry, const std::string& host, const std::string& port) {
  if (entry == "*") return true;
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    std::string net = ipBytes(entry.substr(0, slash));
    char* end = nullptr;
    long bits = std::strtol(entry.c_str() + slash + 1, &end, 10);
    return !net.empty() && *end == '\0' && inNetwork(ipBytes(host), net, static_cast<int>(bits));
  }
  std::string entryPort;
  if (!entry.empty() && entry.front() == '[') {  // [v6]:port
    auto close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    auto colon = entry.find(':');
    entryPort = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
  }
  if (!entryPort.empty() && entryPort != port) return false;
  // An IP entry is settled here by its bytes and never reaches the domain suffix rules below.
  if (std::string ip = ipBytes(entry); !ip.empty()) return ip == ipBytes(host);
  // Turns "*.example.com" into ".example.com", so both spellings share the subdomain test below.
  if (entry.rfind("*.", 0) == 0) entry = entry.substr(1);
  if (entry.empty()) return false;
  if (entry.front() == '.') return host.size() > entry.size() && host.ends_with(entry);
  // The added dot makes the match stop at a label boundary: "example.com" covers "a.example.com"
  // but not "badexample.com".
  return host == entry || host.ends_with("." + entry);
}

std::string processGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace

// Case-sensitive, so callers pass both sides in lower case. The text before the first "*" must
// start the host, the text after the last must end it, and pieces between are taken at their
// leftmost place, which leaves the most room for the rest. "127.*" splits into "127." and "", and
// the empty last piece accepts any remainder.
bool matchWildcard(std::string_view pattern, std::string_view host) {
  if (pattern.find('*') == std::string_view::npos) return pattern == host;
  std::vector<std::string> pieces = Split(pattern, '*');
  if (!host.starts_with(pieces.front())) return false;
  std::string_view rest = host.substr(pieces.front().size());
  for (size_t i = 1; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    bool last = i + 1 == pieces.size();
    if (last) return piece.empty() || rest.ends_with(piece);
    auto at = rest.find(piece);
    if (at == std::string_view::npos) return false;
    rest = rest.substr(at + piece.size());
  }
  return true;
}

// An empty clock or environment function is replaced by the real one, so now_ and getenv_ can be
// called without a check.
ProxySelector::ProxySelector(std::shared_ptr<DesktopProxySource> source, Now now, Getenv getenv)
    : now_(now ? std::move(now) : Now(Clock::now)),
      getenv_(getenv ? std::move(getenv) : Getenv(processGetenv)),
      source_(std::move(source)) {}

// The new setting is built and checked before the lock is taken, so an error leaves current_
// untouched. Errors quote the redacted address, keeping the password out of messages.
Error ProxySelector::SetProxy(const std::string& mode, const std::string& address) {
  auto next = std::make_shared<Setting>();
  next->mode = mode;
  if (mode == "manual") {
    std::string text = withDefaultScheme(TrimSpace(address));
    auto parsed = parseAddress(text);
    if (!parsed) return Errorf("invalid proxy address %q", redacted(text));
    if (!allowedProxyScheme(parsed->scheme))
      return Errorf("proxy must be http, https or socks5, not %q", parsed->scheme);
    next->url = proxyURL(*parsed);
  }
  std::lock_guard lock(setMu_);
  current_ = std::move(next);
  return {};
}

std::string ProxySelector::proxyFunc(const std::string& url) {
  std::shared_ptr<const Setting> setting;
  {
    std::lock_guard lock(setMu_);
    setting = current_;
  }
  if (!setting || setting->mode == "system") return systemOrEnv(url);
  if (setting->mode == "manual") return setting->url;
  return "";
}

// An empty answer from the desktop sends the request on to the environment variables.
std::string ProxySelector::systemOrEnv(const std::string& url) {
  std::string proxy = windowsProxy(url);
  return proxy.empty() ? envProxy(url) : proxy;
}

std::string ProxySelector::windowsProxy(const std::string& url) {
  SystemProxy sys;
  {
    std::lock_guard lock(cacheMu_);
    Clock::time_point now = now_();
    if (!loadedAt_ || now - *loadedAt_ > kSystemProxyMaxAge) {
      // Runs under cacheMu_, so other requests wait for this read instead of starting their own. A
      // failed read is cached as "no proxy" and is not retried until the age limit passes.
      cache_ = systemProxyFrom(source_ ? source_->Read() : std::nullopt);
      loadedAt_ = now;
    }
    sys = cache_;
  }
  if (!sys.servers) return "";
  auto request = parseAddress(url);
  if (!request) return "";
  std::string host = request->bareHost();
  for (const std::string& entry : sys.bypass) {
    if (entry == "<local>" && host.find('.') == std::string::npos) return "";
    if (matchWildcard(entry, host)) return "";
  }
  const auto& servers = *sys.servers;
  auto entry = [&](const std::string& scheme) {
    auto it = servers.find(scheme);
    return it == servers.end() ? std::string() : it->second;
  };
  // The request's own scheme comes first, then the "http" server, then the catch-all "". An https
  // request therefore uses the http proxy when no https one is set, and SOCKS is reached only when
  // all three are empty.
  std::string address = entry(request->scheme);
  if (address.empty()) address = entry("http");
  if (address.empty()) address = entry("");
  if (!address.empty()) {
    auto parsed = parseAddress(withDefaultScheme(address));
    return parsed ? proxyURL(*parsed) : "";
  }
  if (std::string socks = entry("socks"); !socks.empty()) {
    auto parsed = parseAddress("socks5://" + socks);
    return parsed ? proxyURL(*parsed) : "";
  }
  return "";
}

void ProxySelector::loadWindowsProxy() {
  std::lock_guard lock(cacheMu_);
  cache_ = systemProxyFrom(source_ ? source_->Read() : std::nullopt);
  loadedAt_ = now_();
}

// Clearing loadedAt_ makes the next windowsProxy call read from the new source, however young the
// cache is.
void ProxySelector::SetSource(std::shared_ptr<DesktopProxySource> source) {
  std::lock_guard lock(cacheMu_);
  source_ = std::move(source);
  loadedAt_.reset();
}

// HTTP_PROXY / HTTPS_PROXY (upper case first, then lower case) for the request's scheme, unless
// NO_PROXY covers the host. Loopback is always reached directly.
std::string ProxySelector::envProxy(const std::string& url) const {
  auto request = parseAddress(url);
  if (!request) return "";
  std::string host = request->bareHost();
  if (isLoopback(host)) return "";
  auto env = [&](const std::string& upper) {
    std::string v = getenv_(upper);
    return v.empty() ? getenv_(ToLower(upper)) : v;
  };
  std::string value;
  // Requests with other schemes find no variable here, leave value empty and go direct.
  if (request->scheme == "https") value = env("HTTPS_PROXY");
  else if (request->scheme == "http") value = env("HTTP_PROXY");
  value = std::string(TrimSpace(value));
  if (value.empty()) return "";
  std::string port = request->port.empty() ? defaultPort(request->scheme) : request->port;
  for (const std::string& raw : Split(env("NO_PROXY"), ',')) {
    std::string entry = ToLower(TrimSpace(raw));
    if (!entry.empty() && noProxyMatches(entry, host, port)) return "";
  }
  auto parsed = parseAddress(withDefaultScheme(value));
  if (!parsed || !allowedProxyScheme(parsed->scheme)) return "";
  return proxyURL(*parsed);
}

// Built on the first call; C++ makes that initialisation happen once even when several threads
// arrive together.
ProxySelector& processProxySelector() {
  static ProxySelector selector(GSettingsProxySource());
  return selector;
}

Error SetProxy(const std::string& mode, const std::string& address) {
  return processProxySelector().SetProxy(mode, address);
}

Result<std::string> proxyFunc(const std::string& url) { return processProxySelector().proxyFunc(url); }

std::string windowsProxy(const std::string& url) { return processProxySelector().windowsProxy(url); }

void loadWindowsProxy() { processProxySelector().loadWindowsProxy(); }

}  // namespace corvel::core
