#include "core/offline.h"

#include "base/strings.h"

namespace corvel::core {

bool IsOffline(const Error& err) {
  if (!err || IsPermanent(err)) return false;
  // Name-resolution failures and unreachable networks are marked where the transport sees them.
  if (err.Has(ErrorKind::offline)) return true;
  static const char* const phrases[] = {"no such host",     "network is unreachable", "unreachable network",
                                        "unreachable host", "server misbehaving",     "dial tcp: lookup"};
  std::string text = ToLower(err.message());
  for (const char* p : phrases)
    if (text.find(p) != std::string::npos) return true;
  return false;
}

}  // namespace corvel::core
