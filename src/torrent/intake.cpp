/*
 * Decides whether a link stands for a torrent, turns links and .torrent bytes into local paths or
 * libtorrent metadata, and plans where the torrent's files go on disk. sourceOf picks the kind of
 * link, and localPath, parseTorrentFile and parseMagnet each take one kind of input from there.
 * The parsed file list then goes through planFiles, whose FilePlan selectedSize adds up. Nothing
 * is kept between calls, and refusals come back as permanent errors.
 */
#include "torrent/intake.h"

#include <libtorrent/hex.hpp>
#include <libtorrent/magnet_uri.hpp>

#include <set>

#include "base/strings.h"
#include "core/naming.h"

namespace corvel::torrent {

namespace {

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // An escape is decoded only when two hex digits follow: %41 gives 4 * 16 + 1 = 65, an A. Any
    // other % is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The path of a link without its query and fragment.
std::string_view linkPath(std::string_view link) {
  // find returns npos, the largest size_t, for an absent mark, so min picks the earlier mark and
  // substr keeps the whole link when there is neither.
  return link.substr(0, std::min(link.find('?'), link.find('#')));
}

// name with " (n)" before its extension, its stem shortened (never inside a UTF-8 character) so
// that the result stays within the naming rules' 200 bytes.
std::string numberedName(const std::string& name, int n) {
  constexpr size_t maxName = 200;
  std::string out = core::numberedFilename(name, n);
  if (out.size() <= maxName) return out;
  std::string ext = core::fullExt(name);
  // An extension over 100 bytes is dropped, so that it cannot use up the stem's room.
  if (ext.size() > maxName / 2) ext.clear();
  std::string stem = name.substr(0, name.size() - core::fullExt(name).size());
  // A 200-byte name ending in .txt grows to 204 with " (1)", so room is 200 - 4 - 4 = 192 and the
  // 196-byte stem loses 4 bytes.
  const size_t room = maxName - ext.size() - (out.size() - name.size());
  // The cut moves back while it points at a UTF-8 continuation byte (10xxxxxx). When the whole
  // stem fits, stem[cut] is the terminating zero, which ends the loop at once.
  size_t cut = std::min(room, stem.size());
  while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) cut--;
  stem.resize(cut);
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.pop_back();
  return core::numberedFilename(stem + ext, n);
}

}  // namespace

Source sourceOf(std::string_view link) {
  link = TrimSpace(link);
  if (startsWithFold(link, "magnet:?")) return Source::magnet;
  if (startsWithFold(link, "file://")) return Source::file;
  if (startsWithFold(link, "http://") || startsWithFold(link, "https://"))
    return endsWithFold(linkPath(link), ".torrent") ? Source::web : Source::none;
  if (!link.empty() && link[0] == '/' && endsWithFold(link, ".torrent")) return Source::file;
  return Source::none;
}

std::string localPath(std::string_view link) {
  link = TrimSpace(link);
  if (!startsWithFold(link, "file://")) return std::string(link);
  std::string_view rest = link.substr(7);
  // file://localhost/path and file:///path name the same file.
  if (startsWithFold(rest, "localhost/")) rest.remove_prefix(9);
  // Cutting comes before decoding, so an escaped %23 or %3F stays in the path as # or ?.
  return percentDecoded(linkPath(rest));
}

Error tooLargeError() {
  return Permanent(Errorf("the torrent file is larger than %d MiB: it is not a torrent file, or a damaged one",
                          maxTorrentFile >> 20));
}

Result<std::shared_ptr<lt::torrent_info>> parseTorrentFile(std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) > maxTorrentFile) return tooLargeError();
  lt::load_torrent_limits limits;
  // libtorrent gets the same bound, so that its own default does not decide which files are
  // accepted.
  limits.max_buffer_size = static_cast<int>(maxTorrentFile);
  try {
    return std::make_shared<lt::torrent_info>(lt::span<char const>(bytes.data(), static_cast<long>(bytes.size())),
                                              limits, lt::from_span);
  } catch (const std::exception& e) {
    return Permanent(Errorf("the torrent file cannot be read (%s): get the .torrent again from where it came from",
                            e.what()));
  }
}

Result<lt::add_torrent_params> parseMagnet(std::string_view link) {
  lt::error_code ec;
  const std::string_view trimmed = TrimSpace(link);
  lt::add_torrent_params p = lt::parse_magnet_uri(lt::string_view(trimmed.data(), trimmed.size()), ec);
  if (ec)
    return Permanent(Errorf("the magnet link cannot be read (%s): copy the whole link again", ec.message()));
  return p;
}

std::string hashText(const lt::info_hash_t& h) {
  if (h.has_v1()) return lt::aux::to_hex(h.v1);
  return lt::aux::to_hex(h.v2).substr(0, 40);
}

Result<FilePlan> planFiles(const lt::file_storage& fs, const std::string& top) {
  if (fs.num_files() > maxFiles)
    return Permanent(Errorf("the torrent holds %d files, more than the %d a download may create", fs.num_files(),
                            maxFiles));
  FilePlan plan;
  plan.paths.resize(static_cast<size_t>(fs.num_files()));
  plan.sizes.resize(plan.paths.size());
  std::set<std::string> files, dirs;
  for (lt::file_index_t i : fs.file_range()) {
    const auto idx = static_cast<size_t>(static_cast<int>(i));
    plan.sizes[idx] = fs.file_size(i);
    const std::string given = fs.file_path(i);
    // Padding keeps its size but an empty path, by which selectedSize leaves it out.
    if (fs.file_flags(i) & lt::file_storage::flag_pad_file) continue;
    if (fs.file_flags(i) & lt::file_storage::flag_symlink)
      return Permanent(Errorf("the torrent holds a symbolic link (%q), which is never followed: it cannot be "
                              "downloaded safely",
                              given));
    std::vector<std::string> parts;
    for (const auto& p : Split(given, '/'))
      if (!p.empty()) parts.push_back(p);
    if (parts.empty()) parts.push_back("");
    // The first file that is not padding settles top; the first element of every later path is
    // replaced by it.
    if (plan.top.empty()) plan.top = top.empty() ? core::sanitizeFilename(parts.front()) : top;
    // A single-file torrent names the file itself; a folder torrent puts its name first.
    std::string path = plan.top;
    for (size_t k = 1; k < parts.size(); k++) {
      // With a/x already planned as a file, a/x/y is refused here. In the other order a/x is in
      // dirs, so the file a/x becomes "a/x (1)" below.
      if (files.count(path)) return Permanent(Errorf("the torrent's file %q clashes with a folder of the same name", given));
      dirs.insert(path);
      std::string name = core::sanitizeFilename(parts[k]);
      if (k + 1 < parts.size()) {
        path += "/" + name;
        continue;
      }
      std::string candidate = path + "/" + name;
      for (int n = 1; files.count(candidate) || dirs.count(candidate); n++)
        candidate = path + "/" + numberedName(name, n);
      path = std::move(candidate);
    }
    // A path of one element is the top itself, so it is accepted only as the first planned file.
    if (parts.size() == 1 && !files.empty())
      return Permanent(Errorf("the torrent's file %q lies outside the torrent's folder", given));
    if (path.size() > maxRelativePath)
      return Permanent(Errorf("the torrent's file %q has a path longer than %d bytes", given.substr(0, 200),
                              static_cast<int64_t>(maxRelativePath)));
    files.insert(path);
    plan.paths[idx] = std::move(path);
  }
  if (files.empty()) return Permanent(Error::New("the torrent holds no files"));
  return plan;
}

int64_t selectedSize(const FilePlan& plan, const std::vector<int>& skip) {
  // The set makes repeated indexes harmless, and an index outside the plan matches nothing.
  std::set<int> skipped(skip.begin(), skip.end());
  int64_t total = 0;
  for (size_t i = 0; i < plan.paths.size(); i++)
    if (!plan.paths[i].empty() && !skipped.count(static_cast<int>(i))) total += plan.sizes[i];
  return total;
}

}  // namespace corvel::torrent
