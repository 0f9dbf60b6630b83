#include "sysint/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "sysint/folders.h"
#include "platform/platform.h"

namespace corvel::sysint {
namespace {

// One argument of an Exec line, quoted. Inside double quotes the Exec rules put a backslash
// before each of " ` $ and backslash; then the string-value rules escape every backslash again,
// and "%" is written "%%" because a single one starts a field code. Newlines, tabs and carriage returns become the
// string escapes the format defines for them, so the value stays on its line.
std::string execQuote(const std::string& arg) {
  std::string exec = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
    exec += c;
  }
  exec += '"';
  std::string out;
  for (char c : exec) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '%': out += "%%"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Result<std::string> AutostartEntryPath() {
  auto config = platform::ConfigDir();
  if (!config) return config.error();
  return JoinPath(JoinPath(*config, "autostart"), "brisko.desktop");
}

std::string AutostartEntry(const std::string& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Corvel Download Manager\n"
         "Exec=" + execQuote(executable) + " --minimized\n"
         "Terminal=false\n";
}

Error SetStartWithWindows(bool on) {
  auto path = AutostartEntryPath();
  if (!path) return path.error();
  if (!on) {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return SysError("remove", *path, errno);
    return {};
  }
  auto exe = platform::ExecutablePath();
  if (!exe) return exe.error();
  if (auto err = MakeFolders(DirName(*path))) return err;
  return WriteFileAtomic(*path, AutostartEntry(*exe));
}

void RefreshStartWithWindows() {
  auto path = AutostartEntryPath();
  struct stat st;
  if (!path || ::lstat(path->c_str(), &st) != 0) return;
  (void)SetStartWithWindows(true);
}

}  // namespace corvel::sysint
