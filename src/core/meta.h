// The resume side file: a small JSON record next to a partial download telling how far each
// byte range has come and which version of the server's file the bytes belong to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/job.h"

namespace corvel::core {

inline constexpr std::string_view kMetaExt = ".corveldl";
inline constexpr std::string_view kLegacyMetaExt = ".brisko";

// The side-file path of a target (and the path of a side file under the earlier extension).
std::string MetaPath(const std::string& target);
std::string LegacyMetaPath(const std::string& target);

struct SegMeta {
  int64_t Start = 0;
  int64_t Cur = 0;  // bytes of the range below this offset are on disk
  int64_t End = 0;  // inclusive; Cur == End + 1 when complete
  bool operator==(const SegMeta&) const = default;
};

struct Meta {
  std::string URL;  // the job's link as added
  Header Headers;
  int64_t Size = -1;
  std::string ETag;
  std::string LastModified;
  std::vector<SegMeta> Segments;
  // The target holds the whole file: written when the download ends, so that a run stopped
  // before the queue recorded the job as done finds the file finished instead of fetching it
  // again. JSON "complete", written only when true.
  bool Complete = false;

  // Whether partial data saved under this record belongs to the file the server has now:
  // sizes must agree; then ETags decide when both are known, else Last-Modified when both are
  // known, else the size alone.
  bool Valid(int64_t size, std::string_view etag, std::string_view lastModified) const;
  template <class ProbeT>
  bool Valid(const ProbeT& p) const {
    return Valid(p.Size, p.ETag, p.LastModified);
  }
  bool operator==(const Meta&) const = default;
};

Json ToJson(const Meta& m);
Result<Meta> MetaFromJson(const Json& j);

// Writes the side file atomically (temporary file, flushed, renamed over the old one).
Error SaveMeta(const std::string& path, const Meta& m);
// No record and no error when the file is missing or its content is not a valid record;
// an error only when an existing file cannot be read.
Result<std::optional<Meta>> LoadMeta(const std::string& path);
// Removes the side file; a missing one is no error.
Error DeleteMeta(const std::string& path);
// Moves a side file left under the legacy extension into place when there is no current one.
void adoptLegacyMeta(const std::string& target);
// Removes the side file (current and legacy) of a job whose download is recorded as done; the
// queue calls it once it has saved "done". No error when there is none.
Error SettleCompleted(const Job& job);
// Removes a job's partial data: the target, its side files, stream part folder and joining file.
// Never fails.
void CleanupPartial(const std::string& target);

}  // namespace corvel::core
