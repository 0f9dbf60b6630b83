// Until the FTP and stream modules exist, their links are recognised and refused with a clear
// message, so such a link never turns into a wrong download (a playlist saved as the file).
#include "core/handoff.h"

#include "base/strings.h"
#include "core/hls.h"

namespace corvel::core {

bool handsOffToFTP(std::string_view link) { return HasPrefixFold(link, "ftp://"); }

Result<FTPProbe> probeFTPHandoff(const Context&, const std::string&) {
  return permanentError(Error::New("FTP downloads are not supported yet"));
}

bool handsOffToHLS(const Probe& p) { return IsHLS(p.FinalURL, p.ContentType); }

Error downloadHLSHandoff(const Context&, Job&, ProgressQueue*, const std::string&) {
  return permanentError(Error::New("video stream (HLS) downloads are not supported yet"));
}

}  // namespace corvel::core
