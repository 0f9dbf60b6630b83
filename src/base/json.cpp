#include "base/json.h"

#include <algorithm>

#include "base/strings.h"

namespace corvel {

std::string DumpCompact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string DumpIndented(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

namespace {

// The deepest nesting of arrays and objects in text, counted outside strings; stops counting
// once past limit. Text that is not JSON may give any count: the parser refuses it anyway.
int nestingDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size() && deepest <= limit; i++) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') i++;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return deepest;
}

}  // namespace

Result<Json> ParseJson(std::string_view text, const JsonLimits& limits) {
  if (limits.maxBytes > 0 && text.size() > limits.maxBytes) {
    return Errorf("invalid JSON: %d bytes, more than the %d accepted", text.size(), limits.maxBytes);
  }
  if (limits.maxDepth > 0 && nestingDepth(text, limits.maxDepth) > limits.maxDepth) {
    return Errorf("invalid JSON: nested more than %d levels deep", limits.maxDepth);
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Error::New(std::string("invalid JSON: ") + e.what());
  }
}

const Json* FindKeyCI(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // The exact lookup runs first; only without a hit does the scan return the first member, in
  // insertion order, that matches when case is ignored.
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (EqualFold(it.key(), key)) return &*it;
  return nullptr;
}

std::string ToValidUTF8(std::string_view s) {
  // Round-trip through the serializer's replacement handler, then strip the quotes.
  std::string quoted = Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
  // Parsing removes the quotes and also undoes the escapes that dump added.
  return Json::parse(quoted).get<std::string>();
}

}  // namespace corvel
