// Typed reads of JSON record fields: a missing or null key leaves the value as it is, a key of
// the wrong type is an error naming the key. Shared by the job record and the side file.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "base/error.h"
#include "base/json.h"

namespace corvel::core::detail {

inline Error typeError(std::string_view key, std::string_view want) {
  return Errorf("field %q: want %s", key, want);
}

template <class T>
Error readField(const Json& obj, std::string_view key, T& out) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return {};
  const Json& v = *it;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return typeError(key, "a string");
    out = v.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return typeError(key, "true or false");
    out = v.get<bool>();
  } else {
    static_assert(std::is_integral_v<T>);
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return typeError(key, "a smaller number");
      out = static_cast<T>(u);
    } else if (v.is_number_integer()) {
      auto n = v.get<int64_t>();
      if constexpr (sizeof(T) < sizeof(int64_t)) {
        if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
          return typeError(key, "a smaller number");
      }
      out = static_cast<T>(n);
    } else {
      return typeError(key, "a whole number");
    }
  }
  return {};
}

}  // namespace corvel::core::detail
