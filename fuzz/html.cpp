// Web pages given to the link grabber, and the extension's list of links.
#include <string>
#include <vector>

#include "fuzz.h"
#include "grab/grab.h"
#include "grab/html.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel::grab;
  std::string_view html = fuzz::text(data, size);
  auto result = Parse(html, "https://site.example/dir/page.html?q=1");
  for (const auto& link : result.Links) {
    fuzz::require(link.URL.find('#') == std::string::npos, "links without fragment");
    (void)ToJson(link);
  }
  (void)corvel::DumpCompact(ToJson(result));

  // The same bytes as the extension's list: one address per line.
  std::vector<std::string> urls;
  for (std::string_view rest = html; !rest.empty();) {
    auto [line, tail] = fuzz::splitLine(rest);
    urls.emplace_back(line);
    if (tail.empty()) break;
    rest = tail;
  }
  (void)FromURLs(urls, "title");
  return 0;
}
