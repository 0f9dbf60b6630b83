// HTTP Live Streaming playlists: recognising playlist links and turning playlist text into the
// variants of a master playlist and the segments, keys, initialisation segment and end marker of
// a media playlist. Pure text processing; nothing here does input or output.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvel::core {

// One entry of a master playlist.
struct hlsVariant {
  std::string URL;        // absolute address of the variant's media playlist
  int64_t Bandwidth = 0;  // declared BANDWIDTH, bits per second
};

// The key in force for a run of segments. Never changed after parsing, so several download
// tasks may read it at once.
struct hlsKey {
  std::string Method;  // always "AES-128"
  std::string URI;     // absolute address of the 16-byte key
  std::string IV;      // 16 bytes from the playlist, or empty: derived from the sequence number
};

struct hlsSeg {
  std::string URL;
  int64_t Seq = 0;
  std::shared_ptr<const hlsKey> Key;  // null for a clear segment
};

struct hlsMedia {
  std::vector<hlsSeg> Segs;  // in playlist order
  std::string InitURL;       // initialisation segment (map tag), or empty
  bool EndList = false;      // the stream is finished
};

// Is the link an HLS playlist, judged by its content type (may be empty) or its path.
bool IsHLS(std::string_view link, std::string_view contentType);

// An attribute list (tag text after the colon): upper-cased name -> value without quotes.
std::map<std::string, std::string> parseAttrs(std::string_view text);

// The reference resolved against base (RFC 3986); the reference unchanged when either does not
// parse.
std::string resolve(std::string_view base, std::string_view ref);

// The variants of a master playlist, highest bandwidth first (equal ones in playlist order).
// Empty when the body is not a master playlist.
std::vector<hlsVariant> parseMaster(std::string_view body, std::string_view base);

// A media playlist. Errors (all permanent): a key method other than AES-128, a malformed IV, no
// segments at all.
Result<hlsMedia> parseMedia(std::string_view body, std::string_view base);

// A file name (without extension) for a stream, from its playlist address.
std::string hlsBaseName(std::string_view playlistURL);

}  // namespace corvel::core
