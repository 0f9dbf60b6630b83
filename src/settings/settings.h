// The user's preferences: one record, its defaults, normalisation, the settings.json file and
// the schedule window.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace corvel::settings {

struct Settings {
  std::string DownloadDir;  // filled from the default download folder
  bool AutoSort = false;
  bool Notify = true;
  bool PlaySound = true;
  bool StartWithWindows = false;
  bool CloseToTray = true;
  bool ClipboardWatch = true;
  bool AskOnCapture = false;
  std::string ProxyMode = "system";  // "none", "system" or "manual"
  std::string ProxyURL;              // used in "manual" mode; may hold a password
  int64_t MaxConcurrent = 3;
  int64_t Segments = 8;
  int64_t SpeedLimitKB = 0;  // KiB/s, 0 = no limit
  int64_t LastLimitKB = 0;   // the last limit above 0, restored from the tray
  bool ScheduleOn = false;
  std::string ScheduleStart = "02:00";
  std::string ScheduleEnd = "08:00";
  std::string Theme = "dark";
  std::string Accent = "ember";
  bool Dense = false;
  // Remote control over aria2's JSON-RPC.
  bool RpcEnabled = false;
  int64_t RpcPort = 6800;
  // The secret's salted hash (HashSecret); a plain secret written into the file by hand is
  // hashed when loaded. Never handed to the page: see ToPageJson.
  std::string RpcSecret;
  // Downloads that were running when the program last stopped are queued again at start.
  // Absent from the file: on for the headless service, off for the desktop program (Load).
  bool ResumeAtStart = false;
  // BitTorrent. Nothing listens or is contacted while no torrent job exists.
  int64_t SeedRatioPercent = 100;  // seeding stops at this upload ÷ size, in percent; 0 = at once
  int64_t SeedMinutes = 60;        // ... or after this long, whichever comes first; 0 = no time limit
  int64_t UploadLimitKB = 0;       // KiB/s, 0 = no limit
  int64_t TorrentPort = 6881;      // the port peers connect to
  bool Dht = true;
  bool PeerExchange = true;
  std::string Encryption = "enabled";  // "enabled", "required" or "disabled"
  int64_t MaxPeers = 50;               // connections per torrent

  // Replaces out-of-range and unknown values with their defaults, silently.
  void Normalize(const std::string& defaultDir);

  // Whether downloads may start at this local wall-clock time (seconds ignored).
  bool InWindow(const std::tm& local) const;
  // The same for a point in time, taken in the process's local time zone.
  bool InWindow(std::chrono::system_clock::time_point t) const;

  bool operator==(const Settings&) const = default;
};

// Ports the RPC server may listen on (below 1024 needs privileges).
inline constexpr int64_t kMinRpcPort = 1024, kMaxRpcPort = 65535;
// The most downloads running at once, and connections per download, that the settings keep.
inline constexpr int64_t kMaxConcurrentDownloads = 10, kMaxSegments = 32;

// The file's name inside the state directory.
inline constexpr const char* kSettingsFile = "settings.json";

// The defaults, with DownloadDir set to defaultDir.
Settings Defaults(const std::string& defaultDir);

// The record as a JSON object: every key, in the file's order.
Json ToJson(const Settings& s);
// The record as the page sees it: "rpcSecret" blanked and "rpcSecretSet" telling whether one is set.
Json ToPageJson(const Settings& s);
// Values a person entered that cannot be used, with what to do; normalisation would silently
// replace them.
Error Check(const Settings& s);
// Replaces a plain RpcSecret by its hash; a hash stays as it is.
Error SealSecret(Settings& s);

// Takes every key of object that names a field (letter case ignored) and has the right type;
// other keys and wrongly typed values leave the fields as they are.
void MergeJson(const Json& object, Settings& s);

// settings.json from stateDir over the defaults, normalised. Never fails: a missing, unreadable
// or malformed file gives the defaults.
// resumeAtStart is the value ResumeAtStart takes when the file does not name it.
Settings Load(const std::string& stateDir, const std::string& defaultDir, bool resumeAtStart = false);
// Writes settings.json in stateDir atomically. Does not normalise.
Error Save(const std::string& stateDir, const Settings& s);

}  // namespace corvel::settings
