// Real HLS streams for tests, made with the installed ffmpeg (a few seconds of test pattern and
// tone in 1-second segments) once per build tree, and helpers to serve and inspect them.
//
//   const HlsStreams& s = MakeHlsStreams();       // fails the test when ffmpeg is missing
//   HttpServer srv;
//   ServeFolder(srv, s.clear, "/show");            // /show/index.m3u8, /show/seg000.ts, ...
//   MediaInfo info = ProbeMedia(path);             // ffprobe's view of a result
#pragma once

#include <string>
#include <vector>

#include "support/http_server.h"

namespace corvel {

struct HlsStreams {
  bool ok = false;
  std::string error;     // why making them failed
  double seconds = 0;    // duration of every stream
  int segments = 0;      // media segments in every stream
  // Folders, each with index.m3u8 and its segments:
  std::string clear;     // MPEG-TS, clear
  std::string aes;       // MPEG-TS, AES-128, key.bin, IV written in the playlist by ffmpeg
  std::string aesIV;     // MPEG-TS, AES-128, key.bin, an explicit IV from the key info file
  std::string aesSeq;    // the clear segments encrypted with IV = sequence number (no IV
                         // attribute), media sequence starting at 5
  std::string fmp4;      // fragmented MP4 with init.mp4
  std::string key;       // the 16 key bytes shared by the AES streams
};

// Makes the streams on first use, or reuses those an earlier test process made (kept in
// test-fixtures/ of the build directory).
const HlsStreams& MakeHlsStreams();

// Serves every file of folder under prefix ("/show" -> "/show/index.m3u8"). Playlists are served
// as "application/vnd.apple.mpegurl".
void ServeFolder(HttpServer& srv, const std::string& folder, const std::string& prefix);

// Text of a file ("" when unreadable).
std::string ReadAll(const std::string& path);

struct ProgramResult {
  int status = -1;  // exit status; -1 when it could not start or was killed
  std::string out, err;
};
// Runs argv[0] (looked up on PATH) with the rest as arguments; no shell.
ProgramResult RunCommand(const std::vector<std::string>& argv);

struct MediaInfo {
  bool ok = false;
  std::string error;
  std::string format;                // ffprobe's format_name, e.g. "mov,mp4,m4a,3gp,3g2,mj2"
  std::vector<std::string> streams;  // codec types in order, e.g. {"video", "audio"}
  double duration = 0;
};
MediaInfo ProbeMedia(const std::string& file);

}  // namespace corvel
