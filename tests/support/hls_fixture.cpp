/*
 * Builds a set of short HLS streams with ffmpeg and openssl, and offers helpers to serve a folder
 * over HTTP, run a program and inspect a media file. MakeHlsStreams calls build once per process,
 * under a file lock shared between processes, and a marker file decides whether the streams on
 * disk are reused. The external programs all go through RunCommand, whose captured stderr becomes
 * the error text when one fails. ProbeMedia takes the same route with ffprobe and parses its JSON
 * output.
 */
#include "support/hls_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/json.h"

extern char** environ;

namespace corvel {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

void writeFile(const std::string& path, const std::string& data) {
  // The temporary stream closes at the end of the statement, so programs started afterwards find
  // the whole content.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Two digits a byte, high half first, so 0x05 gives "05". The unsigned loop variable matters: a
// negative char would index outside digits.
std::string toHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Replaces every occurrence of from in s.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

constexpr int kSeconds = 4;
// Names the recipe below; change it whenever the streams change, so old copies are not reused.
constexpr const char* kRecipe = "v1";

// At 10 frames a second, "-g 10" with scene cuts off puts a keyframe at every full second. ffmpeg
// can then cut at each second, and 4 seconds give the 4 segments that build reports.
std::vector<std::string> ffmpegInput() {
  const std::string d = std::to_string(kSeconds);
  return {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
          "-f", "lavfi", "-i", "testsrc=duration=" + d + ":size=160x120:rate=10",
          "-f", "lavfi", "-i", "sine=frequency=440:duration=" + d,
          "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-keyint_min", "10", "-sc_threshold", "0",
          "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-shortest",
          "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod"};
}

// Returns an empty string on success, else the message. The extra options must precede the
// playlist path, since ffmpeg applies output options to the next output file named.
std::string makeStream(const std::string& dir, const std::vector<std::string>& extra, const std::string& segPattern) {
  fs::create_directories(dir);
  auto argv = ffmpegInput();
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("-hls_segment_filename");
  argv.push_back(dir + "/" + segPattern);
  argv.push_back(dir + "/index.m3u8");
  ProgramResult r = RunCommand(argv);
  if (r.status != 0) return "ffmpeg failed for " + dir + ": " + r.err;
  return "";
}

// With reuse set, only the paths, counts and key are filled in and the disk is not looked at, so
// the caller must already know that the streams are complete.
HlsStreams build(const std::string& root, bool reuse = false) {
  HlsStreams s;
  s.seconds = kSeconds;
  s.segments = kSeconds;
  s.clear = root + "/clear";
  s.aes = root + "/aes";
  s.aesIV = root + "/aes-iv";
  s.aesSeq = root + "/aes-seq";
  s.fmp4 = root + "/fmp4";
  // The length is needed because the key starts with a zero byte, at which a plain C string would
  // end.
  s.key = std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  const std::string keyFile = root + "/key.bin";
  if (reuse) {
    s.ok = true;
    return s;
  }
  writeFile(keyFile, s.key);
  // The first line is the URI ffmpeg writes into the playlist, the second the file it reads the
  // key from; the variant below adds the IV as a third.
  writeFile(root + "/keyinfo", "key.bin\n" + keyFile + "\n");
  writeFile(root + "/keyinfo-iv", "key.bin\n" + keyFile + "\n0f0e0d0c0b0a09080706050403020100\n");

  struct Job {
    std::string dir;
    std::vector<std::string> extra;
    std::string pattern;
  };
  const std::vector<Job> jobs = {
      {s.clear, {}, "seg%03d.ts"},
      {s.aes, {"-hls_key_info_file", root + "/keyinfo"}, "seg%03d.ts"},
      {s.aesIV, {"-hls_key_info_file", root + "/keyinfo-iv"}, "seg%03d.ts"},
      {s.fmp4, {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4"}, "seg%03d.m4s"},
  };
  for (const auto& j : jobs) {
    if (std::string err = makeStream(j.dir, j.extra, j.pattern); !err.empty()) {
      s.error = err;
      return s;
    }
  }
  // Players resolve the URI "key.bin" against the playlist's own location, so each encrypted
  // folder needs a copy of the key.
  for (const std::string& d : {s.aes, s.aesIV}) writeFile(d + "/key.bin", s.key);

  // The clear segments under a key whose IV is each segment's sequence number (5, 6, ...).
  fs::create_directories(s.aesSeq);
  writeFile(s.aesSeq + "/key.bin", s.key);
  std::string playlist = ReadAll(s.clear + "/index.m3u8");
  // The key tag carries no IV attribute, in which case HLS takes the segment's media sequence
  // number as the IV.
  playlist = replaceAll(playlist, "#EXT-X-MEDIA-SEQUENCE:0\n",
                        "#EXT-X-MEDIA-SEQUENCE:5\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n");
  writeFile(s.aesSeq + "/index.m3u8", playlist);
  for (int i = 0; i < s.segments; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "seg%03d.ts", i);
    // The sequence number as a 16-byte big-endian value: segment 0 gets fifteen zero bytes and 5,
    // segment 3 ends in 8. One byte is enough for numbers this small.
    std::string iv = std::string(15, '\0') + static_cast<char>(5 + i);
    ProgramResult r = RunCommand({"openssl", "enc", "-aes-128-cbc", "-K", toHex(s.key), "-iv", toHex(iv), "-in",
                                  s.clear + "/" + name, "-out", s.aesSeq + "/" + name});
    if (r.status != 0) {
      s.error = "openssl failed: " + r.err;
      return s;
    }
  }
  s.ok = true;
  return s;
}

}  // namespace

// Streams are made once per build tree: every test process of the executable (ctest runs each
// case in its own) shares them through a folder in the build directory (or else beside the test
// executable), made under a lock.
const HlsStreams& MakeHlsStreams() {
  static HlsStreams streams;
  static std::once_flag once;
  // A failed result is kept too, so later calls in this process return the same error without
  // another try.
  std::call_once(once, [] {
    const char* buildDir = std::getenv("CORVEL_BINARY_DIR");
    std::string base = buildDir && *buildDir ? buildDir : fs::read_symlink("/proc/self/exe").parent_path().string();
    std::string root = base + "/test-fixtures/hls-" + kRecipe;
    fs::create_directories(fs::path(root).parent_path());
    int lock = ::open((root + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Waits while another process builds. The lock file lies beside root, not in it, because
    // remove_all below would delete it.
    if (lock >= 0) ::flock(lock, LOCK_EX);
    // The marker is written last and only after success. A build that failed or was cut short
    // leaves none, so the next process clears the remains and starts over.
    if (!fs::exists(root + "/complete")) {
      std::error_code ec;
      fs::remove_all(root, ec);
      fs::create_directories(root);
      streams = build(root);
      if (streams.ok) writeFile(root + "/complete", "");
    } else {
      streams = build(root, /*reuse=*/true);
    }
    // Closing the descriptor releases the lock. O_CLOEXEC keeps the programs started by build from
    // holding it open.
    if (lock >= 0) ::close(lock);
  });
  return streams;
}

// Covers the regular files directly in folder, not subfolders, with their content read at the time
// of the call. Other extensions, such as .m4s, keep the default FileOptions.
void ServeFolder(HttpServer& srv, const std::string& folder, const std::string& prefix) {
  for (const auto& e : fs::directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    FileOptions o;
    if (name.ends_with(".m3u8")) o.contentType = "application/vnd.apple.mpegurl";
    else if (name.ends_with(".ts")) o.contentType = "video/mp2t";
    srv.AddFile(prefix + "/" + name, ReadAll(e.path().string()), o);
  }
}

// Looks argv[0] up on PATH, so argv must not be empty. Both outputs are drained together: reading
// one to its end first could hang once the child fills the other pipe.
ProgramResult RunCommand(const std::vector<std::string>& argv) {
  ProgramResult res;
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0) return res;
  if (pipe(errPipe) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, outPipe[0]);
  posix_spawn_file_actions_addclose(&fa, errPipe[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // End of file arrives only when every write end is closed, so the parent has to drop its own or
  // the loop below would never finish.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    res.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    return res;
  }
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      // poll skips negative descriptors, so a finished pipe drops out while the other goes on.
      // POLLHUP counts as readable because end of file may be signalled by it alone.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code and is reported as -1, which callers treat as
  // failure like any other nonzero status.
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

MediaInfo ProbeMedia(const std::string& file) {
  MediaInfo info;
  ProgramResult r = RunCommand({"ffprobe", "-v", "error", "-show_entries", "format=format_name,duration:stream=codec_type",
                                "-of", "json", file});
  if (r.status != 0) {
    info.error = "ffprobe failed: " + r.err;
    return info;
  }
  auto j = ParseJson(r.out);
  if (!j.ok()) {
    info.error = "ffprobe output: " + j.error().message();
    return info;
  }
  const Json& doc = *j;
  if (doc.contains("format")) {
    info.format = doc["format"].value("format_name", "");
    // ffprobe's JSON gives the duration as a string such as "4.000000", hence stod; a missing one
    // becomes 0.
    info.duration = std::stod(doc["format"].value("duration", "0"));
  }
  if (doc.contains("streams"))
    for (const auto& st : doc["streams"]) info.streams.push_back(st.value("codec_type", ""));
  info.ok = true;
  return info;
}

}  // namespace corvel
