#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/files.h"
#include "queue/store.h"
#include "settings/secret.h"
#include "support/tempdir.h"

namespace corvel::settings {
namespace {

const std::string kDefaultDir = "/srv/downloads";

Settings loadText(const TempDir& dir, const std::string& text) {
  dir.Write("settings.json", text);
  return Load(dir.path(), kDefaultDir);
}

TEST(SettingsLoad, MissingFileGivesDefaults) {
  TempDir dir;
  Settings s = Load(dir.path(), kDefaultDir);
  EXPECT_EQ(s.DownloadDir, kDefaultDir);
  EXPECT_TRUE(s.Notify && s.PlaySound && s.CloseToTray && s.ClipboardWatch);
  EXPECT_FALSE(s.AutoSort || s.StartWithWindows || s.AskOnCapture || s.ScheduleOn || s.Dense);
  EXPECT_EQ(s.ProxyMode, "system");
  EXPECT_EQ(s.ProxyURL, "");
  EXPECT_EQ(s.MaxConcurrent, 3);
  EXPECT_EQ(s.Segments, 8);
  EXPECT_EQ(s.SpeedLimitKB, 0);
  EXPECT_EQ(s.LastLimitKB, 0);
  EXPECT_EQ(s.ScheduleStart, "02:00");
  EXPECT_EQ(s.ScheduleEnd, "08:00");
  EXPECT_EQ(s.Theme, "dark");
  EXPECT_EQ(s.Accent, "ember");
}

// What the folder holds besides settings.json: name → content.
std::map<std::string, std::string> filesBeside(const TempDir& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name != kSettingsFile) out[name] = ReadFile(e.path().string()).value_or("");
  }
  return out;
}

TEST(SettingsLoad, UnreadableOrMalformedFileGivesDefaults) {
  // Cut, empty, not JSON, not an object, deeper than any settings file: kept aside, never
  // overwritten, with a line in the error log saying where; the program starts with defaults.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& text : {std::string(""), std::string("{\"theme\": \"li"), std::string("not json"),
                                  std::string("[1,2]"), std::string("\"text\""), std::string("{\"maxConcurrent\": 5,}"),
                                  deep}) {
    TempDir dir;
    EXPECT_EQ(loadText(dir, text), Defaults(kDefaultDir)) << text.substr(0, 20);
    auto beside = filesBeside(dir);
    ASSERT_EQ(beside.size(), 2u) << text.substr(0, 20);
    const std::string log = beside[queue::kErrorLog];
    beside.erase(queue::kErrorLog);
    const std::string aside = beside.begin()->first;
    EXPECT_TRUE(aside.starts_with("settings.json.damaged-")) << aside;
    EXPECT_EQ(beside.begin()->second, text);
    EXPECT_NE(log.find("settings.json is damaged: kept it as " + dir.path() + "/" + aside), std::string::npos) << log;
    // The defaults replace it, so the next start does not set it aside again.
    EXPECT_EQ(Load(dir.path(), kDefaultDir), Defaults(kDefaultDir));
    EXPECT_EQ(filesBeside(dir).size(), 2u);
  }
  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/settings.json");  // a folder: read fails
  EXPECT_EQ(Load(dir.path(), kDefaultDir), Defaults(kDefaultDir));
}

TEST(SettingsLoad, KeysMatchWithoutCaseAndBadValuesKeepOnlyTheirDefault) {
  TempDir dir;
  Settings s = loadText(dir, R"({
    "DOWNLOADDIR": "/data/in",
    "autosort": true,
    "Notify": "yes",
    "maxConcurrent": 5,
    "segments": 4.5,
    "speedLimitKB": "100",
    "lastLimitKB": 250,
    "theme": null,
    "accent": "rose",
    "unknownKey": {"nested": 1},
    "dense": 1
  })");
  Settings want = Defaults("/data/in");
  want.AutoSort = true;
  want.MaxConcurrent = 5;
  want.LastLimitKB = 250;
  want.Accent = "rose";
  EXPECT_EQ(s, want);
}

TEST(SettingsLoad, LaterSpellingOfAKeyWins) {
  TempDir dir;
  EXPECT_EQ(loadText(dir, R"({"segments": 4, "Segments": 6})").Segments, 6);
  EXPECT_EQ(loadText(dir, R"({"Segments": 6, "segments": 4})").Segments, 4);
}

TEST(SettingsLoad, IntegersOutOfRangeKeepTheDefault) {
  TempDir dir;
  EXPECT_EQ(loadText(dir, R"({"lastLimitKB": 18446744073709551615})").LastLimitKB, 0);
  EXPECT_EQ(loadText(dir, R"({"lastLimitKB": 9223372036854775807})").LastLimitKB, INT64_MAX);
  EXPECT_EQ(loadText(dir, R"({"lastLimitKB": -9223372036854775808})").LastLimitKB, INT64_MIN);
}

struct NormalizeCase {
  const char* json;  // one file's content
  const char* field;
  std::string want;  // the field after loading, as text
};

std::string fieldText(const Settings& s, const std::string& field) {
  Json v = ToJson(s).at(field);
  return v.is_string() ? v.get<std::string>() : v.dump();
}

TEST(SettingsNormalize, OutOfRangeAndUnknownValuesAreReplaced) {
  const NormalizeCase cases[] = {
      {R"({"maxConcurrent": 0})", "maxConcurrent", "3"},
      {R"({"maxConcurrent": -2})", "maxConcurrent", "1"},
      {R"({"maxConcurrent": 50})", "maxConcurrent", "10"},
      {R"({"maxConcurrent": 10})", "maxConcurrent", "10"},
      {R"({"maxConcurrent": 1})", "maxConcurrent", "1"},
      {R"({"segments": 0})", "segments", "8"},
      {R"({"segments": 64})", "segments", "32"},
      {R"({"segments": -1})", "segments", "1"},
      {R"({"segments": 32})", "segments", "32"},
      {R"({"speedLimitKB": -5})", "speedLimitKB", "0"},
      {R"({"speedLimitKB": 512})", "speedLimitKB", "512"},
      {R"({"lastLimitKB": -5})", "lastLimitKB", "-5"},
      {R"({"scheduleStart": "7:00"})", "scheduleStart", "02:00"},
      {R"({"scheduleStart": "24:00"})", "scheduleStart", "02:00"},
      {R"({"scheduleStart": "07:00 "})", "scheduleStart", "02:00"},
      {R"({"scheduleStart": "07:00\n"})", "scheduleStart", "02:00"},
      {R"({"scheduleStart": "07:60"})", "scheduleStart", "02:00"},
      {R"({"scheduleStart": "23:59"})", "scheduleStart", "23:59"},
      {R"({"scheduleStart": "00:00"})", "scheduleStart", "00:00"},
      {R"({"scheduleEnd": "9:30"})", "scheduleEnd", "08:00"},
      {R"({"scheduleEnd": "19:30"})", "scheduleEnd", "19:30"},
      {R"({"proxyMode": "Manual", "proxyURL": "p:3128"})", "proxyMode", "system"},
      {R"({"proxyMode": "manual", "proxyURL": ""})", "proxyMode", "system"},
      {R"({"proxyMode": "manual", "proxyURL": "p:3128"})", "proxyMode", "manual"},
      {R"({"proxyMode": "manual", "proxyURL": " not checked "})", "proxyURL", " not checked "},
      {R"({"proxyMode": "none"})", "proxyMode", "none"},
      {R"({"proxyMode": " none"})", "proxyMode", "system"},
      {R"({"theme": "System"})", "theme", "dark"},
      {R"({"theme": "light"})", "theme", "light"},
      {R"({"theme": "system"})", "theme", "system"},
      {R"({"accent": "red"})", "accent", "ember"},
      {R"({"accent": "emerald"})", "accent", "emerald"},
      {R"({"accent": "Blue"})", "accent", "ember"},
      {R"({"downloadDir": ""})", "downloadDir", kDefaultDir},
      {R"({"downloadDir": " "})", "downloadDir", " "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    EXPECT_EQ(fieldText(loadText(dir, c.json), c.field), c.want) << c.json;
  }
}

TEST(SettingsNormalize, LeavesAValidRecordAlone) {
  Settings s = Defaults("/d");
  s.ProxyMode = "manual";
  s.ProxyURL = "socks5://u:p@h:1080";
  s.MaxConcurrent = 7;
  s.Segments = 16;
  s.ScheduleOn = true;
  s.ScheduleStart = "22:15";
  s.Theme = "light";
  Settings before = s;
  s.Normalize("/other");
  EXPECT_EQ(s, before);
}

TEST(SettingsSave, WritesEveryKeyInOrderIndentedWithoutFinalNewline) {
  TempDir dir;
  Settings s = Defaults("/home/u/Downloads");
  s.ProxyURL = "http://p:3128";
  s.LastLimitKB = -5;
  ASSERT_FALSE(Save(dir.path(), s));
  auto text = ReadFile(dir.path() + "/settings.json");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({
  "downloadDir": "/home/u/Downloads",
  "autoSort": false,
  "notify": true,
  "playSound": true,
  "startWithWindows": false,
  "closeToTray": true,
  "clipboardWatch": true,
  "askOnCapture": false,
  "proxyMode": "system",
  "proxyURL": "http://p:3128",
  "maxConcurrent": 3,
  "segments": 8,
  "speedLimitKB": 0,
  "lastLimitKB": -5,
  "scheduleOn": false,
  "scheduleStart": "02:00",
  "scheduleEnd": "08:00",
  "theme": "dark",
  "accent": "ember",
  "dense": false,
  "rpcEnabled": false,
  "rpcPort": 6800,
  "rpcSecret": "",
  "resumeAtStart": false,
  "seedRatioPercent": 100,
  "seedMinutes": 60,
  "uploadLimitKB": 0,
  "torrentPort": 6881,
  "dht": true,
  "peerExchange": true,
  "encryption": "enabled",
  "maxPeers": 50
})");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/settings.json.tmp"));
}

// The mode's default for resuming at start holds only while the file does not say.
TEST(SettingsLoad, ResumeAtStartFollowsTheModeUntilTheFileSays) {
  struct Case {
    const char* file;  // nullptr: no settings.json
    bool modeDefault, want;
  } cases[] = {
      {nullptr, false, false}, {nullptr, true, true}, {R"({"theme": "light"})", true, true},
      {R"({"resumeAtStart": false})", true, false}, {R"({"resumeAtStart": true})", false, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) dir.Write("settings.json", c.file);
    EXPECT_EQ(Load(dir.path(), "/d", c.modeDefault).ResumeAtStart, c.want) << (c.file ? c.file : "(none)");
  }
}

TEST(SettingsSave, RoundTripsAndReplacesTheOldFile) {
  TempDir dir;
  dir.Write("settings.json", R"({"theme": "light", "segments": 2})");
  Settings s = Defaults("/d");
  s.DownloadDir = "/data/é \"quoted\"";
  s.ProxyMode = "manual";
  s.ProxyURL = "socks5h://user:p%40ss@127.0.0.1:1080";
  s.ScheduleOn = true;
  s.ScheduleStart = "22:00";
  s.ScheduleEnd = "06:30";
  s.SpeedLimitKB = 1024;
  s.LastLimitKB = 1024;
  s.Accent = "violet";
  s.Dense = true;
  ASSERT_FALSE(Save(dir.path(), s));
  EXPECT_EQ(Load(dir.path(), "/elsewhere"), s);
}

TEST(SettingsSave, FileIsOwnerOnlyBecauseItMayHoldAProxyPassword) {
  TempDir dir;
  ASSERT_FALSE(Save(dir.path(), Defaults("/d")));
  struct stat st {};
  ASSERT_EQ(stat((dir.path() + "/settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SettingsSave, ReportsAFolderThatCannotBeWritten) {
  TempDir dir;
  Error err = Save(dir.path() + "/missing", Defaults("/d"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("settings.json.tmp"), std::string::npos) << err.message();
}

struct WindowCase {
  bool on;
  const char* start;
  const char* end;
  int hour, minute;
  bool inside;
};

TEST(SettingsInWindow, Table) {
  const WindowCase cases[] = {
      {true, "22:00", "06:00", 23, 30, true},  {true, "22:00", "06:00", 22, 0, true},
      {true, "22:00", "06:00", 0, 0, true},    {true, "22:00", "06:00", 5, 59, true},
      {true, "22:00", "06:00", 6, 0, false},   {true, "22:00", "06:00", 12, 0, false},
      {true, "22:00", "06:00", 21, 59, false}, {true, "02:00", "08:00", 2, 0, true},
      {true, "02:00", "08:00", 7, 59, true},   {true, "02:00", "08:00", 8, 0, false},
      {true, "02:00", "08:00", 1, 59, false},  {true, "05:00", "05:00", 12, 0, true},
      {true, "05:00", "05:00", 5, 0, true},    {false, "02:00", "08:00", 12, 0, true},
      {false, "22:00", "06:00", 12, 0, true},
      // Unreadable parts count as 0: "x" to "08:00" is 00:00 to 08:00.
      {true, "x", "08:00", 0, 30, true},       {true, "x", "08:00", 9, 0, false},
  };
  for (const auto& c : cases) {
    Settings s;
    s.ScheduleOn = c.on;
    s.ScheduleStart = c.start;
    s.ScheduleEnd = c.end;
    std::tm t{};
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_sec = 59;
    EXPECT_EQ(s.InWindow(t), c.inside) << c.on << " " << c.start << "-" << c.end << " at " << c.hour
                                       << ":" << c.minute;
  }
}

TEST(SettingsInWindow, TimePointIsTakenInLocalTime) {
  setenv("TZ", "UTC-3", 1);  // three hours east of UTC
  tzset();
  Settings s;
  s.ScheduleOn = true;  // 02:00 to 08:00
  // 1 January 2026, 23:30 UTC is 02:30 local.
  auto t = std::chrono::sys_days(std::chrono::year(2026) / 1 / 1) + std::chrono::hours(23) +
           std::chrono::minutes(30);
  EXPECT_TRUE(s.InWindow(t));
  EXPECT_FALSE(s.InWindow(t - std::chrono::hours(1)));  // 01:30 local
}

}  // namespace
}  // namespace corvel::settings

namespace corvel::settings {
namespace {

TEST(SettingsRpc, PlainSecretInTheFileIsHashedAndBadPortsFallBack) {
  TempDir dir;
  Settings s = loadText(dir, R"({"rpcEnabled": true, "rpcPort": 80, "rpcSecret": "typed by hand"})");
  EXPECT_TRUE(s.RpcEnabled);
  EXPECT_EQ(s.RpcPort, 6800);
  EXPECT_TRUE(IsSecretHash(s.RpcSecret));
  EXPECT_TRUE(VerifySecret(s.RpcSecret, "typed by hand"));
  // Sealed in the file at once, not at the next save.
  const std::string file = ReadFile(dir.path() + "/settings.json").value_or("");
  EXPECT_EQ(file.find("typed by hand"), std::string::npos) << file;
  EXPECT_NE(file.find(s.RpcSecret), std::string::npos) << file;
  // A stored hash is taken as it is, and survives a save and a load.
  ASSERT_FALSE(Save(dir.path(), s));
  EXPECT_EQ(Load(dir.path(), kDefaultDir).RpcSecret, s.RpcSecret);
  EXPECT_EQ(loadText(dir, R"({"rpcPort": 65535})").RpcPort, 65535);
  EXPECT_EQ(loadText(dir, R"({"rpcPort": 65536})").RpcPort, 6800);
}

TEST(SettingsRpc, SecretsAreKeyedHashesCheckedFast) {
  auto hash = HashSecret("s3cret");
  ASSERT_TRUE(hash.ok());
  EXPECT_TRUE(hash->starts_with("hmac-sha256$")) << *hash;
  EXPECT_NE(*HashSecret("s3cret"), *hash);  // a fresh key each time
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; i++) EXPECT_FALSE(VerifySecret(*hash, "wrong" + std::to_string(i)));
  // Wrong tokens must not be a way to keep the remote control busy (PBKDF2 took 60 ms each).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(VerifySecret(*hash, "s3cret"));
  EXPECT_FALSE(VerifySecret(*hash, "s3cre"));
  // A hash written by earlier versions still verifies.
  const char* old = "pbkdf2-sha256$1$00112233445566778899aabbccddeeff$"
                    "e3214f60d743fda9ce848bccfa185bb3114b5b62149a8f6e2d6b727f9e6dc48f";
  EXPECT_TRUE(IsSecretHash(old));
  EXPECT_TRUE(VerifySecret(old, "old"));
  EXPECT_FALSE(VerifySecret(old, "new"));
}

TEST(SettingsRpc, ForeignOrDamagedHashesMatchNothing) {
  for (const char* stored : {"", "pbkdf2-sha256$unusable", "pbkdf2-sha256$1$zz$00", "pbkdf2-sha256$999999999$00$" ,
                             "sha1$1$00$00"}) {
    EXPECT_FALSE(VerifySecret(stored, "")) << stored;
    EXPECT_FALSE(VerifySecret(stored, "x")) << stored;
  }
}

}  // namespace
}  // namespace corvel::settings
