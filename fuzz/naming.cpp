// Content-Disposition values and link addresses turned into file names.
#include <string>

#include "core/naming.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel::core;
  // First line: the Content-Disposition value; the rest: the address that answered.
  auto [disposition, url] = fuzz::splitLine(fuzz::text(data, size));
  (void)contentDispositionFilename(disposition);
  for (const std::string& name : {deriveFilename(disposition, url), sanitizeFilename(fuzz::text(data, size))}) {
    fuzz::require(!name.empty() && name.size() <= 200, "a name of 1 to 200 bytes");
    fuzz::require(name.find_first_of(std::string("/\\\0", 3)) == std::string::npos, "no separator or NUL in a name");
    fuzz::require(name != "." && name != "..", "a name that is not . or ..");
    fuzz::require(name.back() != '.' && name.back() != ' ', "no trailing dot or space");
    fuzz::require(sanitizeFilename(name) == name, "a safe name stays as it is");
    (void)CategoryOf(name);
    (void)fullExt(name);
  }
  return 0;
}
