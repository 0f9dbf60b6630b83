// The desktop's proxy settings, read from GSettings (schema org.gnome.system.proxy) through the
// gsettings program, and mapped onto the server map and bypass list the proxy choice uses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/strings.h"
#include "core/proxy.h"

// Hands the child this process's environment, which a desktop program needs to find the user's
// session.
extern char** environ;

namespace corvel::core {
namespace {

// Also the prefix of the child schemas ".http", ".https" and ".socks" that hold the servers.
constexpr const char* kSchema = "org.gnome.system.proxy";
// Applies to collecting the program's output. ProxySelector holds its cache lock during a read, so
// requests that need the desktop settings wait along with it.
constexpr auto kReadLimit = std::chrono::seconds(5);

// Runs argv (looked up on PATH) and returns its standard output when it exits with status 0
// within the limit; a slower child is killed.
std::optional<std::string> runForOutput(const std::vector<std::string>& argv,
                                        std::chrono::milliseconds limit) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 places on
  // descriptor 1 does not inherit the flag and survives.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // posix_spawnp wants mutable pointers. These point into argv's strings, so argv must not change
  // before the call, and the list has to end in a null.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  bool timedOut = false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Worked out afresh on each pass, so signals and small chunks of output cannot stretch the
    // limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // the limit passed, or poll failed: give up on the child
      timedOut = true;
      break;
    }
    char buf[4096];
    // When the child closes its output, poll reports the hang-up as ready and read returns 0,
    // which ends the loop normally.
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  // The kill comes before waitpid, which would otherwise wait for a child that may still be
  // running.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  // Collects the child so it does not stay behind as a zombie, trying again when a signal
  // interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Output of a child that was killed or reported failure is dropped, so a partial listing is not
  // parsed.
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// Keeps nothing between reads: each Read starts a new process. Caching is left to ProxySelector.
class GSettingsSource : public DesktopProxySource {
 public:
  std::optional<DesktopProxy> Read() override {
    auto out = runForOutput({"gsettings", "list-recursively", kSchema}, kReadLimit);
    if (!out) return std::nullopt;
    return parseGSettingsListing(*out);
  }
};

// Expects cp to be at most 0x10FFFF, which takeString checks. U+00E9 takes two bytes: 0xC0 | 3 =
// 0xC3 and 0x80 | 0x29 = 0xA9.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads one GVariant string literal ('…' or "…", backslash escapes) at the front of s.
std::optional<std::string> takeString(std::string_view& s) {
  if (s.empty() || (s[0] != '\'' && s[0] != '"')) return std::nullopt;
  char quote = s[0];
  std::string out;
  size_t i = 1;
  for (; i < s.size() && s[i] != quote; ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    switch (char c = s[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case 'u':
      case 'U': {
        size_t digits = c == 'u' ? 4 : 8;
        // Asks for one character beyond the digits, since at least the closing quote must follow.
        if (i + digits >= s.size()) return std::nullopt;
        std::string hex(s.substr(i + 1, digits));
        char* end = nullptr;
        unsigned long cp = std::strtoul(hex.c_str(), &end, 16);
        if (*end != '\0' || cp > 0x10FFFF) return std::nullopt;
        appendUTF8(out, static_cast<uint32_t>(cp));
        // Stops on the last digit; the loop's own increment then steps past it.
        i += digits;
        break;
      }
      default: out += c;  // \\ \' \" and anything else stand for themselves
    }
  }
  // The text ran out before the closing quote.
  if (i >= s.size()) return std::nullopt;
  s.remove_prefix(i + 1);
  return out;
}

// A GVariant string array: ['a', 'b'], [] or @as [].
std::optional<std::vector<std::string>> parseStringArray(std::string_view s) {
  // GVariant prints the type in front of an empty array, because no element is there to show it.
  if (s.starts_with("@as")) s = TrimSpace(s.substr(3));
  if (s.empty() || s[0] != '[') return std::nullopt;
  s = TrimSpace(s.substr(1));
  std::vector<std::string> items;
  // Each pass consumes one literal or fails, so the loop ends. takeString advances s itself.
  while (!s.empty() && s[0] != ']') {
    auto item = takeString(s);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
    s = TrimSpace(s);
    if (!s.empty() && s[0] == ',') s = TrimSpace(s.substr(1));
  }
  // Turns away both a missing "]" and text after it.
  if (s != "]") return std::nullopt;
  return items;
}

// The value must be one literal and nothing more; trailing text is an error.
std::optional<std::string> parseString(std::string_view s) {
  auto v = takeString(s);
  if (!v || !TrimSpace(s).empty()) return std::nullopt;
  return v;
}

// "host" or "host:port" for the server map; IPv6 literals in brackets.
std::string serverAddress(const DesktopProxy::Server& server) {
  std::string host(TrimSpace(server.host));
  unsigned char buf[16];
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) host = "[" + host + "]";
  return server.port > 0 ? host + ":" + std::to_string(server.port) : host;
}

// GNOME's ignore-hosts as wildcard patterns: a ".domain" entry covers the subdomains, and an
// IPv4 network on a whole-octet boundary ("127.0.0.0/8") becomes "127.*". Other networks are
// kept as written and match nothing.
std::string bypassPattern(std::string entry) {
  if (!entry.empty() && entry.front() == '.') return "*" + entry;
  auto slash = entry.find('/');
  unsigned char ip[4];
  if (slash == std::string::npos || inet_pton(AF_INET, entry.substr(0, slash).c_str(), ip) != 1)
    return entry;
  std::string bits = entry.substr(slash + 1);
  // Comparing text first means stoi cannot throw and octets stays between 1 and 4.
  if (bits != "8" && bits != "16" && bits != "24" && bits != "32") return entry;
  int octets = std::stoi(bits) / 8;
  std::string pattern;
  for (int i = 0; i < octets; ++i) pattern += std::to_string(ip[i]) + ".";
  // A /32 names one address: "10.1.2.3." loses its last dot and matches exactly.
  if (octets == 4) return pattern.substr(0, pattern.size() - 1);
  return pattern + "*";
}

}  // namespace

std::shared_ptr<DesktopProxySource> GSettingsProxySource() { return std::make_shared<GSettingsSource>(); }

// Lines may come in any order, and unknown schemas and keys are skipped. A known key with a
// malformed value fails the whole listing instead of yielding half-read settings.
std::optional<DesktopProxy> parseGSettingsListing(std::string_view listing) {
  DesktopProxy p;
  bool sawMode = false;
  for (const std::string& line : Split(listing, '\n')) {
    // "<schema> <key> <value>"
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) continue;
    std::string schema = line.substr(0, sp1), key = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Everything after the second space, since an array value contains spaces itself.
    std::string_view value = TrimSpace(std::string_view(line).substr(sp2 + 1));
    if (schema == kSchema) {
      if (key == "mode") {
        auto v = parseString(value);
        if (!v) return std::nullopt;
        p.mode = *v;
        sawMode = true;
      } else if (key == "ignore-hosts") {
        auto v = parseStringArray(value);
        if (!v) return std::nullopt;
        p.ignoreHosts = std::move(*v);
      }
      continue;
    }
    DesktopProxy::Server* server = schema == std::string(kSchema) + ".http"    ? &p.http
                                   : schema == std::string(kSchema) + ".https" ? &p.https
                                   : schema == std::string(kSchema) + ".socks" ? &p.socks
                                                                               : nullptr;
    if (!server) continue;
    if (key == "host") {
      auto v = parseString(value);
      if (!v) return std::nullopt;
      server->host = *v;
    } else if (key == "port") {
      char* end = nullptr;
      std::string text(value);
      long port = std::strtol(text.c_str(), &end, 10);
      // An empty value, trailing text or a number such as 70000 fails the listing.
      if (text.empty() || *end != '\0' || port < 0 || port > 65535) return std::nullopt;
      server->port = static_cast<int>(port);
    }
  }
  // Without a mode there is no telling whether the hosts are in use, so the listing counts as
  // unreadable.
  if (!sawMode) return std::nullopt;
  return p;
}

SystemProxy systemProxyFrom(const std::optional<DesktopProxy>& desktop) {
  SystemProxy sys;
  // Modes "none" and "auto" and a failed read all give an empty result, which windowsProxy treats
  // as no desktop proxy.
  if (!desktop || desktop->mode != "manual") return sys;
  std::map<std::string, std::string> servers;
  for (auto [scheme, server] : {std::pair{"http", &desktop->http}, {"https", &desktop->https},
                                {"socks", &desktop->socks}}) {
    // A blank host means no server for that scheme; leaving the key out lets windowsProxy fall
    // back to another entry.
    if (!TrimSpace(server->host).empty()) servers[scheme] = serverAddress(*server);
  }
  // Mode "manual" without a single host counts as off, and the bypass list stays empty too.
  if (servers.empty()) return sys;
  sys.servers = std::move(servers);
  for (const std::string& raw : desktop->ignoreHosts) {
    // Lower case here matters because matchWildcard is case-sensitive and gets the host in lower
    // case.
    std::string entry = ToLower(TrimSpace(raw));
    if (!entry.empty()) sys.bypass.push_back(bypassPattern(entry));
  }
  return sys;
}

}  // namespace corvel::core
