/*
 * Turns playlist text into the lists the stream downloader works from. The downloader tries
 * parseMaster first and, if variants come back, fetches the front one and passes its text to
 * parseMedia; an empty variant list means the body in hand is parsed as a media playlist itself.
 * Both split the body with playlistLines, read tags through parseAttrs and make every address
 * absolute through resolve, so base must be the address the body was fetched from. No state is
 * kept between calls: a playlist's running sequence number and key live in locals of parseMedia.
 */
#include "core/hls.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include "base/strings.h"
#include "core/naming.h"

namespace corvel::core {

namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// An absolute URL parsed by libcurl, or a null handle.
UrlHandle parseURL(std::string_view text) {
  UrlHandle u(curl_url(), curl_url_cleanup);
  if (!u) return u;
  // The copy into a std::string supplies the terminating NUL that libcurl needs and a string_view
  // lacks. The flag admits schemes this libcurl cannot transfer.
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    u.reset();
  return u;
}

// Copies the part and frees libcurl's allocation. An absent part and a failed extraction both give
// nullopt.
std::optional<std::string> urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// Decimal signed 64-bit: 0 when unparsable, clamped to the 64-bit range when too large.
int64_t parseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // The whole text must be digits: from_chars alone would accept the leading 12 of "12a", which
  // here yields 0.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  uint64_t v = 0;
  auto [_, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  constexpr uint64_t maxPos = std::numeric_limits<int64_t>::max();
  // The magnitude is held unsigned, and a negative number may be one larger than a positive one:
  // 9223372036854775808 is clamped when positive but exact after a minus sign.
  if (ec == std::errc::result_out_of_range || v > maxPos + (neg ? 1 : 0))
    return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  // The smallest value is returned by name because its magnitude does not fit in int64_t and so
  // cannot be negated there.
  if (neg) return v == maxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

// Two digits make one byte, in either case: "1aF0" gives 0x1A 0xF0. An odd length or a non-hex
// character gives nullopt, while empty input gives an empty string.
std::optional<std::string> decodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The body without carriage returns, split at line feeds, each line trimmed.
std::vector<std::string> playlistLines(std::string_view body) {
  std::string text;
  text.reserve(body.size());
  for (char c : body)
    if (c != '\r') text += c;
  std::vector<std::string> lines;
  for (auto& l : Split(text, '\n')) lines.emplace_back(TrimSpace(l));
  return lines;
}

Error refusal(Error e) { return Permanent(e); }

}  // namespace

bool IsHLS(std::string_view link, std::string_view contentType) {
  // A substring match, so both "application/vnd.apple.mpegurl" and "audio/x-mpegurl;
  // charset=utf-8" qualify whatever the link looks like.
  if (ToLower(contentType).find("mpegurl") != std::string::npos) return true;
  UrlHandle u = parseURL(link);
  if (!u) return false;
  auto path = urlPart(u.get(), CURLUPART_PATH, CURLU_URLDECODE);
  // Decoding fails when the path holds encoded control characters; the raw path is then judged
  // instead.
  if (!path) path = urlPart(u.get(), CURLUPART_PATH);
  return path && HasSuffixFold(*path, ".m3u8");
}

// A one-pass scanner: characters go to name until the first '=', then to value until a comma
// outside quotes. BANDWIDTH=1280000,CODECS="a,b" therefore gives two entries, the second with
// value a,b. A repeated name keeps its last value.
std::map<std::string, std::string> parseAttrs(std::string_view text) {
  std::map<std::string, std::string> attrs;
  std::string name, value;
  bool inName = true, inQuotes = false;
  auto flush = [&] {
    std::string n(TrimSpace(name));
    if (!n.empty()) {
      std::string_view v = TrimSpace(value);
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      attrs[ToUpper(n)] = std::string(v);
    }
    name.clear();
    value.clear();
    inName = true;
  };
  for (char c : text) {
    if (c == '"') {
      // The quote stays in value until flush, so the trimming there removes spaces outside the
      // quotes but keeps those inside.
      value += c;
      inQuotes = !inQuotes;
    } else if (c == '=' && inName && !inQuotes) {
      inName = false;
    } else if (c == ',' && !inQuotes) {
      flush();
    } else {
      (inName ? name : value) += c;
    }
  }
  // The last attribute has no comma after it to trigger the flush.
  flush();
  return attrs;
}

std::string resolve(std::string_view base, std::string_view ref) {
  UrlHandle u = parseURL(base);
  if (!u) return std::string(ref);
  std::string r(TrimSpace(ref));
  // A reference of only a fragment (or nothing) keeps the base's path and query; libcurl would
  // drop the last path segment, so these two forms are resolved here.
  if (r.empty() || r.front() == '#') {
    // The null pointer clears the base's own fragment; otherwise the +1 skips the '#', which
    // libcurl adds itself.
    if (curl_url_set(u.get(), CURLUPART_FRAGMENT, r.empty() ? nullptr : r.c_str() + 1, 0) != CURLUE_OK)
      return std::string(ref);
  } else if (curl_url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) !=
             CURLUE_OK) {
    return std::string(ref);
  }
  return urlPart(u.get(), CURLUPART_URL).value_or(std::string(ref));
}

std::vector<hlsVariant> parseMaster(std::string_view body, std::string_view base) {
  static constexpr std::string_view streamInf = "#EXT-X-STREAM-INF:";
  std::vector<hlsVariant> variants;
  auto lines = playlistLines(body);
  for (size_t i = 0; i < lines.size(); i++) {
    if (!startsWith(lines[i], streamInf)) continue;
    auto attrs = parseAttrs(std::string_view(lines[i]).substr(streamInf.size()));
    int64_t bandwidth = attrs.count("BANDWIDTH") ? parseInt64(attrs["BANDWIDTH"]) : 0;
    // The address is the next line that is neither blank nor a tag or comment. Moving i to j
    // resumes the outer scan after it; a tag with no address following adds no variant.
    for (size_t j = i + 1; j < lines.size(); j++) {
      if (lines[j].empty() || lines[j].front() == '#') continue;
      variants.push_back({resolve(base, lines[j]), bandwidth});
      i = j;
      break;
    }
  }
  // Stability keeps playlist order among equal bandwidths, including variants that declare none
  // and count as 0.
  std::stable_sort(variants.begin(), variants.end(),
                   [](const hlsVariant& a, const hlsVariant& b) { return a.Bandwidth > b.Bandwidth; });
  return variants;
}

Result<hlsMedia> parseMedia(std::string_view body, std::string_view base) {
  static constexpr std::string_view mediaSeq = "#EXT-X-MEDIA-SEQUENCE:", keyTag = "#EXT-X-KEY:",
                                    mapTag = "#EXT-X-MAP:";
  hlsMedia media;
  int64_t seq = 0;
  std::shared_ptr<const hlsKey> key;
  bool announced = false;
  for (const std::string& line : playlistLines(body)) {
    std::string_view l = line;
    if (l.empty()) continue;
    if (startsWith(l, mediaSeq)) {
      seq = parseInt64(l.substr(mediaSeq.size()));
    } else if (startsWith(l, keyTag)) {
      auto attrs = parseAttrs(l.substr(keyTag.size()));
      std::string method = ToUpper(attrs["METHOD"]);
      // Indexing attrs yields an empty string for a missing attribute, so a key tag without METHOD
      // ends encryption just as NONE does.
      if (method.empty() || method == "NONE") {
        key.reset();
      } else if (method == "AES-128") {
        auto k = std::make_shared<hlsKey>();
        k->Method = "AES-128";
        k->URI = resolve(base, attrs["URI"]);
        std::string_view iv = attrs["IV"];
        if (!iv.empty()) {
          if (startsWith(iv, "0x")) iv.remove_prefix(2);
          if (startsWith(iv, "0X")) iv.remove_prefix(2);
          auto bytes = decodeHex(iv);
          // 16 bytes means exactly 32 hex digits after the prefix; a shorter IV is refused, not
          // padded.
          if (!bytes || bytes->size() != 16) return refusal(Error::New("stream has a malformed encryption IV"));
          k->IV = *bytes;
        }
        // Replaces the pointer, not the key object, so segments already listed keep the key that
        // was in force for them.
        key = std::move(k);
      } else {
        return refusal(Errorf("stream is DRM-protected (%s) and can't be saved", attrs["METHOD"]));
      }
    } else if (startsWith(l, mapTag)) {
      media.InitURL = resolve(base, parseAttrs(l.substr(mapTag.size()))["URI"]);
    } else if (startsWith(l, "#EXT-X-ENDLIST")) {
      media.EndList = true;
    } else if (startsWith(l, "#EXTINF")) {
      announced = true;
    } else if (l.front() != '#') {
      // An address counts only after an #EXTINF, though other tags may stand between them. One
      // without it is dropped and uses no sequence number: starting at 7, three announced segments
      // get 7, 8 and 9, which matters because decryption derives the IV from the number when the
      // key has none.
      if (announced) {
        media.Segs.push_back({resolve(base, l), seq, key});
        // Wraps like the two's-complement counter it is, instead of overflowing.
        seq = static_cast<int64_t>(static_cast<uint64_t>(seq) + 1);
      }
      announced = false;
    }
  }
  if (media.Segs.empty()) return refusal(Error::New("playlist has no media segments"));
  return media;
}

std::string hlsBaseName(std::string_view playlistURL) {
  static constexpr std::array<std::string_view, 10> generic = {
      "hls", "mono", "index", "media", "video", "master", "stream", "manifest", "playlist", "prog_index"};
  UrlHandle u = parseURL(playlistURL);
  if (!u) return "video";
  auto path = urlPart(u.get(), CURLUPART_PATH, CURLU_URLDECODE);
  if (!path) path = urlPart(u.get(), CURLUPART_PATH);
  if (!path) return "video";
  std::string_view p = *path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto pieces = Split(p, '/');
  // Walks from the last path piece towards the first, past names that say nothing about the video:
  // /shows/ep1/index.m3u8 skips "index" and gives "ep1". If no piece qualifies, the result is
  // "video".
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    std::string piece = *it;
    // Only the last extension goes, so "ep1.v2.m3u8" becomes "ep1.v2"; a piece that is nothing but
    // an extension becomes empty and is skipped.
    if (auto dot = piece.rfind('.'); dot != std::string::npos) piece.resize(dot);
    std::string lower = ToLower(piece);
    if (lower.empty() || startsWith(lower, "chunklist") ||
        std::find(generic.begin(), generic.end(), lower) != generic.end())
      continue;
    return sanitizeFilename(piece);
  }
  return "video";
}

}  // namespace corvel::core
