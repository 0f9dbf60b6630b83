// Downloading a finished HLS stream as one file: the playlist (a master playlist is followed to
// its best variant), segments fetched in parallel into a folder of numbered part files,
// AES-128 decryption, joining in order, and an optional remux into MP4 with FFmpeg.
// Interrupted downloads resume from the part files already on disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/hls.h"
#include "core/job.h"
#include "core/limit.h"
#include "core/transport.h"

namespace corvel::core {

// Downloads the stream whose playlist is at playlistURL (the probe's final address) into the
// job, which the caller owns for the call. progress may be null; reports are offered without
// waiting. On success the job is complete and marked "done". Cancelling ctx returns its error
// once every worker has stopped, leaving the part files for a later run.
Error downloadHLS(const Context& ctx, Job& job, ProgressQueue* progress, const std::string& playlistURL);

// Playlists and keys are read up to this size; a larger answer is an error.
constexpr int64_t maxSmallBody = 16 << 20;
// The most one segment may hold in memory: far above any real segment, and low enough that
// eight workers on endless answers cannot exhaust memory.
constexpr int64_t maxSegmentBody = 64 << 20;

struct smallBody {
  std::string body;
  std::string finalURL;  // after redirects
};
// A playlist or key. Errors: "couldn't connect: %w" (no answer), "server returned %s"
// (permanent unless 408, 429 or >= 500), a permanent error for an answer over maxSmallBody,
// the context's error when cancelled. site is the job's link: credentials go only to its
// host and subdomains ("" = url's own host).
Result<smallBody> fetchSmall(const Context& ctx, const std::string& url, const Header& hdr,
                             const std::string& site = "");

struct segmentShare;

// One segment with up to five attempts, waiting 1, 2, 4 and 8 s between them (see
// firstBackoff). inflight counts the bytes of requests still running. With a share, an idle
// worker may fetch the upper part of the segment meanwhile (see downloadHLS).
Result<std::string> fetchSegment(const Context& ctx, const std::string& url, const Header& hdr,
                                 std::atomic<int64_t>& inflight, const std::string& site = "",
                                 segmentShare* share = nullptr, limiter* own = nullptr);

struct segmentAttempt {
  std::string body;
  Error err;
  bool permanent = false;  // retrying cannot help
};
// One attempt, guarded against stalls and paced by own (the job's limit, when given) and the
// total speed limiter. A body longer than its
// announced length or than maxSegmentBody fails it, permanently.
segmentAttempt fetchSegmentOnce(const Context& ctx, const std::string& url, const Header& hdr,
                                std::atomic<int64_t>& inflight, const std::string& site = "",
                                segmentShare* share = nullptr, limiter* own = nullptr);

// Keys fetched during one download, by address.
struct keyCache {
  std::mutex mu;  // held only for a lookup or a store, never across a fetch
  std::map<std::string, std::string> m;
  // Held across a fetch, so that segments decrypted at once ask for their key once; a key that
  // could not be had is not asked for again (it has ended the download).
  std::mutex fetchMu;
  std::map<std::string, Error> failed;
};

// The clear bytes of an AES-128-CBC segment, decrypted in its own buffer. The key comes from the
// cache or is fetched once; without an IV in the playlist the IV is the sequence number,
// big-endian, in the last 8 bytes.
Result<std::string> decryptSegment(const Context& ctx, std::string data, const hlsKey& key, int64_t seq,
                                   keyCache& cache, const Header& hdr, const std::string& site = "");

// Looks "ffmpeg" up on PATH; an error when it is not there. Nothing is cached. Replaceable.
extern std::function<Result<std::string>()> lookupFFmpeg;
Result<std::string> lookupFFmpegOnPath();

// Runs the program at path with args (an argument vector, no shell), its standard streams on
// /dev/null. Cancelling ctx kills it and returns ctx's error. No error when it exited with 0.
Error runProgram(const Context& ctx, const std::string& path, const std::vector<std::string>& args);

// The name of the part file of item idx: "000000.seg", "000001.seg", …
std::string partName(int idx);

}  // namespace corvel::core
