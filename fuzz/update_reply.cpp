// The update endpoint's reply.
#include <string>

#include "fuzz.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel;
  // The first line stands for the running version, the rest for the reply body.
  auto [current, body] = fuzz::splitLine(fuzz::text(data, size));
  if (auto s = update::parseReply(body, current); s.ok()) {
    fuzz::require(s->URL.empty() || s->URL.starts_with("https://") || s->URL.starts_with("http://"),
                  "only web addresses are offered");
    (void)DumpCompact(update::ToJson(*s));
  }
  (void)update::Compare(current, body);
  return 0;
}
