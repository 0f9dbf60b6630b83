#include "host/register.h"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "host/identity.h"
#include "platform/platform.h"

namespace corvel::host {
namespace {

constexpr const char* kDescription = "Corvel Download Manager download handler";

// Creates a folder and its parents; new folders get 0755 (less the umask).
Error makeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::New("mkdir " + dir + ": " + ec.message());
  return {};
}

}  // namespace

std::string manifestDir() {
  // Without a data folder the folder is relative to the working directory, as an empty
  // base joined with "Brisko" gives.
  auto data = platform::DataDir();
  return data ? JoinPath(*data, "Brisko") : "Brisko";
}

Result<BrowserFolders> browserFolders() {
  auto config = platform::ConfigDir();
  if (!config) return config.error();
  auto home = platform::HomeDir();
  if (!home) return home.error();
  BrowserFolders f;
  for (const char* b : {"google-chrome", "microsoft-edge", "chromium", "BraveSoftware/Brave-Browser"})
    f.chromium.push_back(JoinPath(JoinPath(*config, b), "NativeMessagingHosts"));
  f.firefox = JoinPath(*home, ".mozilla/native-messaging-hosts");
  return f;
}

Error writeHostManifest(const std::string& path, const HostManifest& m) {
  Json j = Json::object();
  j["name"] = m.name;
  j["description"] = m.description;
  j["path"] = m.path;
  j["type"] = m.type;
  if (!m.allowedOrigins.empty()) j["allowed_origins"] = m.allowedOrigins;
  if (!m.allowedExtensions.empty()) j["allowed_extensions"] = m.allowedExtensions;
  return WriteFileAtomic(path, DumpIndented(j), 0644);
}

Error registerKey(const std::string& browserDir, const std::string& hostName, HostManifest m) {
  // Only browsers that are set up here: their own folder exists. Creating it would make a
  // browser that is not installed look as if it were.
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::path(browserDir).parent_path(), ec)) return {};
  if (auto err = makeDirs(browserDir)) return err;
  m.name = hostName;
  return writeHostManifest(JoinPath(browserDir, hostName + ".json"), m);
}

bool isTransientBuildHelper(const std::string& exe) { return ToLower(BaseName(exe)).ends_with("-dev"); }

Error registerExecutable(const std::string& exe) {
  char real[PATH_MAX];
  if (!::realpath(exe.c_str(), real)) return SysError("realpath", exe, errno);
  if (isTransientBuildHelper(real)) return {};

  std::string dir = manifestDir();
  if (auto err = makeDirs(dir)) return err;
  auto browsers = browserFolders();

  HostManifest chromium{.name = std::string(kHostName),
                        .description = kDescription,
                        .path = real,
                        .type = "stdio",
                        .allowedOrigins = {std::string(kChromeOriginPrefix) + std::string(kChromeExtensionID) + "/",
                                           std::string(kChromeOriginPrefix) + std::string(kRepoChromeExtensionID) + "/"},
                        .allowedExtensions = {}};
  if (auto err = writeHostManifest(JoinPath(dir, "host.json"), chromium)) return err;
  if (!browsers) return browsers.error();
  for (auto& folder : browsers->chromium)
    for (auto name : {kHostName, kLegacyHostName})
      if (auto err = registerKey(folder, std::string(name), chromium)) return err;

  HostManifest firefox = chromium;
  firefox.allowedOrigins.clear();
  firefox.allowedExtensions = {std::string(kFirefoxAddonID), std::string(kFirefoxLegacyAddonID)};
  if (auto err = writeHostManifest(JoinPath(dir, "host-firefox.json"), firefox)) return err;
  for (auto name : {kLegacyHostName, kHostName})
    if (auto err = registerKey(browsers->firefox, std::string(name), firefox)) return err;
  return {};
}

Error Register() {
  auto exe = platform::ExecutablePath();
  if (!exe) return exe.error();
  return registerExecutable(*exe);
}

}  // namespace corvel::host
