#include "settings/settings.h"

#include <re2/re2.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <limits>
#include <variant>

#include "base/files.h"
#include "base/strings.h"
#include "queue/store.h"
#include "settings/secret.h"

namespace corvel::settings {
namespace {

// One row per field, in the file's key order: the single place that knows keys and types.
using Member = std::variant<std::string Settings::*, bool Settings::*, int64_t Settings::*>;
struct Field {
  const char* key;
  Member member;
};
const Field kFields[] = {
    {"downloadDir", &Settings::DownloadDir},
    {"autoSort", &Settings::AutoSort},
    {"notify", &Settings::Notify},
    {"playSound", &Settings::PlaySound},
    {"startWithWindows", &Settings::StartWithWindows},
    {"closeToTray", &Settings::CloseToTray},
    {"clipboardWatch", &Settings::ClipboardWatch},
    {"askOnCapture", &Settings::AskOnCapture},
    {"proxyMode", &Settings::ProxyMode},
    {"proxyURL", &Settings::ProxyURL},
    {"maxConcurrent", &Settings::MaxConcurrent},
    {"segments", &Settings::Segments},
    {"speedLimitKB", &Settings::SpeedLimitKB},
    {"lastLimitKB", &Settings::LastLimitKB},
    {"scheduleOn", &Settings::ScheduleOn},
    {"scheduleStart", &Settings::ScheduleStart},
    {"scheduleEnd", &Settings::ScheduleEnd},
    {"theme", &Settings::Theme},
    {"accent", &Settings::Accent},
    {"dense", &Settings::Dense},
    {"rpcEnabled", &Settings::RpcEnabled},
    {"rpcPort", &Settings::RpcPort},
    {"rpcSecret", &Settings::RpcSecret},
    {"resumeAtStart", &Settings::ResumeAtStart},
    {"seedRatioPercent", &Settings::SeedRatioPercent},
    {"seedMinutes", &Settings::SeedMinutes},
    {"uploadLimitKB", &Settings::UploadLimitKB},
    {"torrentPort", &Settings::TorrentPort},
    {"dht", &Settings::Dht},
    {"peerExchange", &Settings::PeerExchange},
    {"encryption", &Settings::Encryption},
    {"maxPeers", &Settings::MaxPeers},
};

// Stores v into the field when its JSON type fits; integers must be whole numbers in range.
void assign(const Json& v, std::string Settings::*m, Settings& s) {
  // A value of the wrong type leaves the field as it was, here and in the overloads below.
  if (v.is_string()) s.*m = v.get<std::string>();
}
void assign(const Json& v, bool Settings::*m, Settings& s) {
  if (v.is_boolean()) s.*m = v.get<bool>();
}
void assign(const Json& v, int64_t Settings::*m, Settings& s) {
  // is_number_integer is true for unsigned values as well, so the two are told apart.
  // 9223372036854775808 would turn negative in the cast, so it is ignored, as is 3.0, which is a
  // float.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    s.*m = v.get<int64_t>();
  } else if (v.is_number_unsigned() &&
             v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    s.*m = static_cast<int64_t>(v.get<uint64_t>());
  }
}

bool isClockTime(const std::string& s) {
  // Both parts need two digits, so "7:30" fails, and so does "24:00".
  static const RE2 pattern("([01]\\d|2[0-3]):[0-5]\\d");
  return RE2::FullMatch(s, pattern);
}

bool oneOf(const std::string& s, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed)
    if (s == a) return true;
  return false;
}

// Zero takes the default and a negative value the minimum of 1. With zeroAs 3 and max 10, 0 gives
// 3, -4 gives 1 and 25 gives 10.
int64_t clamp(int64_t v, int64_t zeroAs, int64_t max) {
  if (v == 0) return zeroAs;
  if (v < 0) return 1;
  return v > max ? max : v;
}

// A whole decimal number, or 0 when the text is not one.
int readNumber(std::string_view s) {
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be consumed, so "12x" gives 0, not 12.
  return ec == std::errc() && end == s.data() + s.size() ? n : 0;
}

// "HH:MM" as minutes since midnight; a part that cannot be read counts as 0.
int minutesOf(const std::string& hhmm) {
  auto colon = hhmm.find(':');
  std::string_view text(hhmm);
  // Text without a colon is read as hours: "7" gives 420, while "07:45" gives 7 * 60 + 45 = 465.
  if (colon == std::string::npos) return readNumber(text) * 60;
  return readNumber(text.substr(0, colon)) * 60 + readNumber(text.substr(colon + 1));
}

}  // namespace

void Settings::Normalize(const std::string& defaultDir) {
  if (DownloadDir.empty()) DownloadDir = defaultDir;
  MaxConcurrent = clamp(MaxConcurrent, 3, kMaxConcurrentDownloads);
  Segments = clamp(Segments, 8, kMaxSegments);
  if (SpeedLimitKB < 0) SpeedLimitKB = 0;
  if (!isClockTime(ScheduleStart)) ScheduleStart = "02:00";
  if (!isClockTime(ScheduleEnd)) ScheduleEnd = "08:00";
  if (!oneOf(ProxyMode, {"none", "system", "manual"})) ProxyMode = "system";
  if (ProxyMode == "manual" && ProxyURL.empty()) ProxyMode = "system";
  if (!oneOf(Theme, {"dark", "light", "system"})) Theme = "dark";
  if (!oneOf(Accent, {"blue", "rose", "amber", "ember", "violet", "emerald"})) Accent = "ember";
  if (RpcPort < kMinRpcPort || RpcPort > kMaxRpcPort) RpcPort = 6800;
  if (SeedRatioPercent < 0) SeedRatioPercent = 100;
  if (SeedMinutes < 0) SeedMinutes = 60;
  if (UploadLimitKB < 0) UploadLimitKB = 0;
  if (TorrentPort < kMinRpcPort || TorrentPort > kMaxRpcPort) TorrentPort = 6881;
  if (!oneOf(Encryption, {"enabled", "required", "disabled"})) Encryption = "enabled";
  MaxPeers = clamp(MaxPeers, 50, 500);
}

Json ToPageJson(const Settings& s) {
  Json j = ToJson(s);
  j["rpcSecret"] = "";
  // The page is told whether a secret exists instead of getting its hash. This key has no row in
  // kFields, so MergeJson skips it if the page sends it back.
  j["rpcSecretSet"] = !s.RpcSecret.empty();
  return j;
}

Error Check(const Settings& s) {
  if (s.RpcPort < kMinRpcPort || s.RpcPort > kMaxRpcPort) {
    return Errorf("the remote-control port must be a number from %d to %d, not %d", kMinRpcPort, kMaxRpcPort,
                  s.RpcPort);
  }
  if (s.TorrentPort < kMinRpcPort || s.TorrentPort > kMaxRpcPort) {
    return Errorf("the torrent port must be a number from %d to %d, not %d", kMinRpcPort, kMaxRpcPort,
                  s.TorrentPort);
  }
  return {};
}

Error SealSecret(Settings& s) {
  // A value that is already hashed is left alone, so sealing twice does not hash the hash. On
  // failure the plain secret stays in s and the caller must deal with it.
  if (s.RpcSecret.empty() || IsSecretHash(s.RpcSecret)) return {};
  auto hash = HashSecret(s.RpcSecret);
  if (!hash.ok()) return hash.error();
  s.RpcSecret = *hash;
  return {};
}

bool Settings::InWindow(const std::tm& local) const {
  if (!ScheduleOn) return true;
  int start = minutesOf(ScheduleStart), end = minutesOf(ScheduleEnd);
  if (start == end) return true;  // a window of zero length means always
  int now = local.tm_hour * 60 + local.tm_min;
  // The end is exclusive: 02:00 to 08:00 is 120 to 480, so 07:59 (479) is inside and 08:00 is not.
  if (start < end) return start <= now && now < end;
  // For 22:00 to 06:00 (1320 and 360), 23:30 (1410) passes the first test and 03:00 (180) the
  // second, while noon (720) fails both.
  return now >= start || now < end;  // the window crosses midnight
}

bool Settings::InWindow(std::chrono::system_clock::time_point t) const {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  // localtime_r fills our own struct, where localtime would share one between threads.
  localtime_r(&secs, &local);
  return InWindow(local);
}

Settings Defaults(const std::string& defaultDir) {
  Settings s;
  s.DownloadDir = defaultDir;
  return s;
}

Json ToJson(const Settings& s) {
  Json j = Json::object();
  for (const Field& f : kFields)
    std::visit([&](auto m) { j[f.key] = s.*m; }, f.member);
  return j;
}

void MergeJson(const Json& object, Settings& s) {
  if (!object.is_object()) return;
  // In document order, so of two keys naming one field the later wins.
  for (auto it = object.begin(); it != object.end(); ++it) {
    for (const Field& f : kFields) {
      // Keys match whatever their case, and a key without a row is skipped.
      if (!EqualFold(it.key(), f.key)) continue;
      std::visit([&](auto m) { assign(*it, m, s); }, f.member);
      break;
    }
  }
}

namespace {

// A settings file larger than this is not one of ours.
constexpr size_t kMaxSettingsBytes = 1 << 20;

}  // namespace

Settings Load(const std::string& stateDir, const std::string& defaultDir, bool resumeAtStart) {
  Settings s = Defaults(defaultDir);
  s.ResumeAtStart = resumeAtStart;
  const std::string path = JoinPath(stateDir, kSettingsFile);
  bool sealNow = false, rewrite = false;
  if (auto text = ReadFile(path); text.ok()) {
    auto json = ParseJson(*text, {.maxBytes = kMaxSettingsBytes});
    if (json.ok() && json->is_object()) {
      MergeJson(*json, s);
      sealNow = !s.RpcSecret.empty() && !IsSecretHash(s.RpcSecret);
    } else {
      // Cut, empty or not ours: the next save would destroy what the user may still want.
      auto aside = KeepAside(path, *text);
      rewrite = aside.ok();  // or the same file would be set aside again at every start
      queue::logError(stateDir, aside ? Sprintf("settings.json is damaged: kept it as %s; started with the default settings", *aside)
                                      : Sprintf("settings.json is damaged and could not be kept aside (%s): started with "
                                                "the default settings; copy it elsewhere before they are saved",
                                                aside.error().message()));
    }
  }
  s.Normalize(defaultDir);
  // A secret that cannot be hashed must not leave remote control open: nothing matches this.
  if (SealSecret(s)) s.RpcSecret = kUnusableSecret;
  // A secret typed into the file by hand must not stay there in the clear.
  if ((sealNow || rewrite) && Save(stateDir, s) && sealNow) {
    queue::logError(stateDir, "settings.json holds the remote-control secret in the clear and could not be rewritten: "
                              "set the secret again in the settings");
  }
  return s;
}

// Writes s as it stands, without Normalize or SealSecret, so a newly entered secret has to be
// sealed before this call.
Error Save(const std::string& stateDir, const Settings& s) {
  // Owner-only: the manual proxy address may carry a password.
  return WriteFileAtomic(JoinPath(stateDir, kSettingsFile), DumpIndented(ToJson(s)), 0600);
}

}  // namespace corvel::settings
