// Where the download driver hands a job to a transfer kind other than plain HTTP ranges:
// FTP links (probed by the FTP module, whose source the range workers then use) and HLS
// playlists (downloaded whole by the stream downloader). Each hand-off is one function defined
// in handoff.cpp, so the FTP and stream modules plug in by replacing those bodies.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/job.h"
#include "core/probe.h"
#include "core/worker.h"

namespace corvel::core {

// Whether the driver treats the link as FTP (probed with probeFTPHandoff, not DoProbe).
bool handsOffToFTP(std::string_view link);

struct FTPProbe {
  Probe probe;
  std::shared_ptr<ftpSource> source;  // given to every worker of the download
};
// Probes an FTP link.
Result<FTPProbe> probeFTPHandoff(const Context& ctx, const std::string& link);

// Whether a probed HTTP answer is a stream playlist that the stream downloader takes over.
bool handsOffToHLS(const Probe& p);
// Downloads the stream whose playlist is at playlistURL into the job (same contract as
// Download: on success the job is complete and marked "done").
Error downloadHLSHandoff(const Context& ctx, Job& job, ProgressQueue* progress, const std::string& playlistURL);

}  // namespace corvel::core
