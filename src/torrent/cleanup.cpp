#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "torrent/intake.h"

namespace corvel::torrent {

namespace {

// An open folder, closed when it goes.
struct Dir {
  int fd = -1;
  explicit Dir(int f) : fd(f) {}
  Dir(Dir&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Dir& operator=(Dir&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  Dir(const Dir&) = delete;
  ~Dir() {
    if (fd >= 0) ::close(fd);
  }
};

// The folder holding rel's last element, reached from top one element at a time without
// following a symbolic link (one the user put in place of a folder leads elsewhere).
Dir parentOf(const std::string& top, const std::string& rel) {
  Dir at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (size_t from = 0, slash; at.fd >= 0 && (slash = rel.find('/', from)) != std::string::npos; from = slash + 1) {
    const std::string part = rel.substr(from, slash - from);
    at = Dir(::openat(at.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return at;
}

std::string lastPart(const std::string& rel) { return rel.substr(rel.rfind('/') + 1); }

void removePlainFile(const std::string& top, const std::string& rel) {
  Dir parent = parentOf(top, rel);
  if (parent.fd < 0) return;
  const std::string name = lastPart(rel);
  struct stat sb {};
  if (::fstatat(parent.fd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(sb.st_mode))
    ::unlinkat(parent.fd, name.c_str(), 0);
}

}  // namespace

void removeWritten(const std::string& dir, const FilePlan& plan) {
  std::set<std::string> folders;
  for (const std::string& rel : plan.paths) {
    if (rel.empty()) continue;
    removePlainFile(dir, rel);
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
      folders.insert(rel.substr(0, slash));
  }
  // The deepest first; a folder still holding something (the user's own files) stays.
  std::vector<std::string> deepestFirst(folders.begin(), folders.end());
  std::sort(deepestFirst.begin(), deepestFirst.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (const std::string& rel : deepestFirst) {
    Dir parent = parentOf(dir, rel);
    if (parent.fd >= 0) ::unlinkat(parent.fd, lastPart(rel).c_str(), AT_REMOVEDIR);
  }
}

}  // namespace corvel::torrent
