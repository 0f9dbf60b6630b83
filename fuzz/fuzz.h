// Helpers shared by the fuzz targets. Each target defines LLVMFuzzerTestOneInput; the same
// source links either into a libFuzzer binary (clang) or into a replay program that feeds it
// every file of its corpus (any compiler), so a finding stays fixed.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property every input must keep; a broken one aborts, which the fuzzer reports with the input.
inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

// The first line and the rest: several targets take an address and a body from one input.
inline std::pair<std::string_view, std::string_view> splitLine(std::string_view in) {
  auto nl = in.find('\n');
  if (nl == std::string_view::npos) return {in, {}};
  return {in.substr(0, nl), in.substr(nl + 1)};
}

// A descriptor reading exactly these bytes from the start, for readers of streams.
class MemFile {
 public:
  explicit MemFile(std::string_view bytes) : fd_(::memfd_create("fuzz", MFD_CLOEXEC)) {
    require(fd_ >= 0, "memfd_create");
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      require(n > 0, "write to memfd");
      done += static_cast<size_t>(n);
    }
    Rewind();
  }
  ~MemFile() { ::close(fd_); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  int fd() const { return fd_; }
  void Rewind() { ::lseek(fd_, 0, SEEK_SET); }

 private:
  int fd_;
};

}  // namespace fuzz
