// Where the driver hands FTP links and stream playlists to their own modules.
#include "core/handoff.h"

#include "base/strings.h"
#include "core/ftp.h"
#include "core/hls.h"
#include "core/hls_download.h"

namespace corvel::core {

bool handsOffToFTP(std::string_view link) { return isFTP(link); }

Result<FTPProbe> probeFTPHandoff(const Context& ctx, const std::string& link) {
  auto r = probeFTP(ctx, link);
  if (!r) return r.error();
  return FTPProbe{std::move(r->probe), std::move(r->source)};
}

bool handsOffToHLS(const Probe& p) { return IsHLS(p.FinalURL, p.ContentType); }

Error downloadHLSHandoff(const Context& ctx, Job& job, ProgressQueue* progress, const std::string& playlistURL) {
  return downloadHLS(ctx, job, progress, playlistURL);
}

}  // namespace corvel::core
