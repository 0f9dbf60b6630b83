/*
 * Points each installed browser at this executable by writing manifest files that name its path.
 * registerExecutable does the work: it resolves the path, builds one Chromium manifest, writes it
 * to the program's own folder and then, through registerKey, under both host names for each
 * Chromium browser that is present. The Firefox manifest is a copy of that one with the caller
 * list swapped. An error returns at once and leaves the manifests written so far in place.
 */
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

// Only computes paths; nothing is created or looked up on disk here. With a config folder of
// /home/u/.config, Chromium's home is /home/u/.config/chromium and its hosts folder is
// NativeMessagingHosts below that.
Result<BrowserFolders> browserFolders() {
  auto config = platform::ConfigDir();
  if (!config) return config.error();
  auto home = platform::HomeDir();
  if (!home) return home.error();
  BrowserFolders f;
  for (const char* b : {"google-chrome", "microsoft-edge", "chromium", "BraveSoftware/Brave-Browser"}) {
    std::string own = JoinPath(*config, b);
    f.chromium.push_back({JoinPath(own, "NativeMessagingHosts"), {own}});
  }
  // Firefox reads hosts from ~/.mozilla even where it keeps its profiles in the XDG folder
  // (a fresh install creates only that one).
  f.firefox = {JoinPath(*home, ".mozilla/native-messaging-hosts"), {JoinPath(*home, ".mozilla"), JoinPath(*config, "mozilla")}};
  return f;
}

// One existing home is enough. The error-code overload makes a folder that can't be examined count
// as absent instead of throwing.
bool BrowserFolder::present() const {
  std::error_code ec;
  for (auto& h : homes)
    if (std::filesystem::is_directory(h, ec)) return true;
  return false;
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

// The manifest is taken by value, so setting its name leaves the caller's copy ready for the next
// host name. The hosts folder is created because a browser that has run may still lack it.
Error registerKey(const std::string& browserDir, const std::string& hostName, HostManifest m) {
  if (auto err = makeDirs(browserDir)) return err;
  m.name = hostName;
  return writeHostManifest(JoinPath(browserDir, hostName + ".json"), m);
}

// Looks at the file name alone, ignoring case: /opt/Brisko-DEV matches, /opt/x-dev/brisko does
// not.
bool isTransientBuildHelper(const std::string& exe) { return ToLower(BaseName(exe)).ends_with("-dev"); }

Error registerExecutable(const std::string& exe) {
  char real[PATH_MAX];
  if (!::realpath(exe.c_str(), real)) return SysError("realpath", exe, errno);
  // Tested on the resolved path, so a link with another name to a development build is caught too.
  // Skipping counts as success and writes nothing.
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
  // Checked only now, so host.json is written even when the browsers' folders can't be determined.
  if (!browsers) return browsers.error();
  for (auto& browser : browsers->chromium) {
    if (!browser.present()) continue;
    for (auto name : {kHostName, kLegacyHostName})
      if (auto err = registerKey(browser.hosts, std::string(name), chromium)) return err;
  }

  HostManifest firefox = chromium;
  // An empty list keeps its key out of the JSON, so the Firefox manifest carries
  // allowed_extensions alone.
  firefox.allowedOrigins.clear();
  firefox.allowedExtensions = {std::string(kFirefoxAddonID), std::string(kFirefoxLegacyAddonID)};
  if (auto err = writeHostManifest(JoinPath(dir, "host-firefox.json"), firefox)) return err;
  if (!browsers->firefox.present()) return {};
  for (auto name : {kLegacyHostName, kHostName})
    if (auto err = registerKey(browsers->firefox.hosts, std::string(name), firefox)) return err;
  return {};
}

Error Register() {
  auto exe = platform::ExecutablePath();
  if (!exe) return exe.error();
  return registerExecutable(*exe);
}

}  // namespace corvel::host
