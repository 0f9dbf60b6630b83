// Installing Corvel: `cmake --install` into a temporary prefix gives a program that runs from
// there and points the desktop at itself (browser hosts, the autostart entry, the desktop entry,
// the systemd unit), files that pass their validators, and the extension where the program looks
// for it; `cpack -G DEB` gives a package with the same files under /usr, its dependencies from
// the libraries, and no lintian errors. The package is inspected, never installed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/json.h"
#include "ipc/pipe.h"
#include "queue/manager.h"
#include "support/eventually.h"
#include "support/tempdir.h"

extern char** environ;

namespace corvel {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

struct Ran {
  int code = -1;  // 128 + signal when killed, -1 when it could not start
  std::string output;
};

// Runs argv (argv[0] looked up on PATH) with extra environment entries, standard output and error
// together, and waits for it.
Ran RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  TempDir dir;
  const std::string log = dir.path() + "/output";
  std::vector<std::string> envs(env);
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);  // the first entry of a name wins
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  Ran r;
  if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) == 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.output = ReadAll(log);
  return r;
}

std::string BuildDir() { return std::getenv("CORVEL_BINARY_DIR"); }
std::string SourceDir() { return std::getenv("CORVEL_SOURCE_DIR"); }

// One installation per test program, into a prefix of its own.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = new TempDir;
    prefix = root->path() + "/prefix with space";
    install = RunProgram({CORVEL_CMAKE, "--install", BuildDir(), "--prefix", prefix});
  }
  static void TearDownTestSuite() {
    delete root;
    root = nullptr;
  }
  void SetUp() override { ASSERT_EQ(install.code, 0) << install.output; }

  static inline TempDir* root = nullptr;
  static inline std::string prefix;
  static inline Ran install;
};

TEST_F(Installed, FilesLandWhereTheDesktopLooksForThem) {
  const std::string id = "app.corvel.Corvel";
  for (const char* program : {"bin/corvel", "bin/corvel-get"})
    EXPECT_TRUE(Executable(prefix + "/" + program)) << program;
  std::vector<std::string> files = {
      "share/applications/" + id + ".desktop",
      "share/metainfo/" + id + ".metainfo.xml",
      "share/icons/hicolor/scalable/apps/" + id + ".svg",
      "share/corvel/extension/chromium/manifest.json",
      "share/corvel/extension/firefox/manifest.json",
      "share/systemd/user/corvel.service",  // XDG_DATA_HOME/systemd/user for a prefix like ~/.local
      "share/doc/corvel/copyright",
  };
  for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
    std::string n = std::to_string(size);
    files.push_back("share/icons/hicolor/" + n + "x" + n + "/apps/" + id + ".png");
  }
  for (const char* page : {"corvel.1", "corvel-get.1"})
    if (fs::exists(SourceDir() + "/packaging/man/" + page)) files.push_back(std::string("share/man/man1/") + page + ".gz");
  for (const auto& f : files) EXPECT_TRUE(fs::is_regular_file(prefix + "/" + f)) << f;
  // The Debian package's own changelog stays out of a plain installation.
  EXPECT_FALSE(fs::exists(prefix + "/share/doc/corvel/changelog.gz"));
}

TEST_F(Installed, DesktopEntryAndUnitStartTheInstalledProgram) {
  const std::string entry = ReadAll(prefix + "/share/applications/app.corvel.Corvel.desktop");
  // The prefix has a blank in it: the Exec line quotes the path.
  // %U: links and files opened with it are handed to the program (magnet links, .torrent files).
  EXPECT_NE(entry.find("\nExec=\"" + prefix + "/bin/corvel\" %U\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/magnet;application/x-bittorrent;\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=app.corvel.Corvel\n"), std::string::npos) << entry;
  const std::string unit = ReadAll(prefix + "/share/systemd/user/corvel.service");
  EXPECT_NE(unit.find("\nExecStart=\"" + prefix + "/bin/corvel\" --headless\n"), std::string::npos) << unit;
}

TEST_F(Installed, DesktopEntryAndMetainfoPassTheirValidators) {
  Ran entry = RunProgram({"desktop-file-validate", prefix + "/share/applications/app.corvel.Corvel.desktop"});
  EXPECT_EQ(entry.code, 0) << entry.output;
  EXPECT_EQ(entry.output, "");
  Ran meta = RunProgram({"appstreamcli", "validate", "--no-net", "--explain",
                  prefix + "/share/metainfo/app.corvel.Corvel.metainfo.xml"});
  EXPECT_EQ(meta.code, 0) << meta.output;
  EXPECT_EQ(meta.output.find("W: "), std::string::npos) << meta.output;
}

// The desktop opens magnet links and .torrent files with the entry: GIO expands %U, and the
// installed program hands what it was given to the running instance (here a listener of the
// test's on the instance socket).
TEST_F(Installed, DesktopEntryOpensMagnetLinksAndTorrentFilesInTheRunningProgram) {
  TempDir home;
  const std::string h = home.path();
  fs::create_directories(h + "/run");
  fs::permissions(h + "/run", fs::perms::owner_all);
  const std::string torrent = h + "/a file.torrent";
  std::ofstream(torrent) << "d4:infod4:name1:xee";
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedRuntime = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", (h + "/run").c_str(), 1);
  std::mutex mu;
  std::vector<ipc::Job> received;
  auto listener = ipc::Listen([&](const ipc::Job& job) {
    std::lock_guard lk(mu);
    received.push_back(job);
    return Error();
  });
  ASSERT_TRUE(listener) << listener.error().message();
  const std::vector<std::string> env = {"HOME=" + h, "XDG_CONFIG_HOME=" + h + "/.config",
                                        "XDG_DATA_HOME=" + h + "/.local/share", "XDG_RUNTIME_DIR=" + h + "/run",
                                        "DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  const std::string entry = prefix + "/share/applications/app.corvel.Corvel.desktop";
  const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=a%20b";
  for (const std::string& arg : {magnet, torrent}) {
    Ran launched = RunProgram({"gio", "launch", entry, arg}, env);
    EXPECT_EQ(launched.code, 0) << launched.output;
  }
  auto urls = [&] {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& j : received)
      if (j.action.empty()) out.push_back(j.url);
    return out;
  };
  EXPECT_TRUE(Eventually([&] { return urls().size() >= 2; }, 60s));
  auto got = urls();
  std::sort(got.begin(), got.end());  // the two starts may reach the socket in either order
  EXPECT_EQ(got, (std::vector<std::string>{torrent, magnet}));
  (*listener)->Close();
  if (saved) ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

// The program as installed, with a home folder of its own and no display (so it serves its page
// on loopback): it registers the browser hosts of the browsers found there and rewrites an
// existing autostart entry, all pointing into the prefix.
TEST_F(Installed, InstalledProgramPointsTheDesktopAtItself) {
  TempDir home;
  const std::string h = home.path();
  fs::create_directories(h + "/.config/autostart");
  for (const char* browser : {"/.config/google-chrome", "/.config/chromium", "/.mozilla"})
    fs::create_directories(h + browser);
  fs::create_directories(h + "/run");
  fs::permissions(h + "/run", fs::perms::owner_all);
  std::ofstream(h + "/.config/autostart/brisko.desktop") << "[Desktop Entry]\nType=Application\nExec=/old/corvel --minimized\n";
  const std::vector<std::string> env = {"HOME=" + h, "XDG_CONFIG_HOME=" + h + "/.config",
                                        "XDG_DATA_HOME=" + h + "/.local/share", "XDG_RUNTIME_DIR=" + h + "/run",
                                        "DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  const std::string exe = prefix + "/bin/corvel";
  std::vector<std::string> envs(env);
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (h + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  auto stop = std::unique_ptr<void, std::function<void(void*)>>(reinterpret_cast<void*>(1), [pid](void*) {
    ::kill(pid, SIGTERM);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });

  // The manifests the browsers read, and the program's own copies.
  const std::vector<std::string> manifests = {
      h + "/.config/google-chrome/NativeMessagingHosts", h + "/.config/chromium/NativeMessagingHosts",
      h + "/.mozilla/native-messaging-hosts", h + "/.local/share/Brisko"};
  auto hostFiles = [&] {
    std::vector<std::string> out;
    for (const auto& dir : manifests) {
      std::error_code ec;
      // A manifest being written shows up as NAME.tmp until it is renamed into place.
      for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() != ".tmp") out.push_back(e.path().string());
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return hostFiles().size() >= manifests.size(); }, 60s)) << ReadAll(h + "/log");
  for (const auto& file : hostFiles()) {
    auto m = ParseJson(ReadAll(file));
    ASSERT_TRUE(m.ok()) << file;
    EXPECT_EQ(m->value("path", ""), fs::canonical(exe).string()) << file;
  }
  const std::string autostart = h + "/.config/autostart/brisko.desktop";
  ASSERT_TRUE(Eventually([&] { return ReadAll(autostart).find(prefix) != std::string::npos; }, 60s))
      << ReadAll(autostart);
  EXPECT_NE(ReadAll(autostart).find("\nExec=\"" + fs::canonical(exe).string() + "\" --minimized\n"),
            std::string::npos)
      << ReadAll(autostart);
}

// The Browsers pane's folder: beside the program in a build tree, under share/corvel when installed.
TEST_F(Installed, ExtensionFolderIsFoundUnderThePrefix) {
  TempDir state;
  auto mgr = queue::Manager::New(state.path());
  ASSERT_TRUE(mgr.ok()) << mgr.error().message();
  std::vector<std::string> opened;
  app::Options opts;
  opts.executablePath = [&]() -> Result<std::string> { return prefix + "/bin/corvel"; };
  opts.desktop.openPath = [&](const std::string& path) {
    opened.push_back(path);
    return Error();
  };
  auto application = app::App::NewApp(*mgr, state.path(), std::move(opts));
  Error err = application->OpenExtensionFolder();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(opened, std::vector<std::string>{prefix + "/share/corvel/extension"});
}

// The Debian package, built by CPack from this build tree into a folder of the test's own.
class DebianPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = new TempDir;
    build = RunProgram({CORVEL_CPACK, "-G", "DEB", "--config", BuildDir() + "/CPackConfig.cmake", "-B", root->path()});
    deb = root->path() + "/corvel_1.1.2_amd64.deb";
  }
  static void TearDownTestSuite() {
    delete root;
    root = nullptr;
  }
  void SetUp() override { ASSERT_EQ(build.code, 0) << build.output; }
  // A file of the package's data, read without installing it.
  static std::string FileInPackage(const std::string& path) {
    return RunProgram({"sh", "-c", "dpkg-deb --fsys-tarfile \"$0\" | tar -xO \"$1\"", deb, "./" + path}).output;
  }

  static inline TempDir* root = nullptr;
  static inline std::string deb;
  static inline Ran build;
};

TEST_F(DebianPackage, ControlFileNamesThePackageAndTheLibrariesItLinks) {
  struct Field {
    std::string name, want;  // want: a part the value must contain
  } fields[] = {
      {"Package", "corvel"},
      {"Version", "1.1.2"},
      {"Architecture", "amd64"},
      {"Maintainer", "<developers@corvel.app>"},
      {"Section", "net"},
      {"Depends", "libgtk-3-0"},
      {"Depends", "libwebkit2gtk-4.1-0"},
      {"Depends", "libayatana-appindicator3-1"},
      {"Depends", "libcurl4"},
      {"Depends", "libre2-9"},
      {"Recommends", "ffmpeg"},
      {"Description", "download manager"},
  };
  for (const auto& f : fields) {
    Ran value = RunProgram({"dpkg-deb", "-f", deb, f.name});
    EXPECT_EQ(value.code, 0) << value.output;
    EXPECT_NE(value.output.find(f.want), std::string::npos) << f.name << ": " << value.output;
  }
}

TEST_F(DebianPackage, HoldsTheInstalledFilesUnderUsrPointingAtUsrBin) {
  Ran list = RunProgram({"dpkg-deb", "--contents", deb});
  ASSERT_EQ(list.code, 0) << list.output;
  for (const char* path : {"./usr/bin/corvel", "./usr/bin/corvel-get", "./usr/share/applications/app.corvel.Corvel.desktop",
                           "./usr/share/metainfo/app.corvel.Corvel.metainfo.xml",
                           "./usr/share/icons/hicolor/48x48/apps/app.corvel.Corvel.png",
                           "./usr/share/corvel/extension/chromium/manifest.json",
                           "./usr/lib/systemd/user/corvel.service", "./usr/share/doc/corvel/copyright",
                           "./usr/share/doc/corvel/changelog.gz"})
    EXPECT_NE(list.output.find(std::string(path) + "\n"), std::string::npos) << path;
  EXPECT_EQ(list.output.find("./usr/local"), std::string::npos) << list.output;
  EXPECT_EQ(list.output.find("_CPack_Packages"), std::string::npos);
  EXPECT_NE(FileInPackage("usr/share/applications/app.corvel.Corvel.desktop").find("\nExec=/usr/bin/corvel %U\n"),
            std::string::npos);
  EXPECT_NE(FileInPackage("usr/lib/systemd/user/corvel.service").find("\nExecStart=/usr/bin/corvel --headless\n"),
            std::string::npos);
}

TEST_F(DebianPackage, LintianFindsNoErrors) {
  Ran lint = RunProgram({"lintian", "--tag-display-limit", "0", deb});
  EXPECT_NE(lint.code, 127) << "lintian is missing";
  std::istringstream lines(lint.output);
  std::string errors;
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("E: ")) errors += line + "\n";
  EXPECT_EQ(errors, "") << lint.output;
}

}  // namespace
}  // namespace corvel
