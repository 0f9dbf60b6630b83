/*
 * Checks how the program registers itself as a native messaging host for browsers, by running
 * registerExecutable against a temporary home and reading back the files it leaves. The fixture
 * points the process environment at that home before each test. A test then creates some browser
 * folders, registers an executable, and compares the manifests or the complete file list. The
 * returned Error is true on failure, so ASSERT_FALSE around a call means it succeeded.
 */
#include "host/register.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "support/tempdir.h"

namespace corvel::host {
namespace {

namespace fs = std::filesystem;

// A temporary home with the XDG folders inside it, and a fake executable to register.
class RegisterTest : public ::testing::Test {
 protected:
  // Sets the variables afresh for every test, because they belong to the whole process and one
  // test below unsets them. The executable lies beside home, not inside it, so a test can delete
  // home and still register the same program.
  void SetUp() override {
    home = tmp.path() + "/home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    exe = tmp.Write("opt/corvel/corvel", "binary");
  }

  // A missing file records a failure and yields a null Json, so the calling test goes on to its
  // remaining checks.
  Json Load(const std::string& path) {
    auto text = ReadFile(path);
    EXPECT_TRUE(text) << path;
    return text ? Json::parse(*text) : Json();
  }

  // Lists everything under the temporary folder, not just under home, so a file written in the
  // wrong place shows up too. The fake executable is left out, paths are relative
  // (home/.mozilla/...), and sorting is needed because directory iteration has no fixed order.
  std::vector<std::string> AllFiles() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(tmp.path()))
      if (e.is_regular_file() && e.path() != exe) out.push_back(fs::relative(e.path(), tmp.path()).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir tmp;
  std::string home, exe;
};

// The browsers' own folders, as each browser creates it on its first start.
const char* const kBrowserFolders[] = {".config/google-chrome", ".config/microsoft-edge", ".config/chromium",
                                       ".config/BraveSoftware/Brave-Browser", ".mozilla"};

TEST_F(RegisterTest, WritesBothManifestsAndOneFilePerBrowserAndHostName) {
  for (const char* b : kBrowserFolders) fs::create_directories(home + "/" + b);
  ASSERT_FALSE(registerExecutable(exe));

  // Compared as text, not as parsed JSON: key order, indentation and the absence of a final
  // newline all count.
  EXPECT_EQ(ReadFile(home + "/.local/share/Brisko/host.json").value_or(""),
            "{\n"
            "  \"name\": \"com.zorururazu.brisko\",\n"
            "  \"description\": \"Corvel Download Manager download handler\",\n"
            "  \"path\": \"" + exe + "\",\n"
            "  \"type\": \"stdio\",\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://dnhaklpbgmfecjoihbpdlmkganfcjeoi/\",\n"
            "    \"chrome-extension://flhocpiianjoedpkoadaiidcdmbddaah/\"\n"
            "  ]\n"
            "}");
  Json firefox = Load(home + "/.local/share/Brisko/host-firefox.json");
  EXPECT_EQ(firefox["name"], "com.zorururazu.brisko");
  EXPECT_FALSE(firefox.contains("allowed_origins"));
  EXPECT_EQ(firefox["allowed_extensions"], (Json{"download-manager@corvel.app", "brisko@corvel.app"}));

  struct Row {
    std::string folder;
    bool isFirefox;
  } rows[] = {
      {".config/google-chrome/NativeMessagingHosts", false},
      {".config/microsoft-edge/NativeMessagingHosts", false},
      {".config/chromium/NativeMessagingHosts", false},
      {".config/BraveSoftware/Brave-Browser/NativeMessagingHosts", false},
      {".mozilla/native-messaging-hosts", true},
  };
  for (auto& r : rows) {
    for (std::string name : {"com.zorururazu.brisko", "com.quenwick.brisko"}) {
      SCOPED_TRACE(r.folder + "/" + name);
      Json m = Load(home + "/" + r.folder + "/" + name + ".json");
      // The expected content is the program's own manifest of the same kind with the name swapped,
      // so any other difference between the two fails.
      Json expected = r.isFirefox ? firefox : Load(home + "/.local/share/Brisko/host.json");
      expected["name"] = name;  // each file carries its own host name
      EXPECT_EQ(m, expected);
    }
  }
  // Five browser folders with two host names each make 10 files, plus the two manifests in Brisko.
  EXPECT_EQ(AllFiles().size(), 12u) << ::testing::PrintToString(AllFiles());
  struct stat st{};
  ASSERT_EQ(::stat((home + "/.local/share/Brisko/host.json").c_str(), &st), 0);
  // The umask can be read only by setting it, so the lambda sets 0 and puts the old value back at
  // once. A umask of 022 leaves 0644, one of 077 leaves 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

TEST_F(RegisterTest, OnlyBrowsersWhoseFolderExistsAreRegistered) {
  struct Case {
    std::vector<std::string> present;
    std::vector<std::string> registered;  // host folders that get both host names
  } cases[] = {
      {{}, {}},
      {{".config/chromium"}, {".config/chromium/NativeMessagingHosts"}},
      {{".mozilla", ".config/google-chrome"},
       {".config/google-chrome/NativeMessagingHosts", ".mozilla/native-messaging-hosts"}},
      // Brave's vendor folder alone is not Brave.
      {{".config/BraveSoftware"}, {}},
      // A fresh Firefox keeps its profiles in the XDG folder but reads hosts from ~/.mozilla.
      {{".config/mozilla"}, {".mozilla/native-messaging-hosts"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.present));
    // Folders left from the previous case would count as present browsers, so each case starts
    // from an empty home.
    fs::remove_all(home);
    fs::create_directories(home);
    for (auto& p : c.present) fs::create_directories(home + "/" + p);
    ASSERT_FALSE(registerExecutable(exe));
    std::vector<std::string> expected = {"home/.local/share/Brisko/host-firefox.json", "home/.local/share/Brisko/host.json"};
    for (auto& r : c.registered)
      for (const char* name : {"com.quenwick.brisko.json", "com.zorururazu.brisko.json"})
        expected.push_back("home/" + r + "/" + name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(AllFiles(), expected);
    for (const char* b : {".config/google-chrome", ".config/microsoft-edge", ".config/chromium",
                          ".config/BraveSoftware/Brave-Browser", ".mozilla"}) {
      // A browser folder must exist afterwards exactly when a host folder below it was expected.
      // For .config/mozilla this means .mozilla is created although it was not there before; for
      // the lone BraveSoftware folder, Brave-Browser must stay absent.
      bool registered = std::any_of(c.registered.begin(), c.registered.end(), [&](auto& r) { return r.starts_with(b); });
      EXPECT_EQ(fs::exists(home + "/" + b), registered) << b << " is created only for a present browser";
    }
  }
}

// The second call also runs over the manifests written by the first, which must not make it fail.
TEST_F(RegisterTest, ABrowserInstalledLaterIsRegisteredAtTheNextStart) {
  ASSERT_FALSE(registerExecutable(exe));
  EXPECT_FALSE(fs::exists(home + "/.mozilla"));
  fs::create_directories(home + "/.mozilla");
  ASSERT_FALSE(registerExecutable(exe));
  EXPECT_EQ(Load(home + "/.mozilla/native-messaging-hosts/com.zorururazu.brisko.json")["path"], exe);
}

// The old executable still exists, so the path given last has to win even though the registered
// one is still valid. The samples cover the program's own copy, a Firefox file and a Chromium
// file, with both host names.
TEST_F(RegisterTest, MovedExecutableRewritesThePaths) {
  for (const char* b : kBrowserFolders) fs::create_directories(home + "/" + b);
  ASSERT_FALSE(registerExecutable(exe));
  std::string moved = tmp.Write("elsewhere/corvel", "binary");
  ASSERT_FALSE(registerExecutable(moved));
  EXPECT_EQ(Load(home + "/.local/share/Brisko/host.json")["path"], moved);
  EXPECT_EQ(Load(home + "/.mozilla/native-messaging-hosts/com.quenwick.brisko.json")["path"], moved);
  EXPECT_EQ(Load(home + "/.config/chromium/NativeMessagingHosts/com.zorururazu.brisko.json")["path"], moved);
}

TEST_F(RegisterTest, SymlinkRegistersItsTarget) {
  std::string link = tmp.path() + "/bin/corvel";
  fs::create_directories(tmp.path() + "/bin");
  ASSERT_EQ(::symlink(exe.c_str(), link.c_str()), 0);
  ASSERT_FALSE(registerExecutable(link));
  EXPECT_EQ(Load(home + "/.local/share/Brisko/host.json")["path"], exe);
}

// Skipping a development build counts as success, not as an error. The list then holds just the
// build itself, since AllFiles leaves out exe alone.
TEST_F(RegisterTest, DevelopmentBuildsRegisterNothing) {
  std::string dev = tmp.Write("build/corvel-dev", "binary");
  EXPECT_FALSE(registerExecutable(dev));
  EXPECT_EQ(AllFiles(), std::vector<std::string>{"build/corvel-dev"});

  // The file name must end in -dev, in any letter case. A folder ending in -dev does not count,
  // nor does a name with something after it, such as corvel-dev.exe.
  struct Case {
    const char* path;
    bool helper;
  } cases[] = {
      {"/x/corvel-dev", true},     {"/x/Corvel-DEV", true},     {"/x/corvel", false},
      {"/x/corvel-dev.bak", false}, {"/x-dev/corvel", false},   {"/x/corvel-dev.exe", false},
  };
  for (auto& c : cases) EXPECT_EQ(isTransientBuildHelper(c.path), c.helper) << c.path;
}

TEST_F(RegisterTest, MissingExecutableFailsBeforeWritingAnything) {
  EXPECT_TRUE(registerExecutable(tmp.path() + "/nope"));
  EXPECT_TRUE(AllFiles().empty()) << ::testing::PrintToString(AllFiles());
}

TEST_F(RegisterTest, WithoutAnyHomeTheManifestFolderIsRelative) {
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  auto cwd = fs::current_path();
  // The relative manifest folder resolves against the working directory, so this keeps it inside
  // the temporary folder. The error is stored and the directory restored before any check, as it
  // is shared by the whole process.
  fs::current_path(tmp.path());
  Error err = registerExecutable(exe);
  fs::current_path(cwd);
  EXPECT_TRUE(err) << "browser folders need a home";
  // The call reports an error and still leaves the program's own manifest behind, so a failure
  // here does not mean that nothing was written.
  EXPECT_TRUE(fs::exists(tmp.path() + "/Brisko/host.json"));
}

}  // namespace
}  // namespace corvel::host
