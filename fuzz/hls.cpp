// HLS playlists (master and media) and their attribute lists.
#include <string>

#include "core/hls.h"
#include "fuzz.h"

// Runs the same bytes through the attribute, master and media parsers, checking the order of
// variants and the shape of an accepted media playlist; calls with discarded results only have to
// return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel::core;
  std::string_view body = fuzz::text(data, size);
  const std::string base = "https://media.example/live/720p/index.m3u8?token=1";
  (void)parseAttrs(body);
  auto variants = parseMaster(body, base);
  // Counting from 1 compares neighbours, so empty and one-entry lists pass unchecked, and equal
  // bandwidths are allowed.
  for (size_t i = 1; i < variants.size(); i++)
    fuzz::require(variants[i - 1].Bandwidth >= variants[i].Bandwidth, "variants by bandwidth, highest first");
  if (auto media = parseMedia(body, base); media.ok()) {
    fuzz::require(!media->Segs.empty(), "a media playlist has segments");
    for (const auto& seg : media->Segs)
      if (seg.Key) fuzz::require(seg.Key->IV.empty() || seg.Key->IV.size() == 16, "an IV of 16 bytes");
  }
  (void)IsHLS(body, "");
  (void)hlsBaseName(body);
  return 0;
}
