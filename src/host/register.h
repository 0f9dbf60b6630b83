// Registration of the native-messaging host with the browsers: two manifests in the program's
// data folder, and one manifest per (browser, host name) in the folders where Linux browsers
// look for hosts. The desktop start calls Register every time, so a moved executable is
// registered again on its next run.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace corvel::host {

struct HostManifest {
  std::string name;
  std::string description;
  std::string path;
  std::string type;
  std::vector<std::string> allowedOrigins;     // left out when empty
  std::vector<std::string> allowedExtensions;  // left out when empty
};

// Registers the running executable. The first failure is returned and stops the rest.
Error Register();

// Registers the executable at exe (symbolic links are resolved first); Register's body.
Error registerExecutable(const std::string& exe);

// Writes the manifest as two-space indented JSON, mode 0644, replacing any earlier file.
Error writeHostManifest(const std::string& path, const HostManifest& m);

// Points one browser at the host: writes "<hostName>.json" into the browser's host folder,
// the manifest named after hostName (the browsers reject a manifest whose name differs).
Error registerKey(const std::string& browserDir, const std::string& hostName, HostManifest m);

// True for executables that must not register themselves: development builds ("-dev").
bool isTransientBuildHelper(const std::string& exe);

// The manifest folder ("Brisko" in the user's data folder) and the browsers' host folders,
// in registration order (four Chromium-family browsers, then Firefox).
std::string manifestDir();
struct BrowserFolder {
  std::string hosts;               // where the browser looks for host manifests
  std::vector<std::string> homes;  // the browser's own folders: one exists once it has run here
  // Only browsers that are set up here are registered: creating a browser's folders would make
  // a browser that is not installed look as if it were.
  bool present() const;
};
struct BrowserFolders {
  std::vector<BrowserFolder> chromium;  // Chrome, Edge, Chromium, Brave
  BrowserFolder firefox;
};
Result<BrowserFolders> browserFolders();

}  // namespace corvel::host
