// JSON helpers on nlohmann-json: insertion-ordered objects, output that never throws on
// invalid UTF-8 (bad bytes become U+FFFD), parsing to a Result, and case-insensitive lookup.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvel {

using Json = nlohmann::ordered_json;

// Compact text, as written on the wire and in compact files.
std::string DumpCompact(const Json& j);
// Two-space indented text without a final line feed.
std::string DumpIndented(const Json& j);
// Parses text; the error says what is wrong and where.
Result<Json> ParseJson(std::string_view text);
// The member whose key equals key ignoring ASCII case (an exact match wins); null when absent.
const Json* FindKeyCI(const Json& object, std::string_view key);
// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace corvel
