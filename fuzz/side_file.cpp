// The resume side file next to a partial download.
#include <string>

#include "base/json.h"
#include "core/meta.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel;
  auto json = ParseJson(fuzz::text(data, size));
  if (!json) return 0;
  auto meta = core::MetaFromJson(*json);
  if (!meta) return 0;
  constexpr int64_t untilStop = (int64_t(1) << 62) - 1;  // the end of a range without a known size
  fuzz::require(meta->Size >= -1 && meta->Size <= untilStop, "a size of -1 or a byte count");
  for (const auto& seg : meta->Segments) {
    fuzz::require(seg.Start >= 0 && seg.Start <= untilStop && seg.End <= untilStop, "offsets within the file");
    // An End of -1 admits just Cur 0, and a finished segment has Cur at End + 1. The check above
    // caps End, so the addition cannot overflow.
    fuzz::require(seg.Cur >= 0 && seg.Cur <= seg.End + 1, "progress within its range");
  }
  (void)meta->Valid(meta->Size, meta->ETag, meta->LastModified);
  // MetaFromJson must accept what ToJson writes, without loss. ok() is tested before back is
  // dereferenced for the comparison.
  auto back = core::MetaFromJson(*ParseJson(DumpCompact(core::ToJson(*meta))));
  fuzz::require(back.ok() && *back == *meta, "a side file is written and read back the same");
  return 0;
}
