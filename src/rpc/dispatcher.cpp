#include "rpc/dispatcher.h"

#include <glib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>

#include <curl/curl.h>

#include "base/files.h"
#include "base/strings.h"
#include "queue/store.h"
#include "settings/secret.h"
#include "torrent/torrent.h"

namespace corvel::rpc {
namespace {

constexpr const char* kRemoved = "removed";  // the status of a removed download's result
constexpr int64_t kPieceLength = 1 << 20;    // aria2's default piece length, for numPieces
constexpr int64_t kTorrentPieceLength = 16 << 10;  // aria2's piece length of a torrent not yet known

// aria2's JSON-RPC errors outside the methods.
constexpr int kParseError = -32700, kInvalidRequest = -32600;

// aria2 refuses request bodies above 2 MiB.
constexpr size_t kMaxRequestBytes = 2 << 20;

// How late the answer to an address's `failures`-th wrong token in a row goes out: at once for
// the first, then 1 s, doubling, at most 30 s; forgotten after a quiet quarter of an hour.
std::chrono::milliseconds TokenDelay(int failures) {
  if (failures < 2) return {};
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(1LL << std::min(failures - 2, 5)),
                                             std::chrono::seconds(30));
}
constexpr auto kForgetFailures = std::chrono::minutes(15);

// Writes two lowercase digits per byte, high half first: the byte 0xAF gives "af", and 8 bytes
// give the 16 characters of a GID.
std::string hex(const unsigned char* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Gives the 32 raw digest bytes, not hex text. They may include zero bytes, hence the string built
// with an explicit length.
std::string sha256(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Accepts lowercase digits only, and an empty string passes, so callers lower the case where
// needed and rule out the empty string themselves.
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// aria2 sends numbers as JSON strings in its answers, so figures pass through here on their way
// out.
std::string str(int64_t n) { return std::to_string(n); }

// The file's path as aria2 shows it: empty until the name is known.
std::string pathOf(const core::Job& j) { return j.Filename.empty() ? "" : JoinPath(j.Dir, j.Filename); }

bool stopped(const std::string& word) { return word == "complete" || word == "error" || word == kRemoved; }

// Serves both as the list that invoke checks names against and as the answer to
// system.listMethods. A new method needs an entry here as well as a branch in run; without the
// entry it is refused before run is reached.
const std::vector<std::string> kMethods = {
    "aria2.addUri", "aria2.addTorrent", "aria2.addMetalink", "aria2.remove", "aria2.forceRemove",
    "aria2.pause", "aria2.pauseAll", "aria2.forcePause", "aria2.forcePauseAll", "aria2.unpause",
    "aria2.unpauseAll", "aria2.tellStatus", "aria2.getUris", "aria2.getFiles", "aria2.getPeers",
    "aria2.getServers", "aria2.tellActive", "aria2.tellWaiting", "aria2.tellStopped",
    "aria2.changePosition", "aria2.changeUri", "aria2.getOption", "aria2.changeOption",
    "aria2.getGlobalOption", "aria2.changeGlobalOption", "aria2.getGlobalStat",
    "aria2.purgeDownloadResult", "aria2.removeDownloadResult", "aria2.getVersion", "aria2.getSessionInfo",
    "aria2.shutdown", "aria2.forceShutdown", "aria2.saveSession", "system.multicall", "system.listMethods",
    "system.listNotifications"};

// The methods a caller that may not change anything is still answered.
const std::vector<std::string> kReadOnly = {
    "aria2.tellStatus", "aria2.getUris", "aria2.getFiles", "aria2.getPeers", "aria2.getServers",
    "aria2.tellActive", "aria2.tellWaiting", "aria2.tellStopped", "aria2.getOption", "aria2.getGlobalOption",
    "aria2.getGlobalStat", "aria2.getVersion", "aria2.getSessionInfo", "system.listMethods",
    "system.listNotifications"};

const std::vector<std::string> kNotifications = {"aria2.onDownloadStart", "aria2.onDownloadPause",
                                                 "aria2.onDownloadStop", "aria2.onDownloadComplete",
                                                 "aria2.onDownloadError", "aria2.onBtDownloadComplete"};

// A size as aria2 options write it: digits with an optional K or M (1024-based) suffix.
bool parseSize(const Json& v, int64_t& out) {
  std::string s = v.is_string() ? v.get<std::string>() : v.is_number_integer() ? v.dump() : "";
  int64_t unit = 1;
  // "16K" sets unit to 1024 and leaves "16", which ends up as 16384.
  if (!s.empty() && (s.back() == 'K' || s.back() == 'k')) unit = 1024, s.pop_back();
  else if (!s.empty() && (s.back() == 'M' || s.back() == 'm')) unit = 1024 * 1024, s.pop_back();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The digits must fill the whole text: "1.5M" becomes "1.5", where reading stops at the point,
  // and is refused. So are an empty text, a bare suffix and a negative number.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n < 0) return false;
  // Tested by division before multiplying, since the product itself could overflow. With a K
  // suffix the largest accepted number is 9007199254740991.
  if (n > std::numeric_limits<int64_t>::max() / unit) return false;
  out = n * unit;
  return true;
}

// A whole number from an option's string (or a number, which some clients send).
bool parseInt(const Json& v, int64_t min, int64_t& out) {
  std::string s = v.is_string() ? v.get<std::string>() : v.is_number_integer() ? v.dump() : "";
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // out may have been written even when this returns false, as with "5x" or a number below min, so
  // use it only after true. Unlike parseSize, this takes no K or M suffix.
  return !s.empty() && ec == std::errc() && end == s.data() + s.size() && out >= min;
}

Error optionError(const std::string& name) {
  return Errorf("We encountered a problem while processing the option '--%s'.", name);
}

// An option's value as text: aria2 writes strings; numbers and booleans that clients send mean the same.
std::optional<std::string> optionText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number() || v.is_boolean()) return v.dump();
  return std::nullopt;
}

// A connection count: 1 to the most a download may have.
bool readCount(const Json& v, std::optional<int64_t>& out) {
  int64_t n = 0;
  if (!parseInt(v, 1, n) || n > queue::kMaxConnections) return false;
  out = n;
  return true;
}

// aria2's "header": one "Name: value" line or a list of them. Lines without a name are dropped
// (aria2 would send them as they are); a later line of a name replaces an earlier one.
bool readHeader(const Json& v, JobOptions& o) {
  if (!v.is_string() && !v.is_array()) return false;
  std::vector<Json> lines = v.is_array() ? std::vector<Json>(v.begin(), v.end()) : std::vector<Json>{v};
  queue::HeaderValues h;
  for (const Json& line : lines) {
    if (!line.is_string()) continue;
    const std::string text = line.get<std::string>();
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    h[std::string(TrimSpace(text.substr(0, colon)))] = std::string(TrimSpace(text.substr(colon + 1)));
  }
  o.header = std::move(h);
  return true;
}

// The per-download options by aria2's names, each with how its value is read; a value out of
// range is refused, never clamped.
using OptionReader = bool (*)(const Json& value, JobOptions& into);
const std::map<std::string, OptionReader, std::less<>> kJobOptions = {
    {"split", [](const Json& v, JobOptions& o) { return readCount(v, o.split); }},
    {"max-connection-per-server", [](const Json& v, JobOptions& o) { return readCount(v, o.perServer); }},
    {"max-download-limit",
     [](const Json& v, JobOptions& o) {
       int64_t n = 0;
       if (!parseSize(v, n)) return false;
       o.limit = n;
       return true;
     }},
    {"header", readHeader},
    {"user-agent",
     [](const Json& v, JobOptions& o) {
       o.userAgent = optionText(v);
       return o.userAgent.has_value();
     }},
    {"referer",
     [](const Json& v, JobOptions& o) {
       o.referer = optionText(v);
       return o.referer.has_value();
     }},
};

// Reads one option into o when it is a per-download one: false when it is not one of them; an
// error when its value is wrong.
Result<bool> readJobOption(const std::string& name, const Json& value, JobOptions& o) {
  auto it = kJobOptions.find(name);
  if (it == kJobOptions.end()) return false;
  if (!it->second(value, o)) return optionError(name);
  return true;
}

// The host (and port) of a link, "" when it is none.
std::string hostOf(const std::string& link) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, link.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "";
  std::string out;
  for (CURLUPart part : {CURLUPART_HOST, CURLUPART_PORT}) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, CURLU_DEFAULT_PORT) == CURLUE_OK && v) out += ToLower(v) + ":";
    curl_free(v);
  }
  return out;
}

// How many servers the link and its mirrors are on (at least 1).
int64_t serversOf(const std::string& link, const std::vector<std::string>& mirrors) {
  std::set<std::string> hosts = {hostOf(link)};
  for (const auto& m : mirrors) hosts.insert(hostOf(m));
  return static_cast<int64_t>(hosts.size());
}

// The job's headers one value per name, and apart from them its User-Agent and Referer, which
// aria2 keeps as options of their own.
struct HeaderParts {
  queue::HeaderValues header;
  std::optional<std::string> userAgent, referer;
};
HeaderParts headerPartsOf(const core::Header& headers) {
  HeaderParts p;
  for (const auto& [name, values] : headers) {
    if (values.empty()) continue;
    if (name == "User-Agent") p.userAgent = values.front();
    else if (name == "Referer") p.referer = values.front();
    else p.header[name] = values.front();
  }
  return p;
}

// The request headers of o, each of its parts given or else kept from before. User-Agent and
// Referer given as options win over "header" lines of the same name.
queue::HeaderValues headersOf(const JobOptions& o, const HeaderParts& before = {}) {
  queue::HeaderValues h = o.header ? *o.header : before.header;
  auto put = [&](const std::string& name, const std::optional<std::string>& given,
                 const std::optional<std::string>& kept) {
    auto named = [&] { return std::find_if(h.begin(), h.end(), [&](const auto& e) { return ToLower(e.first) == ToLower(name); }); };
    if (given) {
      for (auto it = named(); it != h.end(); it = named()) h.erase(it);
      h[name] = *given;
    } else if (kept && named() == h.end()) {
      h[name] = *kept;
    }
  };
  put("User-Agent", o.userAgent, before.userAgent);
  put("Referer", o.referer, before.referer);
  return h;
}

// aria2's "sha-256=<hex>" as the queue's "sha256:<hex>"; "" when the algorithm is not one we verify.
std::string checksumOf(const std::string& text) {
  static const std::map<std::string, std::string> algorithms = {
      {"md5", "md5"}, {"sha-1", "sha1"}, {"sha-256", "sha256"}, {"sha-512", "sha512"}};
  auto eq = text.find('=');
  if (eq == std::string::npos) return "";
  auto it = algorithms.find(ToLower(text.substr(0, eq)));
  std::string digest = text.substr(eq + 1);
  // Case is ignored for the algorithm name and for the hex check, but the digest is passed on as
  // it was sent: "SHA-256=AB" becomes "sha256:AB".
  if (it == algorithms.end() || digest.empty() || !isHex(ToLower(digest))) return "";
  return it->second + ":" + digest;
}

// aria2's exit code for a failed job, from what its error says: 3 not found, 24 authorisation
// failed, 2 timed out, 19 name not resolved, 6 other network problems, 9 disk full, 32 checksum,
// 29 the server failed; 1 when nothing more is known.
std::string errorCodeOf(const core::Job& j) {
  if (j.Verified == "mismatch" || j.ErrorKind == "checksum") return "32";
  const std::string text = ToLower(j.Error);
  if (j.ErrorKind == "not-found") return "3";
  if (j.ErrorKind == "forbidden") return "24";
  if (j.ErrorKind == "disk-full") return "9";
  if (j.ErrorKind == "server") return "29";
  if (j.ErrorKind == "unreachable") {
    if (text.find("timed out") != std::string::npos || text.find("timeout") != std::string::npos) return "2";
    if (text.find("resolve") != std::string::npos) return "19";
    return "6";
  }
  return "1";
}

// Which pieces of kPieceLength bytes are complete, as aria2's hex "bitfield" (first piece in the
// highest bit): every byte outside the ranges still to fetch, or the first Done bytes when the
// job has none.
std::string bitfieldOf(const core::Job& j, int64_t total, int64_t pieces) {
  std::vector<unsigned char> bytes(static_cast<size_t>((pieces + 7) / 8), 0);
  for (int64_t i = 0; i < pieces; i++) {
    const int64_t from = i * kPieceLength, to = std::min(total, from + kPieceLength) - 1;
    bool done;
    if (j.Status == core::StatusDone) done = true;
    else if (j.Segs.empty()) done = to < j.Done;
    else done = std::none_of(j.Segs.begin(), j.Segs.end(), [&](const core::Span& r) { return r.Cur <= r.End && r.Cur <= to && r.End >= from; });
    if (done) bytes[static_cast<size_t>(i / 8)] |= static_cast<unsigned char>(0x80 >> (i % 8));
  }
  return hex(bytes.data(), bytes.size());
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A proxy address without the user name and password it may carry.
std::string withoutCredentials(const std::string& url) {
  const auto scheme = url.find("://");
  const auto at = url.find('@', scheme == std::string::npos ? 0 : scheme + 3);
  if (at == std::string::npos || scheme == std::string::npos) return url;
  return url.substr(0, scheme + 3) + url.substr(at + 1);
}

// Whether path is folder or lies inside it (both absolute and normalised; no file system lookups).
bool insideFolder(const std::string& path, const std::string& folder) {
  const std::string f = std::filesystem::path(folder).lexically_normal().string();
  if (f.empty()) return false;
  const std::string withSlash = f.ends_with("/") ? f : f + "/";
  return path == f || path + "/" == withSlash || path.starts_with(withSlash);
}

// The link and then its mirrors, as aria2 lists a download's URIs.
Json urisOf(const core::Job& j) {
  Json uris = Json::array({Json{{"status", "used"}, {"uri", j.URL}}});
  for (const auto& m : j.Mirrors) uris.push_back(Json{{"status", "waiting"}, {"uri", m}});
  return uris;
}


// ---- torrents ----

bool isTorrent(const core::Job& j) { return j.Kind == torrent::kindTorrent || torrent::IsTorrentLink(j.URL); }

std::string yesNo(bool b) { return b ? "true" : "false"; }

// A torrent job as the remote control shows it: what the torrent holds (from the session while
// it runs or seeds, else from its resume data, else from its .torrent file or magnet link; nothing
// is fetched for it) and its live figures while it is in the session.
struct TorrentView {
  torrent::TorrentInfo info;
  std::optional<torrent::TorrentStatus> live;
};

TorrentView torrentOf(const core::Job& j) {
  TorrentView v;
  v.live = torrent::StatusOf(j.ID);
  if (auto saved = torrent::SavedInfo(j)) {
    v.info = std::move(*saved);
  } else if (const auto src = torrent::sourceOf(j.URL); src == torrent::Source::file || src == torrent::Source::magnet) {
    if (auto inspected = torrent::Inspect(Context::Background(), j.URL); inspected.ok()) {
      v.info = std::move(*inspected);
      for (auto& f : v.info.Files)
        f.Selected = std::find(j.TorrentSkip.begin(), j.TorrentSkip.end(), f.Index) == j.TorrentSkip.end();
    }
  }
  if (v.live) {
    const torrent::TorrentStatus& t = *v.live;
    if (!t.Files.empty()) {
      v.info.Files = t.Files;  // with their progress, named as they are written
      v.info.HasMetadata = true;
      v.info.MultiFile = t.MultiFile;
      v.info.PieceLength = t.PieceLength;
      v.info.Pieces = t.Pieces;
    }
    if (v.info.Name.empty()) v.info.Name = t.Name;
    if (!t.Trackers.empty()) v.info.Trackers = t.Trackers;
    if (v.info.InfoHash.empty()) v.info.InfoHash = t.InfoHash;
  } else if (j.Status == core::StatusDone) {
    for (auto& f : v.info.Files) f.Done = f.Selected ? f.Size : 0;
  }
  if (v.info.InfoHash.empty()) v.info.InfoHash = j.InfoHash;
  return v;
}

// How many files the torrent has, as its indexes count them.
int fileCount(const torrent::TorrentInfo& t) {
  int n = 0;
  for (const auto& f : t.Files) n = std::max(n, f.Index + 1);
  return n;
}

// The bytes of aria2.addTorrent's base64 text; none when it is not base64.
std::optional<std::string> base64Decoded(const std::string& text) {
  const bool base64 = std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=' || std::isspace(static_cast<unsigned char>(c));
  });
  if (!base64) return std::nullopt;
  gsize size = 0;
  guchar* raw = g_base64_decode(text.c_str(), &size);
  std::string out(reinterpret_cast<const char*>(raw), size);
  g_free(raw);
  return out;
}

// A peer id as aria2 gives it: every byte but ASCII letters and digits percent-encoded ("-" too).
std::string peerIdText(const std::string& hexID) {
  std::string out;
  for (size_t i = 0; i + 1 < hexID.size(); i += 2) {
    const auto c = static_cast<unsigned char>(std::stoi(hexID.substr(i, 2), nullptr, 16));
    if (g_ascii_isalnum(static_cast<gchar>(c))) {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

// Where aria2's page of a list of `size` lies: from offset on, at most num; a negative offset
// counts from the end, and that page runs backwards.
struct Page {
  size_t first = 0, count = 0;
  bool backwards = false;
};
Page pageOf(int64_t offset, int64_t num, int64_t size) {
  num = std::max<int64_t>(num, 0);
  if (offset >= 0) {
    const int64_t first = std::min(offset, size);
    return {static_cast<size_t>(first), static_cast<size_t>(std::min(num, size - first)), false};
  }
  const int64_t last = size + offset;
  if (last < 0 || num == 0) return {0, 0, true};
  const int64_t first = std::max<int64_t>(0, last - num + 1);
  return {static_cast<size_t>(first), static_cast<size_t>(last - first + 1), true};
}

}  // namespace

// A number the torrent does not have is refused: aria2 would take it and download none of the files.
Result<std::vector<int>> SkippedFiles(const Json& v, int files) {
  const Error wrong = optionError("select-file");
  auto text = optionText(v);
  if (!text || files <= 0) return wrong;
  auto number = [](std::string_view s, int64_t& out) {
    s = TrimSpace(s);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
  };
  std::vector<bool> chosen(static_cast<size_t>(files), false);
  for (const std::string& part : Split(*text, ',')) {
    const auto dash = part.find('-');
    int64_t from = 0, to = 0;
    if (dash == std::string::npos ? !number(part, from) : !number(part.substr(0, dash), from) || !number(part.substr(dash + 1), to))
      return wrong;
    if (dash == std::string::npos) to = from;
    if (from < 1 || to < from || to > files) return wrong;
    for (int64_t i = from; i <= to; i++) chosen[static_cast<size_t>(i - 1)] = true;
  }
  std::vector<int> skip;
  for (int i = 0; i < files; i++)
    if (!chosen[static_cast<size_t>(i)]) skip.push_back(i);
  return skip;
}

Result<JobOptions> ReadJobOptions(const Json& options) {
  JobOptions o;
  if (!options.is_object()) return o;
  for (auto it = options.begin(); it != options.end(); ++it) {
    auto taken = readJobOption(it.key(), *it, o);
    if (!taken.ok()) return taken.error();
  }
  return o;
}

// An option not given sets no bound: as with aria2 under the generous max-connection-per-server
// that AriaNg users set.
std::optional<int> ConnectionsOf(const JobOptions& o, int64_t servers) {
  if (!o.split && !o.perServer) return std::nullopt;
  int64_t n = queue::kMaxConnections;
  if (o.split) n = std::min(n, *o.split);
  if (o.perServer) n = std::min(n, *o.perServer * std::max<int64_t>(servers, 1));
  return static_cast<int>(n);
}

// Several queue states share the word "active", so a job that goes from probing to downloading
// keeps its word and onJob stays silent. The removed status is set only on the copies kept in
// removed_.
std::string StatusWord(const core::Status& s) {
  if (s == core::StatusQueued) return "waiting";
  if (s == core::StatusPaused) return "paused";
  if (s == core::StatusDone) return "complete";
  if (s == core::StatusError) return "error";
  if (s == kRemoved) return kRemoved;
  return "active";  // probing, downloading, verifying
}

Result<Json> ParseRequest(std::string_view text) { return ParseJson(text, {.maxBytes = kMaxRequestBytes}); }

Json RequestFromQuery(const char* method, const char* id, const char* params) {
  Json request = Json::object();
  if (method) request["method"] = method;
  if (id) request["id"] = id;
  if (params) {
    gsize size = 0;
    guchar* raw = g_base64_decode(params, &size);
    auto list = ParseRequest(std::string_view(reinterpret_cast<const char*>(raw), size));
    g_free(raw);
    request["params"] = list.ok() ? *list : Json("not a list");
  }
  return request;
}

bool ReadOnlyMethod(const std::string& m) { return std::find(kReadOnly.begin(), kReadOnly.end(), m) != kReadOnly.end(); }

// An ID that is already 16 lowercase hex digits is its own GID; another ID gives the first 8 bytes
// of its SHA-256 in hex. The result depends on the ID alone, so a job keeps its GID across
// restarts.
std::string GidOf(const std::string& id) {
  if (id.size() == 16 && isHex(id)) return id;
  std::string digest = sha256(id);
  return hex(reinterpret_cast<const unsigned char*>(digest.data()), 8);
}

// The parameters of one call (the token already taken off), with aria2's messages.
struct Dispatcher::Request {
  Caller caller;
  bool tokenFailed = false;  // a wrong token was seen: nothing more of this request is checked
  std::chrono::milliseconds delay{0};  // how late the answer is to go out
};

struct Dispatcher::Call {
  Json params;
  Request* request = nullptr;

  // An explicit null counts as absent, so a client can skip an optional parameter and still give a
  // later one.
  bool has(size_t i) const { return i < params.size() && !params[i].is_null(); }
  Result<Json> at(size_t i, Json::value_t type) const {
    if (i >= params.size()) return Errorf("The parameter at %d is required but missing.", i);
    const Json& v = params[i];
    // The JSON library gives signed and unsigned integers separate types, and a parsed
    // non-negative number is unsigned. Comparing types directly would refuse a plain 5, so
    // integers are tested with is_number_integer.
    bool fits = type == Json::value_t::number_integer ? v.is_number_integer() : v.type() == type;
    if (!fits) return Errorf("The parameter at %d has wrong type.", i);
    return v;
  }
  Result<std::string> text(size_t i) const {
    auto v = at(i, Json::value_t::string);
    if (!v.ok()) return v.error();
    return v->get<std::string>();
  }
  Result<int64_t> integer(size_t i) const {
    auto v = at(i, Json::value_t::number_integer);
    if (!v.ok()) return v.error();
    return v->get<int64_t>();
  }
  // An optional parameter: absent gives fallback.
  Result<Json> optional(size_t i, Json::value_t type, Json fallback) const {
    if (!has(i)) return fallback;
    return at(i, type);
  }
};

// The watch needs a weak pointer to the finished object, which cannot be had inside the
// constructor, so construction and watching are separate steps here.
std::shared_ptr<Dispatcher> Dispatcher::New(std::shared_ptr<app::App> app, std::shared_ptr<queue::Manager> manager,
                                            DispatcherOptions options) {
  std::shared_ptr<Dispatcher> d(new Dispatcher(std::move(app), std::move(manager), std::move(options)));
  // Records the present words before the watch starts, so a first report that brings no change
  // sends no notification. No lock is needed, as nothing else can reach the object yet.
  for (const core::Job& j : d->mgr_->List()) d->lastWord_[GidOf(j.ID)] = StatusWord(j.Status);
  std::weak_ptr<Dispatcher> weak = d;
  // The callback holds only a weak pointer: it does not keep the dispatcher alive, and a report
  // that comes after the last owner has gone is dropped.
  d->watchID_ = d->app_->WatchJobs([weak](const core::Job& job) {
    if (auto self = weak.lock()) self->onJob(job);
  });
  return d;
}

// The session ID is made once here and stays the same for the dispatcher's lifetime; 20 random
// bytes give 40 hex digits.
Dispatcher::Dispatcher(std::shared_ptr<app::App> app, std::shared_ptr<queue::Manager> manager,
                       DispatcherOptions options)
    : app_(std::move(app)), mgr_(std::move(manager)), opts_(std::move(options)), sessionID_([] {
        unsigned char b[20];
        if (RAND_bytes(b, sizeof b) != 1) return std::string(40, '0');
        return hex(b, sizeof b);
      }()) {}

Dispatcher::~Dispatcher() { app_->UnwatchJobs(watchID_); }

int Dispatcher::Subscribe(Subscriber fn) {
  std::lock_guard lk(mu_);
  // Held through a shared pointer so that notify can copy the list cheaply and a subscriber stays
  // valid while it is being called, even if it is removed meanwhile.
  subscribers_[++lastSubscriber_] = std::make_shared<const Subscriber>(std::move(fn));
  return lastSubscriber_;
}

// A notification that copied the list before this call may still reach the subscriber afterwards.
void Dispatcher::Unsubscribe(int id) {
  std::lock_guard lk(mu_);
  subscribers_.erase(id);
}

void Dispatcher::notify(const std::string& method, const std::string& gid) {
  Json n = {{"jsonrpc", "2.0"}, {"method", method}, {"params", Json::array({Json{{"gid", gid}}})}};
  std::vector<std::shared_ptr<const Subscriber>> to;
  {
    // Only the copying happens under the lock. Subscribers are called after it is released, so
    // they may call Subscribe or Unsubscribe, or take their time, without blocking on mu_.
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : subscribers_) to.push_back(s);
  }
  for (const auto& s : to) (*s)(n);
}

void Dispatcher::onJob(const core::Job& job) {
  const std::string gid = GidOf(job.ID), word = StatusWord(job.Status);
  std::string before;
  {
    std::lock_guard lk(mu_);
    auto [it, added] = lastWord_.try_emplace(gid, "");
    if (!added) before = it->second;
    // A report taken just before the job was removed arrives late: it is over.
    if (before == word || before == kRemoved) return;
    it->second = word;
    if (stopped(word)) stoppedAt_[gid] = nowMs();
  }
  if (word == "active") notify("aria2.onDownloadStart", gid);
  else if (word == "paused") notify("aria2.onDownloadPause", gid);
  else if (word == "complete") {
    // aria2 tells a torrent's files complete apart from the end of its seeding; here the download
    // is complete once its files are, and seeding goes on beside the queue.
    if (isTorrent(job)) notify("aria2.onBtDownloadComplete", gid);
    notify("aria2.onDownloadComplete", gid);
  }
  else if (word == "error") notify("aria2.onDownloadError", gid);
}

// ---- envelope ----

Json Dispatcher::Answer(std::string_view text, const Caller& caller, std::chrono::milliseconds* delay) {
  if (delay) *delay = {};
  auto request = ParseRequest(text);
  if (!request.ok()) {
    return Json{{"id", nullptr}, {"jsonrpc", "2.0"}, {"error", {{"code", kParseError}, {"message", "Parse error."}}}};
  }
  return Handle(*request, caller, delay);
}

std::string Dispatcher::HandleText(std::string_view text, const Caller& caller, std::chrono::milliseconds* delay) {
  Json answer = Answer(text, caller, delay);
  return answer.is_null() ? "" : DumpCompact(answer);
}

Json Dispatcher::Handle(const Json& request, const Caller& caller, std::chrono::milliseconds* delay) {
  Request r{caller};
  Json answer = Json::array();
  if (request.is_array()) {
    for (const Json& one : request) answer.push_back(handleOne(one, r));
  } else {
    answer = handleOne(request, r);
  }
  if (delay) *delay = r.delay;
  return answer;
}

Result<Envelope> ReadEnvelope(const Json& request) {
  Envelope e;
  e.id = request.is_object() && request.contains("id") ? request["id"] : Json(nullptr);
  if (!request.is_object() || !request.contains("method") || !request["method"].is_string()) {
    return Error::New("Invalid Request.");
  }
  e.method = request["method"].get<std::string>();
  e.params = request.value("params", Json::array());
  if (e.params.is_null()) e.params = Json::array();
  if (!e.params.is_array()) return Error::New("Invalid Request.");
  return e;
}

Json Dispatcher::handleOne(const Json& request, Request& req) {
  auto envelope = ReadEnvelope(request);
  Json id = envelope.ok() ? envelope->id : request.is_object() && request.contains("id") ? request["id"] : Json(nullptr);
  auto fail = [&](int code, const std::string& message) {
    return Json{{"id", id}, {"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}};
  };
  if (!envelope.ok()) return fail(kInvalidRequest, envelope.error().message());
  Result<Json> r = invoke(envelope->method, std::move(envelope->params), req);
  if (!r.ok()) return fail(1, r.error().message());
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", *r}};
}

Result<Json> Dispatcher::invoke(const std::string& method, Json params, Request& req) {
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) {
    return Errorf("No such method: %s", method);
  }
  if (method.starts_with("aria2.") && !authorised(params, req)) return Error::New("Unauthorized");
  if (!req.caller.mayChange && !ReadOnlyMethod(method)) {
    return Errorf("%s changes downloads: send it as a POST request, or set a remote-control secret in Corvel's "
                  "settings and give it to the client as its token",
                  method);
  }
  Call call{std::move(params), &req};
  try {
    return run(method, call);
  } catch (const std::exception& e) {  // a library's exception must not end the server
    return Errorf("internal error: %s", e.what());
  }
}

// aria2's rule: a first parameter "token:…" is the token and is taken off the parameters,
// whether or not a secret is set; with a secret set, it must match.
bool Dispatcher::authorised(Json& params, Request& req) {
  std::string token;
  bool given = false;
  if (!params.empty() && params[0].is_string() && params[0].get<std::string>().starts_with("token:")) {
    token = params[0].get<std::string>().substr(6);
    given = true;
    params.erase(params.begin());
  }
  const std::string stored = app_->settings().RpcSecret;
  if (stored.empty()) return true;
  if (!given || req.tokenFailed) return false;
  const std::string digest = sha256(token);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(mu_);
    if (knownHash_ != stored) {
      knownHash_ = stored;
      passedTokens_.clear();
    }
    bool hit = false;
    // Every remembered token is compared, each in constant time.
    for (const auto& t : passedTokens_) hit |= CRYPTO_memcmp(t.data(), digest.data(), digest.size()) == 0;
    if (hit) return true;
  }
  const bool right = settings::VerifySecret(stored, token);
  std::lock_guard lk(mu_);
  if (!right) {
    req.tokenFailed = true;
    std::erase_if(failures_, [&](const auto& f) { return now - f.second.last > kForgetFailures; });
    Failures& f = failures_[req.caller.address];
    f.count++;
    f.last = now;
    req.delay = std::max(req.delay, TokenDelay(f.count));
    return false;
  }
  if (knownHash_ == stored && passedTokens_.size() < 8) passedTokens_.push_back(digest);
  return true;
}

Result<Json> Dispatcher::run(const std::string& m, Call& c) {
  auto gidCall = [&](auto fn) -> Result<Json> {
    auto g = c.text(0);
    if (!g.ok()) return g.error();
    auto j = job(*g);
    if (!j.ok()) return j.error();
    return fn(*j);
  };
  if (m == "aria2.addUri") return addUri(c);
  if (m == "aria2.addTorrent") return addTorrent(c);
  if (m == "aria2.getPeers") return getPeers(c);
  if (m == "aria2.addMetalink") {
    return Error::New("Metalink is not supported by Corvel: add the file's http(s) or ftp link with aria2.addUri");
  }
  if (m == "aria2.remove" || m == "aria2.forceRemove") return remove(c);
  if (m == "aria2.pause" || m == "aria2.forcePause") return pause(c);
  if (m == "aria2.unpause") return unpause(c);
  if (m == "aria2.pauseAll" || m == "aria2.forcePauseAll") {
    mgr_->PauseAll();
    return Json("OK");
  }
  if (m == "aria2.unpauseAll") {
    // Only paused downloads, as aria2 does (failed ones stay failed); one write for all.
    mgr_->ResumeAll(/*failedToo=*/false);
    return Json("OK");
  }
  if (m == "aria2.tellStatus") {
    auto g = c.text(0);
    if (!g.ok()) return g.error();
    auto keys = c.optional(1, Json::value_t::array, Json(nullptr));
    if (!keys.ok()) return keys.error();
    return status(*g, *keys);
  }
  if (m == "aria2.getUris") {
    return gidCall([](const core::Job& j) -> Result<Json> { return urisOf(j); });
  }
  if (m == "aria2.getFiles") {
    return gidCall([this](const core::Job& j) -> Result<Json> { return statusOf(j, Json::array({"files"}))["files"]; });
  }
  if (m == "aria2.getServers") return getServers(c);
  if (m == "aria2.tellActive") return tellList(c, "active");
  if (m == "aria2.tellWaiting") return tellList(c, "waiting");
  if (m == "aria2.tellStopped") return tellList(c, "stopped");
  if (m == "aria2.changePosition") return changePosition(c);
  if (m == "aria2.changeUri") return changeUri(c);
  if (m == "aria2.getOption") return getOption(c);
  if (m == "aria2.changeOption") return changeOption(c);
  if (m == "aria2.getGlobalOption") return getGlobalOption();
  if (m == "aria2.changeGlobalOption") return changeGlobalOption(c);
  if (m == "aria2.getGlobalStat") return getGlobalStat();
  if (m == "aria2.purgeDownloadResult") return purgeDownloadResult();
  if (m == "aria2.removeDownloadResult") return removeDownloadResult(c);
  if (m == "aria2.getVersion") {
    return Json{{"enabledFeatures", Json::array({"BitTorrent", "HTTPS", "Message Digest"})}, {"version", app::kVersion}};
  }
  if (m == "aria2.getSessionInfo") return Json{{"sessionId", sessionID_}};
  if (m == "aria2.saveSession") return Json("OK");  // queue.json is rewritten after every change
  if (m == "aria2.shutdown" || m == "aria2.forceShutdown") {
    if (opts_.shutdown) opts_.shutdown();
    return Json("OK");
  }
  if (m == "system.multicall") return multicall(c);
  if (m == "system.listMethods") return Json(kMethods);
  if (m == "system.listNotifications") return Json(kNotifications);
  return Errorf("No such method: %s", m);
}

// ---- lookups ----

Result<core::Job> Dispatcher::job(const std::string& gid) const {
  if (gid.empty() || gid.size() > 16 || !isHex(ToLower(gid))) return Errorf("Invalid GID %s", gid);
  const std::string want = ToLower(gid);
  // A whole gid is most often a job's own id: one lookup instead of a walk over the queue.
  if (want.size() == 16) {
    if (auto j = mgr_->Get(want)) return *j;
    std::lock_guard lk(mu_);
    for (const core::Job& r : removed_)
      if (GidOf(r.ID) == want) return r;
  }
  std::vector<core::Job> found;
  std::vector<std::string> ids;
  mgr_->ForEach([&](const core::Job& j) {
    if (GidOf(j.ID).starts_with(want)) ids.push_back(j.ID);
  });
  for (const std::string& id : ids)
    if (auto j = mgr_->Get(id)) found.push_back(std::move(*j));
  {
    std::lock_guard lk(mu_);
    for (const core::Job& j : removed_)
      if (GidOf(j.ID).starts_with(want)) found.push_back(j);
  }
  if (found.empty()) return Errorf("GID %s is not found", gid);
  if (found.size() > 1) return Errorf("GID %s is not unique", gid);
  return found.front();
}

Result<Json> Dispatcher::status(const std::string& gid, const Json& keys) const {
  auto j = job(gid);
  if (!j.ok()) return j.error();
  return statusOf(*j, keys);
}

namespace {

// Whether the keys asked for (none: all) include one that a torrent answers from its torrent.
bool wantsTorrent(const Json& keys) {
  static const std::set<std::string> torrentKeys = {"bitfield",   "bittorrent", "connections", "files",
                                                    "infoHash",   "numPieces",  "numSeeders",  "pieceLength",
                                                    "seeder",     "uploadLength", "uploadSpeed"};
  if (!keys.is_array() || keys.empty()) return true;
  return std::any_of(keys.begin(), keys.end(),
                     [](const Json& k) { return k.is_string() && torrentKeys.count(k.get<std::string>()); });
}

// aria2's keys of a BitTorrent download over those of s.
void addTorrentStatus(Json& s, const core::Job& j) {
  const TorrentView v = torrentOf(j);
  const torrent::TorrentInfo& t = v.info;
  const bool active = s["status"] == "active";
  s["infoHash"] = t.InfoHash;
  s["numSeeders"] = str(v.live ? v.live->Seeds : 0);
  s["seeder"] = yesNo(v.live ? v.live->Seeding : j.Status == core::StatusDone);
  s["uploadLength"] = str(v.live ? v.live->Uploaded : 0);
  s["uploadSpeed"] = str(v.live ? v.live->UploadSpeed : 0);
  if (active) s["connections"] = str(v.live ? v.live->Peers : j.Conns);
  s["numPieces"] = str(t.Pieces);
  s["pieceLength"] = str(t.PieceLength > 0 ? t.PieceLength : kTorrentPieceLength);
  // The pieces we have are known while the torrent is in the session, and of one finished whole.
  s.erase("bitfield");
  if (v.live && !v.live->Bitfield.empty()) {
    s["bitfield"] = v.live->Bitfield;
  } else if (j.Status == core::StatusDone && j.TorrentSkip.empty() && t.Pieces > 0) {
    std::vector<unsigned char> bytes(static_cast<size_t>((t.Pieces + 7) / 8), 0xff);
    if (t.Pieces % 8) bytes.back() = static_cast<unsigned char>(0xff << (8 - t.Pieces % 8));
    s["bitfield"] = hex(bytes.data(), bytes.size());
  }
  Json bt = Json::object();
  Json tiers = Json::array();
  for (const auto& tracker : t.Trackers) tiers.push_back(Json::array({tracker}));
  bt["announceList"] = tiers;
  if (t.HasMetadata) {
    if (!t.Comment.empty()) bt["comment"] = t.Comment;
    if (t.CreationDate > 0) bt["creationDate"] = t.CreationDate;  // a number in aria2's answer too
    bt["info"] = Json{{"name", t.Name}};
    bt["mode"] = t.MultiFile ? "multi" : "single";
  }
  s["bittorrent"] = bt;
  Json files = Json::array();
  for (const auto& f : t.Files) {
    files.push_back(Json{{"completedLength", str(f.Done)},
                         {"index", str(f.Index + 1)},
                         {"length", str(f.Size)},
                         {"path", JoinPath(j.Dir, f.Path)},
                         {"selected", yesNo(f.Selected)},
                         {"uris", Json::array()}});
  }
  // Before its metadata has come, a magnet link's download fetches that, as aria2 names it.
  if (files.empty()) {
    files.push_back(Json{{"completedLength", "0"},
                         {"index", "1"},
                         {"length", "0"},
                         {"path", "[METADATA]" + (t.Name.empty() ? t.InfoHash : t.Name)},
                         {"selected", "true"},
                         {"uris", Json::array()}});
  }
  s["files"] = files;
}

}  // namespace

Json Dispatcher::statusOf(const core::Job& j, const Json& keys) const {
  const std::string word = StatusWord(j.Status);
  const int64_t total = std::max<int64_t>(j.Size, 0);
  const int64_t speed = word == "active" ? j.Speed : 0;
  Json s = Json::object();
  s["gid"] = GidOf(j.ID);
  s["status"] = word;
  s["totalLength"] = str(total);
  s["completedLength"] = str(j.Done);
  s["uploadLength"] = "0";
  s["downloadSpeed"] = str(speed);
  s["uploadSpeed"] = "0";
  s["connections"] = str(word == "active" ? j.Conns : 0);
  const int64_t pieces = (total + kPieceLength - 1) / kPieceLength;
  if (pieces > 0) s["bitfield"] = bitfieldOf(j, total, pieces);
  s["numPieces"] = str(pieces);
  s["pieceLength"] = str(kPieceLength);
  s["dir"] = j.Dir;
  if (stopped(word)) {
    // 31: removed by the user.
    s["errorCode"] = word == "error" ? errorCodeOf(j) : word == kRemoved ? "31" : "0";
    s["errorMessage"] = word == "error" ? j.Error : "";
  }
  s["files"] = Json::array({Json{{"completedLength", str(j.Done)},
                                 {"index", "1"},
                                 {"length", str(total)},
                                 {"path", pathOf(j)},
                                 {"selected", "true"},
                                 {"uris", urisOf(j)}}});
  if (isTorrent(j) && wantsTorrent(keys)) addTorrentStatus(s, j);
  if (keys.is_array() && !keys.empty()) {
    Json picked = Json::object();
    for (const Json& k : keys)
      if (k.is_string() && s.contains(k.get<std::string>())) picked[k.get<std::string>()] = s[k.get<std::string>()];
    return picked;
  }
  return s;
}

// A page of one of aria2's lists: "active" and "waiting" (with paused) in queue order, "stopped"
// (finished, failed and removed jobs) in the order they stopped. Only the jobs of the page are
// copied.
std::vector<core::Job> Dispatcher::listed(std::string_view which, int64_t offset, int64_t num) const {
  if (which == "stopped") return stoppedPage(offset, num);
  const bool active = which == "active";
  // Asked of every job of the queue under its lock: the status itself, not its word, is compared.
  const queue::Manager::Filter in = [active](const core::Job& j) {
    const bool waiting = j.Status == core::StatusQueued || j.Status == core::StatusPaused;
    return active ? !waiting && j.Status != core::StatusDone && j.Status != core::StatusError : waiting;
  };
  if (offset >= 0) return mgr_->List(static_cast<size_t>(offset), static_cast<size_t>(std::max<int64_t>(num, 0)), in);
  const Page page = pageOf(offset, num, static_cast<int64_t>(mgr_->Count(in)));
  std::vector<core::Job> out = mgr_->List(page.first, page.count, in);
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<core::Job> Dispatcher::stoppedPage(int64_t offset, int64_t num) const {
  struct Stop {
    int64_t when;
    std::string id;
    int removedAt;  // its index in removed_, or -1 for a job of the queue
  };
  std::vector<Stop> stops;
  mgr_->ForEach([&](const core::Job& j) {
    if (j.Status == core::StatusDone || j.Status == core::StatusError) stops.push_back({j.FinishedAt, j.ID, -1});
  });
  std::vector<core::Job> out;
  {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < removed_.size(); i++) stops.push_back({removed_[i].FinishedAt, removed_[i].ID, static_cast<int>(i)});
    // When each stopped: as seen in this run, else as the record says (failures keep no time).
    for (Stop& s : stops) {
      auto seen = stoppedAt_.find(GidOf(s.id));
      if (seen != stoppedAt_.end()) s.when = seen->second;
    }
    std::stable_sort(stops.begin(), stops.end(), [](const Stop& a, const Stop& b) { return a.when < b.when; });
    const Page page = pageOf(offset, num, static_cast<int64_t>(stops.size()));
    for (size_t k = 0; k < page.count; k++) {
      const Stop& s = stops[page.backwards ? page.first + page.count - 1 - k : page.first + k];
      if (s.removedAt >= 0) out.push_back(removed_[static_cast<size_t>(s.removedAt)]);
      else out.emplace_back().ID = s.id;
    }
  }
  // The queue's jobs are read outside our lock; one removed meanwhile is left out.
  std::erase_if(out, [&](core::Job& j) {
    if (j.Status == kRemoved) return false;
    auto got = mgr_->Get(j.ID);
    if (got) j = std::move(*got);
    return !got;
  });
  return out;
}

// ---- methods ----

Result<Dispatcher::NewDownload> Dispatcher::newDownload(const Json& options, const std::string& url,
                                                      const std::vector<std::string>& mirrors) const {
  NewDownload d;
  queue::AddOptions& o = d.options;
  o.Mirrors = mirrors;
  const settings::Settings s = app_->settings();
  o.Dir = s.DownloadDir;
  o.AutoSort = s.AutoSort;
  JobOptions own;
  std::string out;
  for (auto it = options.begin(); it != options.end(); ++it) {
    const std::string& k = it.key();
    auto taken = readJobOption(k, *it, own);
    if (!taken.ok()) return taken.error();
    if (*taken) continue;
    if (k == "select-file") {
      d.selectFile = *it;
      continue;
    }
    auto text = optionText(*it);
    if (!text) continue;
    const std::string& value = *text;
    if (k == "dir") {
      if (value.empty()) continue;
      o.Dir = value.starts_with("/") ? value : JoinPath(s.DownloadDir, value);
      o.AutoSort = false;  // the folder the client chose, not a category below it
    } else if (k == "out") {
      out = value;
    } else if (k == "checksum") {
      o.Checksum = checksumOf(value);
      if (o.Checksum.empty()) return optionError(k);
    } else if (k == "pause") {
      if (value != "true" && value != "false") return optionError(k);
      o.Paused = value == "true";
    }
    // Other options of aria2's are ignored, as aria2 ignores options it does not take here.
  }
  o.Connections = ConnectionsOf(own, serversOf(url, o.Mirrors)).value_or(0);
  o.SpeedLimit = own.limit.value_or(0);
  d.headers = headersOf(own);
  // "out" may name folders below "dir", which are made as needed; never a way out of it.
  if (!out.empty()) {
    std::filesystem::path rel = std::filesystem::path(out).lexically_normal();
    if (rel.is_absolute() || rel.empty() || *rel.begin() == ".." || !rel.has_filename()) return optionError("out");
    o.Filename = rel.filename().string();
    if (rel.has_parent_path()) o.Dir = JoinPath(o.Dir, rel.parent_path().string());
  }
  o.Dir = std::filesystem::path(o.Dir).lexically_normal().string();
  while (o.Dir.size() > 1 && o.Dir.back() == '/') o.Dir.pop_back();
  // Without a secret any program of this machine may call: it must not choose where files land
  // (a file in ~/.config/autostart runs at the next login).
  if (s.RpcSecret.empty() && !insideFolder(o.Dir, s.DownloadDir)) {
    return Errorf("without a remote-control secret, downloads go only into the download folder %s or a folder "
                  "inside it: set a secret in Corvel's settings to choose other folders",
                  s.DownloadDir);
  }
  return d;
}

Result<Json> Dispatcher::added(const std::string& id, const Json& position) {
  if (position.is_number_integer()) {
    Call move{Json::array({GidOf(id), position, "POS_SET"})};
    (void)changePosition(move);
  }
  return Json(GidOf(id));
}

Result<Json> Dispatcher::addUri(Call& c) {
  auto uris = c.at(0, Json::value_t::array);
  if (!uris.ok()) return uris.error();
  if (uris->empty()) return Error::New("URI is not provided.");
  for (const Json& u : *uris)
    if (!u.is_string()) return Error::New("The parameter at 0 has wrong type.");
  auto options = c.optional(1, Json::value_t::object, Json::object());
  if (!options.ok()) return options.error();
  auto position = c.optional(2, Json::value_t::number_integer, Json(nullptr));
  if (!position.ok()) return position.error();

  // Several URIs are mirrors of one file, as in aria2: the first is the download's link.
  const std::string url = (*uris)[0].get<std::string>();
  std::vector<std::string> mirrors;
  for (size_t i = 1; i < uris->size(); i++) mirrors.push_back((*uris)[i].get<std::string>());
  auto d = newDownload(*options, url, mirrors);
  if (!d.ok()) return d.error();
  // The files of a magnet link (or of a .torrent fetched later) are known only once it runs;
  // taking the choice and downloading every file would be worse than saying so.
  if (d->selectFile && torrent::IsTorrentLink(url)) {
    return Error::New("select-file cannot be given with a magnet link or a .torrent link, whose files are not "
                      "known yet: add it, then choose its files with aria2.changeOption once its metadata has come");
  }
  // "out" names no file of a torrent, as in addTorrent.
  if (torrent::IsTorrentLink(url)) d->options.Filename.clear();
  auto id = mgr_->AddWith(url, d->headers, d->options);
  if (!id.ok()) return id.error();
  return added(*id, *position);
}

// The torrent is kept in the state folder under its info-hash and added as a download of that
// file. aria2 takes the URIs as web seeds, which are not used here.
Result<Json> Dispatcher::addTorrent(Call& c) {
  auto text = c.text(0);
  if (!text.ok()) return text.error();
  auto uris = c.optional(1, Json::value_t::array, Json::array());
  if (!uris.ok()) return uris.error();
  for (const Json& u : *uris)
    if (!u.is_string()) return Error::New("The parameter at 1 has wrong type.");
  auto options = c.optional(2, Json::value_t::object, Json::object());
  if (!options.ok()) return options.error();
  auto position = c.optional(3, Json::value_t::number_integer, Json(nullptr));
  if (!position.ok()) return position.error();

  auto bytes = base64Decoded(*text);
  if (!bytes) return Error::New("the torrent is not base64 text: send the .torrent file's bytes in base64");
  auto ti = torrent::parseTorrentFile(*bytes);
  if (!ti.ok()) return ti.error();
  // A torrent that cannot be downloaded safely (names, file count) is refused now, not later.
  if (auto plan = torrent::planFiles((*ti)->files(), ""); !plan.ok()) return plan.error();
  std::string state = opts_.stateDir;
  if (state.empty()) {
    auto dir = queue::StateDir();
    if (!dir.ok()) return dir.error();
    state = *dir;
  }
  std::error_code ec;
  const std::string folder = std::filesystem::absolute(JoinPath(state, "torrents"), ec).lexically_normal().string();
  std::filesystem::create_directories(folder, ec);
  const std::string path = JoinPath(folder, torrent::hashText((*ti)->info_hashes()) + ".torrent");
  auto d = newDownload(*options, path, {});
  if (!d.ok()) return d.error();
  // "out" names no file of a torrent: its files keep their names (aria2 ignores it too).
  d->options.Filename.clear();
  if (d->selectFile) {
    auto skip = SkippedFiles(*d->selectFile, (*ti)->num_files());
    if (!skip.ok()) return skip.error();
    d->options.TorrentSkip = std::move(*skip);
  }
  // Kept only once every option was taken: a refused call leaves no file behind.
  if (Error e = WriteFileAtomic(path, *bytes, 0600)) {
    return Errorf("couldn't keep the torrent: %w — check that %s can be written", e, folder);
  }
  auto id = mgr_->AddWith(path, d->headers, d->options);
  if (!id.ok()) return id.error();
  return added(*id, *position);
}

// The peers of a torrent in the session; none for a download that is no torrent, as in aria2.
Result<Json> Dispatcher::getPeers(Call& c) {
  auto g = c.text(0);
  if (!g.ok()) return g.error();
  auto j = job(*g);
  if (!j.ok()) return j.error();
  Json out = Json::array();
  for (const torrent::PeerInfo& p : torrent::PeersOf(j->ID)) {
    out.push_back(Json{{"amChoking", yesNo(p.AmChoking)},
                       {"bitfield", p.Bitfield},
                       {"downloadSpeed", str(p.DownSpeed)},
                       {"ip", p.IP},
                       {"peerChoking", yesNo(p.PeerChoking)},
                       {"peerId", peerIdText(p.PeerID)},
                       {"port", str(p.Port)},
                       {"seeder", yesNo(p.Seed)},
                       {"uploadSpeed", str(p.UpSpeed)}});
  }
  return out;
}

Result<Json> Dispatcher::pause(Call& c) {
  auto g = c.text(0);
  if (!g.ok()) return g.error();
  auto j = job(*g);
  if (!j.ok()) return j.error();
  const std::string gid = GidOf(j->ID);
  // A job being verified is nearly done: the queue lets it finish.
  const bool pausable = j->Status == core::StatusQueued || j->Status == core::StatusProbing ||
                        j->Status == core::StatusDownloading;
  if (!pausable) return Errorf("GID#%s cannot be paused now", gid);
  if (Error e = mgr_->Pause(j->ID)) return e;
  // As in aria2, a download paused while running goes to the front of the waiting list: in
  // front of the first waiting job in queue order.
  if (j->Status != core::StatusQueued) {
    long at = 0;
    for (const core::Job& x : mgr_->List()) {
      if (x.ID == j->ID) continue;
      const std::string w = StatusWord(x.Status);
      if (w == "waiting" || w == "paused") {
        (void)mgr_->MoveTo(j->ID, at);
        break;
      }
      at++;
    }
  }
  return Json(gid);
}

Result<Json> Dispatcher::unpause(Call& c) {
  auto g = c.text(0);
  if (!g.ok()) return g.error();
  auto j = job(*g);
  if (!j.ok()) return j.error();
  const std::string gid = GidOf(j->ID);
  // Only paused downloads qualify; a failed one is refused here, just as unpauseAll passes it
  // over.
  if (j->Status != core::StatusPaused) return Errorf("GID#%s cannot be unpaused now", gid);
  if (Error e = mgr_->Resume(j->ID)) return e;
  return Json(gid);
}

// Takes the download off the queue (its file stays, as in aria2) and keeps its result in the
// stopped list until removeDownloadResult or purgeDownloadResult.
Result<Json> Dispatcher::remove(Call& c) {
  auto g = c.text(0);
  if (!g.ok()) return g.error();
  auto j = job(*g);
  if (!j.ok()) return j.error();
  const std::string gid = GidOf(j->ID);
  if (stopped(StatusWord(j->Status))) return Errorf("Active Download not found for GID#%s", gid);
  mgr_->Remove(j->ID);
  core::Job result = *j;
  result.Status = kRemoved;
  result.FinishedAt = nowMs();
  result.Speed = 0;
  result.Conns = 0;
  {
    std::lock_guard lk(mu_);
    removed_.push_back(std::move(result));
    if (removed_.size() > opts_.keptResults) removed_.erase(removed_.begin());
    lastWord_[gid] = kRemoved;
    stoppedAt_[gid] = result.FinishedAt;
  }
  notify("aria2.onDownloadStop", gid);
  return Json(gid);
}

Result<Json> Dispatcher::tellList(Call& c, std::string_view which) {
  size_t keysAt = 0;
  int64_t offset = 0, num = std::numeric_limits<int64_t>::max();
  if (which != "active") {
    auto o = c.integer(0);
    if (!o.ok()) return o.error();
    auto n = c.integer(1);
    if (!n.ok()) return n.error();
    offset = *o;
    num = std::max<int64_t>(*n, 0);
    keysAt = 2;
  }
  auto keys = c.optional(keysAt, Json::value_t::array, Json(nullptr));
  if (!keys.ok()) return keys.error();
  Json out = Json::array();
  for (const core::Job& j : listed(which, offset, num)) out.push_back(statusOf(j, *keys));
  return out;
}

// One entry per live connection; the job's speed is shared evenly among them (the engine
// measures speed per job, not per connection).
Result<Json> Dispatcher::getServers(Call& c) {
  auto g = c.text(0);
  if (!g.ok()) return g.error();
  auto j = job(*g);
  if (!j.ok()) return j.error();
  if (StatusWord(j->Status) != "active") return Errorf("No active download for GID#%s", GidOf(j->ID));
  Json servers = Json::array();
  // Until a resolved address is known, the job's own one stands in for it.
  const std::string current = j->ResolvedURL.empty() ? j->URL : j->ResolvedURL;
  // With no connections the loop does not run, so the division cannot be by zero. A speed of 1000
  // over 3 connections shows 333 for each.
  for (int i = 0; i < j->Conns; i++) {
    servers.push_back({{"currentUri", current}, {"downloadSpeed", str(j->Speed / j->Conns)}, {"uri", j->URL}});
  }
  return Json::array({Json{{"index", "1"}, {"servers", servers}}});
}

// Moves a download within the waiting list (waiting and paused jobs) and answers its new
// position there; the queue keeps running and finished jobs where they stand.
Result<Json> Dispatcher::changePosition(Call& c) {
  auto g = c.text(0);
  if (!g.ok()) return g.error();
  auto pos = c.integer(1);
  if (!pos.ok()) return pos.error();
  auto how = c.text(2);
  if (!how.ok()) return how.error();
  if (*how != "POS_SET" && *how != "POS_CUR" && *how != "POS_END") return Error::New("Illegal argument.");
  auto j = job(*g);
  if (!j.ok()) return j.error();
  const std::string gid = GidOf(j->ID);
  // Positions are counted as if the moved job were already taken out. For the queue A active, B
  // waiting, C done, D paused, E waiting, moving E gives waitingAt {1, 3} and current 2.
  long others = 0;             // jobs of the queue order without this one, so far
  std::vector<long> waitingAt;  // where the other waiting jobs stand in that order
  long current = -1;
  for (const core::Job& x : mgr_->List()) {
    const std::string w = StatusWord(x.Status);
    const bool waiting = w == "waiting" || w == "paused";
    if (x.ID == j->ID) {
      // current stays -1, which is reported as an error after the loop.
      if (!waiting) break;
      current = static_cast<long>(waitingAt.size());
      continue;
    }
    if (waiting) waitingAt.push_back(others);
    others++;
  }
  if (current < 0) return Errorf("GID#%s not found in the waiting queue.", gid);
  const long count = static_cast<long>(waitingAt.size());  // the other waiting jobs
  if (count == 0) return Json(0);  // alone in the waiting list: nothing to move past
  const long by = static_cast<long>(std::clamp<int64_t>(*pos, -(int64_t{1} << 40), int64_t{1} << 40));  // no overflow below
  // POS_END counts from behind the last one, so 0 means last and -1 the place before it. Moving E
  // from the example above, POS_SET 0 gives want 0 and queue place 1, in front of B; POS_END 0
  // gives want 2, which equals count, and so place 4, just behind D. Positions out of range are
  // clamped to the nearest end, not refused.
  const long want = std::clamp<long>(*how == "POS_SET" ? by : *how == "POS_CUR" ? current + by : count + by, 0L, count);
  // In front of the waiting job now at that place, or just behind the last one.
  if (Error e = mgr_->MoveTo(j->ID, want < count ? waitingAt[want] : waitingAt.back() + 1)) return e;
  return Json(want);
}

// A job here has one address: a deleted address must be replaced by an added one.
Result<Json> Dispatcher::changeUri(Call& c) {
  auto g = c.text(0);
  if (!g.ok()) return g.error();
  auto index = c.integer(1);
  if (!index.ok()) return index.error();
  auto del = c.at(2, Json::value_t::array);
  if (!del.ok()) return del.error();
  auto add = c.at(3, Json::value_t::array);
  if (!add.ok()) return add.error();
  for (const Json& u : *del)
    if (!u.is_string()) return Error::New("The parameter at 2 has wrong type.");
  for (const Json& u : *add)
    if (!u.is_string()) return Error::New("The parameter at 3 has wrong type.");
  auto j = job(*g);
  if (!j.ok()) return j.error();
  // aria2 counts files from 1, and a download here has exactly one.
  if (*index != 1) return Error::New("fileIndex is out of range");
  int64_t deleted = 0;
  for (const Json& u : *del) deleted += u.get<std::string>() == j->URL ? 1 : 0;
  // The same address listed twice for deletion still counts as one.
  deleted = std::min<int64_t>(deleted, 1);
  // With nothing to add, deleting the job's address is refused, while deleting one it does not
  // have changes nothing and answers [0, 0].
  if (add->empty()) {
    if (deleted > 0) {
      return Error::New("a download here has exactly one address: give its replacement in the addUris list");
    }
    return Json::array({0, 0});
  }
  // Only the first added address is used. It replaces the present one even if the client did not
  // list that for deletion; the answer is then [0, 1].
  if (Error e = mgr_->ChangeURL(j->ID, (*add)[0].get<std::string>())) return e;
  return Json::array({deleted, 1});
}

Result<Json> Dispatcher::removeDownloadResult(Call& c) {
  auto g = c.text(0);
  if (!g.ok()) return g.error();
  auto j = job(*g);
  if (!j.ok()) return j.error();
  const std::string word = StatusWord(j->Status), gid = GidOf(j->ID);
  if (!stopped(word)) return Errorf("Could not remove download result of GID#%s", gid);
  if (word == kRemoved) {
    std::lock_guard lk(mu_);
    std::erase_if(removed_, [&](const core::Job& r) { return r.ID == j->ID; });
  } else {
    mgr_->Remove(j->ID);  // the file stays
  }
  {
    std::lock_guard lk(mu_);
    lastWord_.erase(gid);
    stoppedAt_.erase(gid);
  }
  return Json("OK");
}

Result<Json> Dispatcher::purgeDownloadResult() {
  for (const core::Job& j : listed("stopped", 0, std::numeric_limits<int64_t>::max())) {
    if (j.Status == kRemoved) continue;
    mgr_->Remove(j.ID);
  }
  std::lock_guard lk(mu_);
  for (const core::Job& j : removed_) lastWord_.erase(GidOf(j.ID));
  removed_.clear();
  stoppedAt_.clear();
  return Json("OK");
}

Result<Json> Dispatcher::getGlobalStat() {
  int64_t speed = 0, upload = 0, active = 0, waiting = 0, done = 0;
  std::vector<std::string> torrents;
  mgr_->ForEach([&](const core::Job& j) {
    const std::string w = StatusWord(j.Status);
    if (w == "active") active++, speed += j.Speed;
    else if (w == "waiting" || w == "paused") waiting++;
    else done++;
    if (isTorrent(j)) torrents.push_back(j.ID);
  });
  for (const std::string& id : torrents) {
    if (auto t = torrent::StatusOf(id)) upload += t->UploadSpeed;
  }
  {
    std::lock_guard lk(mu_);
    done += static_cast<int64_t>(removed_.size());
  }
  return Json{{"downloadSpeed", str(speed)}, {"numActive", str(active)},   {"numStopped", str(done)},
              {"numStoppedTotal", str(done)}, {"numWaiting", str(waiting)}, {"uploadSpeed", str(upload)}};
}

// The options that mean something here, with aria2's names and string values (in aria2's
// alphabetical order).
Result<Json> Dispatcher::getGlobalOption() {
  const settings::Settings s = app_->settings();
  Json o = Json::object();
  if (s.ProxyMode == "manual" && !s.ProxyURL.empty()) o["all-proxy"] = withoutCredentials(s.ProxyURL);
  o["allow-overwrite"] = "false";      // a taken name gets a number instead
  o["auto-file-renaming"] = "true";
  o["continue"] = "true";              // interrupted downloads resume
  o["dir"] = s.DownloadDir;
  o["enable-rpc"] = "true";
  o["max-concurrent-downloads"] = str(s.MaxConcurrent);
  o["max-connection-per-server"] = str(s.Segments);  // every connection of a download goes to its server
  o["max-download-limit"] = "0";
  o["max-download-result"] = str(static_cast<int64_t>(opts_.keptResults));
  o["max-overall-download-limit"] = str(s.SpeedLimitKB * 1024);
  o["rpc-listen-port"] = str(s.RpcPort);
  o["split"] = str(s.Segments);
  return o;
}

// The options that map onto settings are saved as the settings sheet saves them; aria2's other
// options are ignored, as aria2 ignores options it cannot change at run time.
Result<Json> Dispatcher::changeGlobalOption(Call& c) {
  auto options = c.at(0, Json::value_t::object);
  if (!options.ok()) return options.error();
  settings::Settings s = app_->settings();
  for (auto it = options->begin(); it != options->end(); ++it) {
    const std::string& k = it.key();
    int64_t n = 0;
    if (k == "max-overall-download-limit") {
      if (!parseSize(*it, n)) return optionError(k);
      // KiB here; a limit below 1 KiB/s rounds up rather than down to "no limit".
      s.SpeedLimitKB = n == 0 ? 0 : (n + 1023) / 1024;
      if (s.SpeedLimitKB > 0) s.LastLimitKB = s.SpeedLimitKB;
    } else if (k == "max-concurrent-downloads") {
      // A value the settings would clamp is refused: "OK" means the value asked for is the one applied.
      if (!parseInt(*it, 1, n) || n > settings::kMaxConcurrentDownloads) return optionError(k);
      s.MaxConcurrent = n;
    } else if (k == "split") {
      if (!parseInt(*it, 1, n) || n > settings::kMaxSegments) return optionError(k);
      s.Segments = n;
    } else if (k == "dir") {
      if (!it->is_string() || !it->get<std::string>().starts_with("/")) return optionError(k);
      s.DownloadDir = it->get<std::string>();
    }
  }
  if (s == app_->settings()) return Json("OK");
  auto r = app_->SaveSettings(s);
  if (r.err) return r.err;
  return Json("OK");
}

Result<Json> Dispatcher::getOption(Call& c) {
  auto g = c.text(0);
  if (!g.ok()) return g.error();
  auto j = job(*g);
  if (!j.ok()) return j.error();
  const settings::Settings s = app_->settings();
  Json o = Json::object();
  o["allow-overwrite"] = "false";
  o["auto-file-renaming"] = "true";
  if (!j->Checksum.empty()) {
    auto colon = j->Checksum.find(':');
    std::string algo = j->Checksum.substr(0, colon);
    if (algo.starts_with("sha")) algo.insert(3, "-");
    o["checksum"] = algo + "=" + j->Checksum.substr(colon == std::string::npos ? 0 : colon + 1);
  }
  o["continue"] = "true";
  o["dir"] = j->Dir;
  // One string of "Name: value" lines, each ending in a line feed, as aria2 gives it; User-Agent
  // and Referer are options of their own.
  std::string headers;
  for (const auto& [name, values] : j->Headers) {
    if (name == "User-Agent" || name == "Referer") continue;
    for (const auto& v : values) headers += name + ": " + v + "\n";
  }
  if (!headers.empty()) o["header"] = headers;
  const HeaderParts parts = headerPartsOf(j->Headers);
  // The connections the download opens, as split, and per server what gives them.
  const int64_t count = j->Connections > 0 ? j->Connections : s.Segments;
  const int64_t servers = serversOf(j->URL, j->Mirrors);
  o["max-connection-per-server"] = str((count + servers - 1) / servers);
  o["max-download-limit"] = str(j->SpeedLimit);
  if (!j->Filename.empty()) o["out"] = j->Filename;
  if (parts.referer) o["referer"] = *parts.referer;
  o["split"] = str(count);
  if (parts.userAgent) o["user-agent"] = *parts.userAgent;
  return o;
}

namespace {

// The files "select-file" chooses of the download's torrent, as the files it skips: taken at once
// while the torrent runs, kept for its next run while it is paused or waiting.
Result<std::vector<int>> selectedFiles(const core::Job& j, const Json& value) {
  const std::string gid = GidOf(j.ID);
  if (!isTorrent(j)) {
    return Errorf("Cannot change option for GID#%s: select-file chooses the files of a torrent, and this download "
                  "is not one",
                  gid);
  }
  const TorrentView v = torrentOf(j);
  if (!v.info.HasMetadata) {
    return Errorf("Cannot change option for GID#%s: the torrent's files are not known yet: choose them once its "
                  "metadata has come",
                  gid);
  }
  return SkippedFiles(value, fileCount(v.info));
}

}  // namespace

// The per-download options change here; the limit at once, the connections from the next
// take-over, the request headers only while the download does not run (aria2 would restart it).
Result<Json> Dispatcher::changeOption(Call& c) {
  auto g = c.text(0);
  if (!g.ok()) return g.error();
  auto options = c.at(1, Json::value_t::object);
  if (!options.ok()) return options.error();
  auto j = job(*g);
  if (!j.ok()) return j.error();
  const std::string gid = GidOf(j->ID), word = StatusWord(j->Status);
  if (stopped(word)) return Errorf("Cannot change option for GID#%s", gid);
  JobOptions own;
  std::optional<std::vector<int>> skip;
  for (auto it = options->begin(); it != options->end(); ++it) {
    if (it.key() == "select-file") {
      auto s = selectedFiles(*j, *it);
      if (!s.ok()) return s.error();
      skip = std::move(*s);
      continue;
    }
    auto taken = readJobOption(it.key(), *it, own);
    if (!taken.ok()) return taken.error();
    if (!*taken) {
      return Errorf("Cannot change option for GID#%s: %s cannot be changed here; a download's own options are "
                    "split, max-connection-per-server, max-download-limit, header, user-agent and referer, and "
                    "select-file of a torrent",
                    gid, it.key());
    }
  }
  queue::OptionChange change;
  change.Connections = ConnectionsOf(own, serversOf(j->URL, j->Mirrors));
  change.SpeedLimit = own.limit;
  if (own.headers()) {
    if (word == "active") {
      return Errorf("Cannot change option for GID#%s: header, user-agent and referer change only while the "
                    "download is paused; pause it, change them, then unpause it",
                    gid);
    }
    change.Headers = headersOf(own, headerPartsOf(j->Headers));
  }
  change.TorrentSkip = skip;
  if (Error e = mgr_->ChangeOptions(j->ID, change)) {
    return skip ? Errorf("Cannot change option for GID#%s: %w", gid, e) : e;
  }
  return Json("OK");
}

// Each inner call is answered as [result] or as its error {"code", "message"}; each carries its
// own token.
Result<Json> Dispatcher::multicall(Call& c) {
  auto calls = c.at(0, Json::value_t::array);
  if (!calls.ok()) return calls.error();
  Json out = Json::array();
  for (const Json& call : *calls) {
    auto fail = [&](const std::string& message) { out.push_back(Json{{"code", 1}, {"message", message}}); };
    if (!call.is_object() || !call.contains("methodName") || !call["methodName"].is_string()) {
      fail("Missing methodName.");
      continue;
    }
    const std::string name = call["methodName"].get<std::string>();
    if (name == "system.multicall") {
      fail("Recursive system.multicall forbidden.");
      continue;
    }
    Json params = call.value("params", Json::array());
    if (!params.is_array()) {
      fail("Missing params.");
      continue;
    }
    Result<Json> r = invoke(name, std::move(params), *c.request);
    if (r.ok()) out.push_back(Json::array({*r}));
    else fail(r.error().message());
  }
  return out;
}

}  // namespace corvel::rpc
