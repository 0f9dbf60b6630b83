// What the torrent engine reads itself before libtorrent takes over: which links are torrents,
// the .torrent file or magnet link behind one, and where each of the torrent's files may go.
// A torrent comes from strangers, so its names pass the same rules as a server's file name and
// its size and file count are bounded before anything is written.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_info.hpp>

#include "base/error.h"

namespace corvel::torrent {

inline constexpr std::string_view kindTorrent = "torrent";
// A .torrent file, read from disk or fetched, is at most this large.
inline constexpr int64_t maxTorrentFile = 16 << 20;
// More files than this are refused: each one is a file created in the user's folder.
inline constexpr int maxFiles = 10000;
// A file's path inside the job's folder is at most this long, far below the system's limit.
inline constexpr size_t maxRelativePath = 3000;

enum class Source { none, magnet, file, web };
// magnet: links, file:// links and paths of files named *.torrent, and http(s) links whose path
// ends in .torrent.
Source sourceOf(std::string_view link);
inline bool IsTorrentLink(std::string_view link) { return sourceOf(link) != Source::none; }
// The path a file:// link or a plain path names (percent escapes decoded).
std::string localPath(std::string_view link);

// The metadata in .torrent bytes. Errors are permanent and say what to do.
Error tooLargeError();  // a .torrent over maxTorrentFile
Result<std::shared_ptr<lt::torrent_info>> parseTorrentFile(std::string_view bytes);
// The info-hash and trackers of a magnet link. Errors are permanent.
Result<lt::add_torrent_params> parseMagnet(std::string_view link);
// The v1 info-hash in hex (the v2 one, cut to 40 digits, for a v2-only torrent).
std::string hashText(const lt::info_hash_t& h);

// Where each file of a torrent goes, relative to the job's folder.
struct FilePlan {
  std::string top;                 // the single file, or the folder holding all the files
  std::vector<std::string> paths;  // by file index; "" for padding, which is never written
  std::vector<int64_t> sizes;      // by file index
};
// Applies the naming rules to every path: each element made safe as a file name, empty ones
// dropped, names that clash numbered, the top element replaced by top (when not empty: the
// job's name from an earlier run) or else by the torrent's own name made safe. Refuses
// symbolic links, more than maxFiles files and paths longer than maxRelativePath.
Result<FilePlan> planFiles(const lt::file_storage& fs, const std::string& top);
// The size of the files not skipped.
int64_t selectedSize(const FilePlan& plan, const std::vector<int>& skip);
// Deletes what a torrent wrote in dir: the plan's files (each a plain file, never one a
// symbolic link leads to, nothing else there), then the plan's folders that are left empty.
// (The engine's plain reads and writes keep no side file of skipped pieces.)
void removeWritten(const std::string& dir, const FilePlan& plan);

}  // namespace corvel::torrent
