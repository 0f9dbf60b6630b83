#include "shell/web_listen.h"

#include <gio/gio.h>

#include <charconv>

namespace corvel::shell {

Result<ListenAddress> ParseListen(const std::string& text) {
  auto bad = [&] {
    return Errorf("--listen %q is not HOST:PORT (for example 0.0.0.0:8080, [::]:8080 or myhost.lan:8080)", text);
  };
  // The last colon splits the text, so [::1]:8080 gives [::1] and 8080.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return bad();
  ListenAddress out;
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (host.starts_with("[")) {
    if (!host.ends_with("]")) return bad();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return bad();  // an IPv6 address needs its brackets
  }
  out.host = host.empty() ? "0.0.0.0" : host;
  // Parsing stops at the first non-digit, so the end check refuses 80x; -1 parses and fails the
  // range check.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.port < 0 || out.port > 65535) {
    return bad();
  }
  return out;
}

bool TokenGuarded(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

bool LoopbackOnly(const std::string& host) {
  if (host == "localhost") return true;
  GInetAddress* addr = g_inet_address_new_from_string(host.c_str());
  if (!addr) return false;  // a name could resolve anywhere
  const bool loopback = g_inet_address_get_is_loopback(addr);
  g_object_unref(addr);
  return loopback;
}

}  // namespace corvel::shell
