/*
 * Reads whole files, replaces them through a temporary file and a rename, sets damaged ones aside,
 * and splits or joins paths purely as text. The I/O works on plain POSIX descriptors and reports
 * failures as SysError values. Where close or unlink must run before the error is built, errno is
 * copied first, because either call can overwrite it. The functions share no state.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace corvel {

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return SysError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The temporary file sits beside path so that both are on one file system, which rename needs. Its
// name is fixed, so calls for the same path must not overlap.
Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open", tmp, errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return SysError("write", tmp, e);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Must come before the rename: otherwise a crash could leave the new name pointing at data that
  // never reached the disk.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return SysError("sync", tmp, e);
  }
  // Some file systems report a delayed write error only at close, so the old file is not replaced
  // until this succeeds.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return SysError("close", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return SysError("rename", tmp, e);
  }
  // Make the rename itself durable.
  int dfd = ::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new content is already in place, so a failure here is not reported.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// "a" gives ".", "/a" gives "/" and "a/b/" gives "a/b".
std::string DirName(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string BaseName(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty dir adds no slash, which would turn a relative name into an absolute path.
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

Result<std::string> KeepAside(const std::string& path, std::string_view text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string base = path + ".damaged-" + stamp;
  int err = 0;
  for (int n = 1; n <= 100; ++n) {
    std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    // link fails rather than replace an existing name. Both names then share one file, so path
    // must next be replaced by rename, as WriteFileAtomic does; writing it in place would alter
    // the kept copy too.
    if (::link(path.c_str(), aside.c_str()) == 0) {
      ::chmod(aside.c_str(), 0600);
      return aside;
    }
    if (errno == EEXIST) continue;
    int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      err = errno;
      break;
    }
    // Clears the value left by the failed link, so a short write isn't blamed on it.
    errno = 0;
    bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    err = errno ? errno : ENOSPC;  // a short write without an error: the disk took no more
    ::close(fd);
    if (whole) return aside;
    ::unlink(aside.c_str());
    break;
  }
  // err is still 0 only when all 100 names were taken.
  return SysError("keep a copy as", base, err ? err : EEXIST);
}

}  // namespace corvel
