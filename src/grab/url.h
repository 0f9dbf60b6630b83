// URI references (RFC 3986): splitting, checking, resolving against a base, and writing them
// back out. Components stay as written apart from the dot-segment removal of resolution, so a
// link's text comes out unchanged; only a space or a non-ASCII byte in the path or query is
// percent-encoded so the address can be requested as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvel::grab {

struct URLRef {
  std::string scheme;  // lower-cased; empty for a relative reference
  bool hasAuthority = false;
  std::string authority;  // [userinfo@]host[:port], as written
  std::string path;
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;

  // The host without user information and port (IPv6 brackets kept).
  std::string host() const;
  // The path with its percent escapes decoded ("+" stays as it is).
  std::string decodedPath() const;
  // The reference written out (RFC 3986 section 5.3), fragment included when present.
  std::string String() const;
};

// Splits and checks a reference. Fails on control characters, a "%" not followed by two
// hexadecimal digits, a malformed scheme, host or port, and a relative reference whose first
// path segment holds a colon.
std::optional<URLRef> ParseURLRef(std::string_view text);

// The target of ref against base (RFC 3986 section 5.2.2, strict).
URLRef Resolve(const URLRef& base, const URLRef& ref);

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view path);

}  // namespace corvel::grab
