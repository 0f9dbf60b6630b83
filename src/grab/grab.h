// The link grabber: lists the downloadable links of a web page (fetched by address, or built
// from the links the browser extension collected) for the grab dialog.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace corvel::grab {

struct Link {
  std::string URL;       // absolute, fragment removed; the identity for de-duplication
  std::string Name;      // last element of the path; the host name for the site root
  std::string Ext;       // extension of the path, lower-case, without the dot
  std::string Category;  // by Name's extension; "video" for the playlist extension m3u8
  std::string Text;      // anchor text or the media element's alt text
};

struct Result {
  std::string Title;
  std::vector<Link> Links;
};

// {"title":…,"links":[{"url","name","ext","category","text"}…]}; "links" is null when empty.
Json ToJson(const Link& link);
Json ToJson(const Result& result);

// Extra request headers: name to the list of its values.
using Headers = std::map<std::string, std::vector<std::string>>;

// Page size read at most; the rest is cut off.
constexpr int64_t maxPageBytes = 8 << 20;

// Fetches the page (an address without "http://" or "https://" is fetched over https) with the
// engine's HTTP client and lists its links, resolved against the address that answered.
corvel::Result<Result> Page(const Context& ctx, std::string_view address, const Headers& headers = {});

// Lists the links of an HTML text, resolved against pageURL (may be empty). Never fails.
Result Parse(std::string_view html, std::string_view pageURL);

// The absolute http, https and ftp links among urls, as Parse would list them, with the title.
Result FromURLs(const std::vector<std::string>& urls, std::string_view title);

}  // namespace corvel::grab
