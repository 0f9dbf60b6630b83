/*
 * Chooses a file name for a download, makes it storable and sorts it into a category.
 * deriveFilename takes the name from the Content-Disposition parameters, else from the last path
 * element of the link, else a fixed word, and passes the result through sanitizeFilename.
 * uniqueFilename then looks for a free variant in a folder, using numberedFilename for the
 * candidates. CategoryOf and Folder map the extension to a category and that to a sub-folder. The
 * parsing helpers consume a string_view from the front and report bad syntax as nullopt or an
 * empty token.
 */
#include "core/naming.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/error.h"
#include "base/strings.h"

namespace corvel::core {

namespace {

// Counts bytes, not characters. The " (n)" that numberedFilename adds comes on top of it.
constexpr size_t maxNameBytes = 200;

// Windows device names, in upper case because sanitizeFilename compares them with an upper-cased
// stem.
const std::array<std::string_view, 22> reservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Takes an unsigned char so that UTF-8 bytes from 0x80 up do not turn negative and pass for
// control characters.
bool invalidNameChar(unsigned char c) {
  return c < 0x20 || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
         c == '>' || c == '|';
}

// Largest length <= n that does not end inside a UTF-8 sequence of s.
size_t utf8Boundary(std::string_view s, size_t n) {
  // Also keeps s[n] below in range. For "é" (C3 A9) and n = 1, s[1] is a continuation byte, so the
  // result is 0.
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return n;
}

// ---- Content-Disposition (media type with parameters) ----

bool tokenChar(char c) {
  // Bytes from 0x80 up are refused whether char is signed (negative, so below ' ') or unsigned
  // (above 0x7F).
  if (c <= ' ' || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

void skipSpace(std::string_view& v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
}

// Returns "" and leaves v alone when v does not start with a token character; callers take that as
// a syntax error or a missing value.
std::string consumeToken(std::string_view& v) {
  size_t n = 0;
  while (n < v.size() && tokenChar(v[n])) n++;
  std::string tok(v.substr(0, n));
  v.remove_prefix(n);
  return tok;
}

// Reads a token or a quoted string. On success v starts just after the value, past the closing
// quote if there was one.
std::optional<std::string> consumeValue(std::string_view& v) {
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    std::string tok = consumeToken(v);
    if (tok.empty()) return std::nullopt;
    return tok;
  }
  std::string out;
  for (size_t i = 1; i < v.size(); i++) {
    char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return out;
    }
    // The character after a backslash is taken literally, so \" does not end the string: "a\"b"
    // yields a"b.
    if (c == '\\' && i + 1 < v.size()) c = v[++i];
    else if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  return std::nullopt;  // unterminated quote
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A cut-off or non-hex escape rejects the whole text instead of keeping it literally, which
    // lets paramValue try another form.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string latin1ToUTF8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Latin-1 codes equal Unicode code points, so two bytes are enough: E9 (é) becomes C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Decodes charset'language'percent-encoded; nullopt for an unknown charset or bad encoding.
std::optional<std::string> decodeExtValue(std::string_view v) {
  // UTF-8''na%C3%AFve.txt splits at its first two quotes; the language between them is ignored,
  // and later quotes belong to the name.
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = ToLower(v.substr(0, q1));
  auto decoded = percentDecode(v.substr(q2 + 1));
  if (!decoded) return std::nullopt;
  if (charset == "utf-8" || charset == "us-ascii") return decoded;
  if (charset == "iso-8859-1" || charset == "latin1") return latin1ToUTF8(*decoded);
  return std::nullopt;
}

// Parses `type; key=value; …`; nullopt when the value is not a valid media type.
std::optional<std::map<std::string, std::string>> parseParams(std::string_view v) {
  skipSpace(v);
  // The leading token, such as "attachment", must be present but is not kept.
  if (consumeToken(v).empty()) return std::nullopt;
  std::map<std::string, std::string> params;
  for (;;) {
    skipSpace(v);
    if (v.empty()) break;
    if (v.front() != ';') return std::nullopt;
    v.remove_prefix(1);
    skipSpace(v);
    if (v.empty()) break;  // a trailing ";" is allowed
    // "*" is a token character, so filename, filename* and filename*0* become separate keys.
    std::string key = ToLower(consumeToken(v));
    if (key.empty()) return std::nullopt;
    skipSpace(v);
    if (v.empty() || v.front() != '=') return std::nullopt;
    v.remove_prefix(1);
    skipSpace(v);
    auto value = consumeValue(v);
    if (!value) return std::nullopt;
    if (!params.emplace(key, *value).second) return std::nullopt;  // duplicate parameter
  }
  return params;
}

// The value of parameter `name`, assembling RFC 2231 continuations (name*0, name*1*, …) and
// decoding an extended value (name*). Extended forms win over the plain one.
std::optional<std::string> paramValue(const std::map<std::string, std::string>& params, const std::string& name) {
  // An extended value that cannot be decoded is not final: the numbered pieces and then the plain
  // parameter are still tried.
  if (auto it = params.find(name + "*"); it != params.end())
    if (auto v = decodeExtValue(it->second)) return v;
  if (params.count(name + "*0") || params.count(name + "*0*")) {
    std::string joined, raw;  // plain text, or still-encoded text of an extended value
    // Piece 0 decides for all pieces, since it carries the charset prefix. With *0* = UTF-8''a%20
    // and *1 = b%, raw becomes UTF-8''a%20b%25 and decodes to "a b%".
    bool extended = params.count(name + "*0*") > 0;
    // Stops at the first missing number, so pieces after a gap are ignored.
    for (int i = 0;; i++) {
      std::string k = name + "*" + std::to_string(i);
      if (auto it = params.find(k + "*"); it != params.end()) {
        // Kept encoded until all pieces are joined; the single decode below then sees the charset
        // prefix and the complete text.
        if (extended) raw += it->second;
        else if (auto d = percentDecode(it->second)) joined += *d;
        else return std::nullopt;
      } else if (auto it2 = params.find(k); it2 != params.end()) {
        // A plain piece is literal text, also inside an extended value.
        for (char c : it2->second) {
          if (extended && c == '%') raw += "%25";
          else (extended ? raw : joined) += c;
        }
      } else {
        break;
      }
    }
    if (extended) {
      if (auto v = decodeExtValue(raw)) return v;
    } else if (!joined.empty()) {
      return joined;
    }
  }
  if (auto it = params.find(name); it != params.end()) return it->second;
  return std::nullopt;
}

std::string lastPathElement(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return {};
  // Non-strict parsing: a browser-style link with spaces or odd characters still gives a name.
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK)
    return {};
  char* path = nullptr;
  // Decoding comes before the split, so an encoded slash separates too: a%2Fb.txt gives b.txt. The
  // query plays no part.
  if (curl_url_get(u.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) != CURLUE_OK || !path) return {};
  std::string p(path);
  curl_free(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  // Trailing slashes are gone by now: /files/ gives "files", while a bare "/" gives "" and
  // deriveFilename falls back.
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

// The name is returned as decoded and may still hold slashes; deriveFilename has sanitizeFilename
// replace them.
std::string contentDispositionFilename(std::string_view value) {
  if (value.empty()) return {};
  auto params = parseParams(value);
  if (!params) return {};
  return paramValue(*params, "filename").value_or("");
}

std::string deriveFilename(std::string_view contentDisposition, std::string_view finalURL) {
  std::string name = contentDispositionFilename(contentDisposition);
  if (name.empty()) name = lastPathElement(finalURL);
  if (name.empty()) name = "download";
  return sanitizeFilename(name);
}

// The result is a view into name and must not outlive it or a change to it. For ".profile" the
// whole name is the extension.
std::string_view extOf(std::string_view name) {
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  auto sep = name.find_last_of("/\\");
  // A dot in a folder part does not count: "v1.2/file" has no extension.
  if (sep != std::string_view::npos && sep > dot) return {};
  return name.substr(dot);
}

std::string sanitizeFilename(std::string_view in) {
  std::string name(in);
  // Replaces byte for byte, so the length stays the same: "a/b:c" becomes "a_b_c".
  for (char& c : name)
    if (invalidNameChar(static_cast<unsigned char>(c))) c = '_';
  auto trimEnd = [](std::string& n) {
    while (!n.empty() && (n.back() == ' ' || n.back() == '.')) n.pop_back();
  };
  // At most maxNameBytes, keeping the extension when it fits; the cut may end the name in a
  // dot or a space again.
  auto cut = [&](std::string& n) {
    if (n.size() <= maxNameBytes) return;
    // A copy, because n is overwritten below while the extension is still needed.
    std::string e(extOf(n));
    // Such an extension leaves no room for a stem, so the name is cut as a whole.
    if (e.size() >= maxNameBytes) {
      n.resize(utf8Boundary(n, maxNameBytes));
    } else {
      // A 250-byte stem with ".zip" keeps at most 196 bytes, 200 in total.
      std::string_view base = std::string_view(n).substr(0, n.size() - e.size());
      n = std::string(base.substr(0, utf8Boundary(base, maxNameBytes - e.size()))) + e;
    }
    trimEnd(n);
  };
  // Trimming first lets cut find the real extension: "x.zip." would otherwise have just ".".
  trimEnd(name);
  cut(name);
  if (name.empty()) return "download";

  // After the cut, which may have moved the last dot and so changed the stem.
  std::string_view ext = extOf(name);
  std::string stem = ToUpper(std::string_view(name).substr(0, name.size() - ext.size()));
  if (std::find(reservedNames.begin(), reservedNames.end(), stem) != reservedNames.end()) {
    // "con.txt" becomes "_con.txt". The insertion may invalidate ext, which is not used after
    // this.
    name.insert(0, "_");
    cut(name);  // the stem now begins with "_", so it stays clear of the device names
  }
  return name;
}

std::string fullExt(std::string_view name) {
  std::string_view ext = extOf(name);
  std::string_view rest = name.substr(0, name.size() - ext.size());
  std::string_view inner = extOf(rest);
  if (EqualFold(inner, ".tar")) return std::string(inner) + std::string(ext);
  return std::string(ext);
}

std::string numberedFilename(std::string_view name, int n) {
  if (n <= 0) return std::string(name);
  // With fullExt the number goes before a double extension: "a.tar.gz" with n = 2 gives "a
  // (2).tar.gz".
  std::string ext = fullExt(name);
  return Sprintf("%s (%d)%s", name.substr(0, name.size() - ext.size()), n, ext);
}

std::string uniqueFilename(const std::string& folder, const std::string& name) {
  std::string candidate = name;
  // Bounded: a folder that cannot be examined at all must not hang the caller.
  for (int n = 1; n <= 10000; n++) {
    struct stat st;
    std::string path = folder.empty() ? candidate : folder + "/" + candidate;
    // lstat does not follow links, so a dangling link counts as taken, as does any failure other
    // than ENOENT. Nothing is created here: the name is free only as of this check.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return candidate;
    // Built from name, not from the last candidate, so numbers do not pile up as "a (1) (2).txt".
    candidate = numberedFilename(name, n);
  }
  return candidate;
}

std::string CategoryOf(std::string_view name) {
  // Built once, on the first call. Keys are lower case without the dot, which the lookup has to
  // match.
  static const std::unordered_map<std::string, std::string> extensionCategories = [] {
    std::unordered_map<std::string, std::string> m;
    auto add = [&](const char* cat, std::initializer_list<const char*> exts) {
      for (auto e : exts) m.emplace(e, cat);
    };
    add("video", {"mp4", "mkv", "avi", "mov", "webm", "flv", "wmv", "m4v", "mpg", "mpeg", "3gp", "ts"});
    add("audio", {"mp3", "flac", "wav", "m4a", "ogg", "aac", "wma", "opus"});
    add("archive", {"zip", "rar", "7z", "tar", "gz", "xz", "bz2", "tgz", "zst", "cab"});
    add("document", {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "csv", "epub", "odt", "rtf", "md"});
    add("program", {"exe", "msi", "iso", "dmg", "apk", "deb", "rpm", "appx", "msix", "img", "bin"});
    add("image", {"png", "jpg", "jpeg", "gif", "webp", "svg", "ico", "bmp", "tif", "tiff", "heic", "avif"});
    return m;
  }();
  std::string_view ext = extOf(name);
  if (ext.empty()) return "other";
  // Only the last extension counts, so "a.tar.gz" is looked up as "gz". A name ending in a dot
  // looks up "" and ends as "other".
  auto it = extensionCategories.find(ToLower(ext.substr(1)));
  return it == extensionCategories.end() ? "other" : it->second;
}

// The strings must match those CategoryOf returns; "other" and unknown categories end in
// "General".
std::string Folder(std::string_view category) {
  if (category == "audio") return "Music";
  if (category == "image") return "Images";
  if (category == "video") return "Video";
  if (category == "archive") return "Compressed";
  if (category == "program") return "Programs";
  if (category == "document") return "Documents";
  return "General";
}

}  // namespace corvel::core
