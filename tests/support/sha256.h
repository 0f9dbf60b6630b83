// SHA-256 digests for tests that compare a downloaded file with what the server sent.
#pragma once

#include <string>
#include <string_view>

#include "core/checksum.h"

namespace corvel::testsupport {

inline std::string sha256(std::string_view data) {
  auto h = core::newHash("sha256").value();
  h.Update(data.data(), data.size());
  return h.HexDigest();
}

inline std::string fileSha256(const std::string& path) {
  return core::HashFile(path, "sha256").value_or("(unreadable)");
}

}  // namespace corvel::testsupport
