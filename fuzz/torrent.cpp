// What the torrent engine reads itself: the kind of a link, magnet links, .torrent files (their
// bencode is libtorrent's) and, above all, the paths planned for a torrent's files.
#include <set>
#include <string>

#include "fuzz.h"
#include "torrent/intake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel::torrent;
  const std::string_view in = fuzz::text(data, size);
  // Only the magnet branch ends early. Every other kind, file included, goes on to
  // parseTorrentFile with the same bytes, so raw torrent data gets through whatever sourceOf makes
  // of it.
  const Source kind = sourceOf(in);
  if (kind == Source::file) (void)localPath(in);
  if (kind == Source::magnet) {
    (void)parseMagnet(in);
    return 0;
  }
  auto ti = parseTorrentFile(in);
  if (!ti) return 0;
  auto plan = planFiles((*ti)->files(), "");
  if (!plan) return 0;
  fuzz::require(!plan->top.empty() && plan->top.size() <= 200, "a top name of 1 to 200 bytes");
  std::set<std::string> seen;
  for (const std::string& path : plan->paths) {
    if (path.empty()) continue;  // padding
    fuzz::require(path.size() <= maxRelativePath, "a path within the length limit");
    fuzz::require(path == plan->top || path.starts_with(plan->top + "/"), "every file under the top name");
    fuzz::require(seen.insert(path).second, "no two files on one path");
    size_t start = 0;
    for (;;) {
      // Without another slash, find gives npos and min turns that into the path's length. For
      // "top/a" the elements end at 3 and then at 5, where the loop stops. A trailing slash, as in
      // "top/", leaves an empty last element, which the next check refuses.
      const size_t end = std::min(path.find('/', start), path.size());
      const std::string_view part = std::string_view(path).substr(start, end - start);
      fuzz::require(!part.empty() && part != "." && part != "..", "no empty, . or .. element");
      fuzz::require(part.size() <= 200, "elements of at most 200 bytes");
      // The cast keeps UTF-8 bytes of 0x80 and above from turning negative where char is signed. A
      // backslash is refused too.
      for (char c : part) fuzz::require(static_cast<unsigned char>(c) >= 0x20 && c != '\\', "no control character");
      if (end == path.size()) break;
      start = end + 1;
    }
  }
  return 0;
}
