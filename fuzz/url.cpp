// URI references of pages and links: parsing, resolution and writing them back.
#include <string>

#include "fuzz.h"
#include "grab/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel::grab;
  // First line: the base address; the rest: the reference.
  auto [baseText, refText] = fuzz::splitLine(fuzz::text(data, size));
  auto base = ParseURLRef(baseText);
  auto ref = ParseURLRef(refText);
  (void)RemoveDotSegments(refText);
  if (ref) {
    (void)ref->host();
    (void)ref->decodedPath();
    fuzz::require(ParseURLRef(ref->String()).has_value(), "a written reference parses again");
  }
  if (base && ref && !base->scheme.empty()) {
    URLRef target = Resolve(*base, *ref);
    fuzz::require(!target.scheme.empty(), "a resolved address has a scheme");
    (void)target.String();
  }
  return 0;
}
