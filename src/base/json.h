// JSON helpers on nlohmann-json: insertion-ordered objects, output that never throws on
// invalid UTF-8 (bad bytes become U+FFFD), parsing to a Result within limits, and
// case-insensitive lookup.
#pragma once

#include <nlohmann/json.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvel {

using Json = nlohmann::ordered_json;

// What a parse accepts. Text from outside the program is parsed within limits: printing, copying
// and comparing a value recurse once per level of nesting, so a deep value would overflow the
// stack long after it was read.
struct JsonLimits {
  size_t maxBytes = 0;  // 0: any size
  int maxDepth = 64;    // arrays and objects nested inside each other, counting the outermost
};

// Compact text, as written on the wire and in compact files.
std::string DumpCompact(const Json& j);
// Two-space indented text without a final line feed.
std::string DumpIndented(const Json& j);
// Parses text within limits; the error says what is wrong and where.
Result<Json> ParseJson(std::string_view text, const JsonLimits& limits = {});
// The member whose key equals key ignoring ASCII case (an exact match wins); null when absent.
const Json* FindKeyCI(const Json& object, std::string_view key);
// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace corvel
