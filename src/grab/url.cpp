/*
 * Splits a URI reference into its components, checks them, and combines a reference with a base
 * into a target that can be written out again. ParseURLRef works on views of the input, cutting
 * pieces off until the path is left, and copies them into a URLRef after the checks. Resolve picks
 * components from base and reference and passes merged or replaced paths through
 * RemoveDotSegments. The has flags travel beside the strings, so a component that is present but
 * empty stays distinct from an absent one.
 */
#include "grab/url.h"

#include "base/strings.h"

namespace corvel::grab {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s)
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// Every "%" must start an escape of two hexadecimal digits.
bool validEscapes(std::string_view s) {
  // The bound rejects an escape cut short by the end: in "a%4" the "%" is at 1 and 1 + 2 reaches
  // the size 3.
  for (size_t i = 0; i < s.size(); i++)
    if (s[i] == '%' && (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0)) return false;
  return true;
}

// An empty port passes, so "host:" is accepted.
bool validPort(std::string_view port) {
  for (char c : port)
    if (!isDigit(c)) return false;
  return true;
}

bool validHost(std::string_view host) {
  // A bracketed host is checked for its closing bracket only; what stands between the brackets is
  // not examined.
  if (!host.empty() && host.front() == '[') return host.size() >= 2 && host.back() == ']';
  for (char c : host)
    if (c == ' ' || c == '{' || c == '}' || c == '|' || c == '\\' || c == '^' || c == '`' || c == '%' || c == '[' ||
        c == ']')
      return false;
  return true;
}

// Splits "[userinfo@]host[:port]" into host and port.
void splitAuthority(std::string_view authority, std::string_view& host, std::string_view& port, bool& hasPort) {
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  hasPort = false;
  size_t colon = authority.rfind(':');
  // A colon inside brackets belongs to an IPv6 address, not to a port. In "[::1]" a "]" follows
  // the last colon, so the whole text is the host; in "[::1]:80" none follows, and the port is
  // "80".
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    hasPort = true;
  } else {
    host = authority;
    port = {};
  }
}

// Percent-encodes the bytes that cannot be sent as they are: space and non-ASCII.
std::string encodeUnsafe(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes must be unsigned here: with a signed char, a non-ASCII byte would be negative, fail
  // the 0x80 test and index outside the digit table. The bytes C3 A9 become "%C3%A9". A "%" passes
  // through, so existing escapes are not encoded twice.
  for (unsigned char c : s) {
    if (c == ' ' || c >= 0x80) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string URLRef::host() const {
  std::string_view h, port;
  bool hasPort;
  splitAuthority(authority, h, port, hasPort);
  return std::string(h);
}

std::string URLRef::decodedPath() const {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); i++) {
    // A malformed escape is copied literally, since the path may have been set without
    // ParseURLRef. "%2F" gives 2 * 16 + 15 = 47, a "/", so the decoded path can't be split into
    // its original segments afterwards.
    if (path[i] == '%' && i + 2 < path.size() && hexValue(path[i + 1]) >= 0 && hexValue(path[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

std::string URLRef::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  // The flags decide which delimiters are written, so a trailing "?" or "#" with nothing after it
  // survives a round trip.
  if (hasAuthority) out += "//" + authority;
  out += path;
  if (hasQuery) out += "?" + query;
  if (hasFragment) out += "#" + fragment;
  return out;
}

std::optional<URLRef> ParseURLRef(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return std::nullopt;

  URLRef u;
  // Appendix B: ^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?
  size_t hash = s.find('#');
  // The fragment is cut off before the query is looked for, because a "?" after "#" belongs to the
  // fragment: "a#b?c" has no query.
  if (hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  size_t question = s.find('?');
  std::string_view query;
  if (question != std::string_view::npos) {
    u.hasQuery = true;
    query = s.substr(question + 1);
    s = s.substr(0, question);
  }
  size_t colon = s.find(':');
  // A slash before the colon means it can't end a scheme: "//h:80/x" and "a/b:c" both pass on with
  // an empty scheme.
  if (colon != std::string_view::npos && s.substr(0, colon).find('/') == std::string_view::npos) {
    // A colon in the first segment must end a scheme.
    if (!validScheme(s.substr(0, colon))) return std::nullopt;
    u.scheme = ToLower(s.substr(0, colon));
    s.remove_prefix(colon + 1);
  }
  if (s.substr(0, 2) == "//") {
    s.remove_prefix(2);
    size_t slash = s.find('/');
    std::string_view authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
    std::string_view host, port;
    bool hasPort;
    splitAuthority(authority, host, port, hasPort);
    // The host check never sees user information, so spaces are searched for in the whole
    // authority.
    if (!validHost(host) || !validPort(port) || authority.find(' ') != std::string_view::npos) return std::nullopt;
    u.hasAuthority = true;
    u.authority = std::string(authority);
  }
  // Escapes are checked on the text as written, before encodeUnsafe adds its own.
  if (!validEscapes(u.authority) || !validEscapes(s) || !validEscapes(query) || !validEscapes(u.fragment))
    return std::nullopt;
  u.path = encodeUnsafe(s);
  u.query = encodeUnsafe(query);
  return u;
}

std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Going up removes the last segment together with its slash, while the input keeps a leading
      // slash for what follows. For "/a/b/../c" the output shrinks from "/a/b" to "/a" and then
      // becomes "/a/c". With an empty output nothing is removed, so extra ".." segments stop at
      // the root.
      size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 so that a leading slash moves with its segment and the loop always
      // consumes something.
      size_t next = in.find('/', 1);
      out += in.substr(0, next);
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

URLRef Resolve(const URLRef& base, const URLRef& ref) {
  URLRef t;
  // A reference with a scheme ignores the base entirely, even when both schemes are equal.
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = RemoveDotSegments(ref.path);
    return t;
  }
  t.scheme = base.scheme;
  t.hasFragment = ref.hasFragment;
  t.fragment = ref.fragment;
  if (ref.hasAuthority) {
    t.hasAuthority = true;
    t.authority = ref.authority;
    t.path = RemoveDotSegments(ref.path);
    t.hasQuery = ref.hasQuery;
    t.query = ref.query;
    return t;
  }
  t.hasAuthority = base.hasAuthority;
  t.authority = base.authority;
  // An empty path keeps the base path untouched, and the base query too unless the reference has
  // its own; a bare "?" therefore clears the query.
  if (ref.path.empty()) {
    t.path = base.path;
    t.hasQuery = ref.hasQuery || base.hasQuery;
    t.query = ref.hasQuery ? ref.query : base.query;
    return t;
  }
  t.hasQuery = ref.hasQuery;
  t.query = ref.query;
  if (ref.path.front() == '/') {
    t.path = RemoveDotSegments(ref.path);
  } else if (base.hasAuthority && base.path.empty()) {
    t.path = RemoveDotSegments("/" + ref.path);
  } else {
    size_t slash = base.path.rfind('/');
    // The base path is kept up to its last slash: "/a/b" with "../c" merges to "/a/../c", which
    // reduces to "/c".
    std::string merged = slash == std::string::npos ? ref.path : base.path.substr(0, slash + 1) + ref.path;
    t.path = RemoveDotSegments(merged);
  }
  return t;
}

}  // namespace corvel::grab
