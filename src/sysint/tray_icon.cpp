// The tray artwork: assets/tray/corvel-tray-{light,dark}.svg rendered to PNGs at build time and
// carried in the executable as a GResource (/app/corvel/tray/<variant>/<size>.png).
#include <gio/gio.h>

#include <cstdlib>

#include "base/files.h"
#include "sysint/folders.h"
#include "sysint/tray.h"

extern "C" GResource* corvel_tray_get_resource(void);

namespace corvel::sysint {
namespace {

constexpr const char* kIconName = "corvel-tray";
constexpr const char* kResourceDir = "/app/corvel/tray";
constexpr const char* kVariants[] = {"light", "dark"};

// Copies the data into a string, so the GBytes can be released before returning. On failure the
// message is copied into the Error before the GError is freed.
Result<std::string> resourceBytes(GResource* res, const std::string& path) {
  GError* gerr = nullptr;
  GBytes* bytes = g_resource_lookup_data(res, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &gerr);
  if (!bytes) {
    Error err = Error::New("tray icon " + path + ": " + gerr->message);
    g_error_free(gerr);
    return err;
  }
  gsize size = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string out(data, size);
  g_bytes_unref(bytes);
  return out;
}

// Writes one variant's PNGs into the theme as <kIconName>-<variant>.png, and the largest also as
// dir/<kIconName>-<variant>.png.
Error installVariant(GResource* res, const std::string& dir, const std::string& variant) {
  const std::string folder = std::string(kResourceDir) + "/" + variant;
  const std::string file = std::string(kIconName) + "-" + variant + ".png";
  char** names = g_resource_enumerate_children(res, folder.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!names) return Error::New("the tray icon is missing from the program");
  Error err;
  int largest = 0;
  std::string largestPng;
  for (char** n = names; *n; n++) {
    std::string entry = *n;  // "<size>.png"
    int size = std::atoi(entry.c_str());
    auto png = resourceBytes(res, folder + "/" + entry);
    if (!png) {
      err = png.error();
      break;
    }
    std::string sizeDir = std::to_string(size) + "x" + std::to_string(size);
    std::string apps = JoinPath(JoinPath(JoinPath(dir, "hicolor"), sizeDir), "apps");
    if ((err = MakeFolders(apps))) break;
    if ((err = WriteFileAtomic(JoinPath(apps, file), *png))) break;
    if (size > largest) {
      largest = size;
      largestPng = std::move(*png);
    }
  }
  g_strfreev(names);
  if (err) return err;
  if (largestPng.empty()) return Error::New("the tray icon is missing from the program");
  // Hosts that do not read the folder as a theme look for the bare name in it.
  return WriteFileAtomic(JoinPath(dir, file), largestPng);
}

}  // namespace

Result<TrayIcon> InstallTrayIcon(const std::string& dir) {
  GResource* res = corvel_tray_get_resource();
  for (const char* variant : kVariants)
    if (Error err = installVariant(res, dir, variant)) return err;
  return TrayIcon{dir, std::string(kIconName) + "-light", std::string(kIconName) + "-dark"};
}

}  // namespace corvel::sysint
