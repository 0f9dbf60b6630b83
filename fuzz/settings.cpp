// settings.json as the user or an older version may have left it.
#include <string>

#include "base/json.h"
#include "fuzz.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel;
  const std::string dir = "/home/user/Downloads";
  settings::Settings s = settings::Defaults(dir);
  auto json = ParseJson(fuzz::text(data, size));
  if (!json) return 0;
  settings::MergeJson(*json, s);
  s.Normalize(dir);
  (void)s.InWindow(std::chrono::system_clock::now());

  // What is saved loads back the same.
  auto saved = ParseJson(DumpIndented(settings::ToJson(s)));
  fuzz::require(saved.ok(), "saved settings parse");
  settings::Settings back = settings::Defaults(dir);
  settings::MergeJson(*saved, back);
  back.Normalize(dir);
  fuzz::require(back == s, "saved settings load back the same");
  return 0;
}
