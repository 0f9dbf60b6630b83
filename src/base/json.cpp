/*
 * Wraps the JSON library so that malformed input becomes an Error rather than an exception, and
 * invalid UTF-8 is replaced on output.
 */
#include "base/json.h"

#include "base/strings.h"

namespace corvel {

std::string DumpCompact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string DumpIndented(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

Result<Json> ParseJson(std::string_view text) {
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
