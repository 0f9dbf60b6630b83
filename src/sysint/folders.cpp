/*
 * Recurses to the nearest existing ancestor, then creates the missing levels from there downward.
 */
#include "sysint/folders.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"

namespace corvel::sysint {

Error MakeFolders(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return {};
  if (auto err = MakeFolders(DirName(dir))) return err;
  // EEXIST is success: something else may have made the folder since the stat.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return SysError("mkdir", dir, errno);
  return {};
}

}  // namespace corvel::sysint
