#include "core/download.h"
#include "queue/manager.h"
#include "torrent/torrent.h"

namespace corvel::queue {

// The engine used when none is injected: the torrent engine for magnet links and .torrent
// files, the download driver for everything else.
Engine defaultEngine() {
  return [](const Context& ctx, core::Job& job, core::ProgressQueue& progress) {
    if (job.Kind == torrent::kindTorrent || torrent::IsTorrentLink(job.URL)) return torrent::Download(ctx, job, &progress);
    return core::Download(ctx, job, &progress);
  };
}

}  // namespace corvel::queue
