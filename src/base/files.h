// File helpers: whole-file reads and crash-safe replacement.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvel {

// Reads a whole file; errors carry the system's text.
Result<std::string> ReadFile(const std::string& path);

// Replaces path with data: writes path + ".tmp", flushes it to disk, renames it over path and
// flushes the folder, so a crash leaves either the old or the new content, never a torn file.
Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644);

// Keeps a damaged state file for the user, never replacing anything: a name beside path that
// nothing uses yet (path + ".damaged-YYYYMMDD-HHMMSS", then "-2", "-3", ...), made a hard link
// to path's content, which needs no space, or else a private copy of text (the file's content).
Result<std::string> KeepAside(const std::string& path, std::string_view text);

// Folder part and last element of a path ("a/b/c" -> "a/b", "c").
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);
// Joins folder and name with "/".
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace corvel
