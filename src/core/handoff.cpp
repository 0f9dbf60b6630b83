// Until the FTP module exists, its links are recognised and refused with a clear message, so
// such a link never turns into a wrong download.
#include "core/handoff.h"

#include "base/strings.h"
#include "core/hls.h"
#include "core/hls_download.h"

namespace corvel::core {

bool handsOffToFTP(std::string_view link) { return HasPrefixFold(link, "ftp://"); }

Result<FTPProbe> probeFTPHandoff(const Context&, const std::string&) {
  return permanentError(Error::New("FTP downloads are not supported yet"));
}

bool handsOffToHLS(const Probe& p) { return IsHLS(p.FinalURL, p.ContentType); }

Error downloadHLSHandoff(const Context& ctx, Job& job, ProgressQueue* progress, const std::string& playlistURL) {
  return downloadHLS(ctx, job, progress, playlistURL);
}

}  // namespace corvel::core
