// File names for downloads: derived from the server's answer or the link, made safe for every
// file system the user may copy them to, made unique in the destination folder, and sorted
// into categories by extension.
#pragma once

#include <string>
#include <string_view>

namespace corvel::core {

// The name the server suggested (Content-Disposition) or the link implies, made safe.
std::string deriveFilename(std::string_view contentDisposition, std::string_view finalURL);
// Invalid characters replaced, trailing dots and spaces removed, device names prefixed,
// cut to 200 bytes keeping the extension (never inside a UTF-8 character).
std::string sanitizeFilename(std::string_view name);
// "stem (n)ext" (name itself for n <= 0): the n-th variant uniqueFilename tries.
std::string numberedFilename(std::string_view name, int n);
// name, or "stem (n)ext" with the smallest n that is not taken in folder.
std::string uniqueFilename(const std::string& folder, const std::string& name);
// The extension from the last dot, dot included ("" when none).
std::string_view extOf(std::string_view name);
// The extension including a preceding ".tar" (archive.TAR.gz -> ".TAR.gz").
std::string fullExt(std::string_view name);

// "video", "audio", "archive", "document", "program", "image" or "other".
std::string CategoryOf(std::string_view name);
// The sub-folder a category sorts into ("Video", "Music", … "General").
std::string Folder(std::string_view category);

// The file-name parameter of a Content-Disposition value ("" when absent or unparsable).
// filename* (RFC 5987/2231, percent-decoded, UTF-8 or ISO-8859-1) wins over filename.
std::string contentDispositionFilename(std::string_view value);

}  // namespace corvel::core
