// Small string helpers (ASCII case rules, trimming, splitting).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvel {

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
// Trims ASCII white space (space, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);
bool HasPrefixFold(std::string_view s, std::string_view prefix);
bool HasSuffixFold(std::string_view s, std::string_view suffix);

}  // namespace corvel
