// corvel's own command line (help, version and usage errors answer without touching anything;
// the browsers' arguments still select the host) and the manual pages of both programs.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "child.h"
#include "support/tempdir.h"

using namespace corvel;
using tools::Child;

namespace {

const std::string kCorvel = "/src/corvel";

// The entries of a folder, "." and ".." left out.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string n = e->d_name; n != "." && n != "..") out.push_back(n);
    ::closedir(d);
  }
  return out;
}

// The program in a HOME of its own, with every XDG folder inside it, so that anything it writes
// for the user shows up there.
struct Home {
  TempDir dir;
  std::map<std::string, std::string> env() const {
    return {{"HOME", dir.path()},
            {"XDG_CONFIG_HOME", dir.path() + "/.config"},
            {"XDG_DATA_HOME", dir.path() + "/.local/share"},
            {"XDG_STATE_HOME", dir.path() + "/.local/state"},
            {"XDG_CACHE_HOME", dir.path() + "/.cache"},
            {"XDG_RUNTIME_DIR", dir.path() + "/run"}};
  }
};

TEST(CorvelCommandLine, HelpVersionAndBadOptionsAnswerWithoutTouchingAnything) {
  const std::string usage = "usage: corvel [--minimized]\n";
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out;  // a piece of standard output ("": empty)
    std::string err;  // a piece of standard error ("": empty)
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: corvel [--minimized]\n", ""},
      {{"-h"}, 0, "\n  --headless ", ""},
      {{"--minimized", "--help"}, 0, "\n  --set-password ", ""},
      {{"--headless", "-h"}, 0, "Exit status:", ""},
      {{"--version"}, 0, "Corvel Download Manager 1.1.2\n", ""},
      {{"--frobnicate"}, 2, "", "corvel: unknown option --frobnicate\n" + usage},
      {{"--minimized", "-x"}, 2, "", "corvel: unknown option -x\n"},
      {{"--headless", "--verbose"}, 2, "", "corvel: unknown option --verbose\n"},
      {{"--listen", "127.0.0.1:0"}, 2, "", "corvel: --listen is an option of --headless\n" + usage},
      {{"--tls-cert", "c.pem", "--tls-key", "k.pem"}, 2, "", "corvel: --tls-cert is an option of --headless\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Home home;
    TempDir logs;
    Child child(kCorvel, c.args, logs.path(), {.env = home.env()});
    EXPECT_EQ(child.Wait(), c.exit) << child.Stderr();
    if (c.out.empty()) {
      EXPECT_EQ(child.Stdout(), "");
    } else {
      EXPECT_NE(child.Stdout().find(c.out), std::string::npos) << child.Stdout();
    }
    if (c.err.empty()) {
      EXPECT_EQ(child.Stderr(), "");
    } else {
      EXPECT_NE(child.Stderr().find(c.err), std::string::npos) << child.Stderr();
    }
    EXPECT_EQ(entries(home.dir.path()), std::vector<std::string>{}) << "no state folder, no browser registration";
  }
}

// The browsers' arguments select the host whatever else comes with them: an origin that is
// not ours is refused by the host (exit 1), not taken for an unknown option or for --help.
TEST(CorvelCommandLine, BrowserArgumentsStillSelectTheHost) {
  const std::vector<std::vector<std::string>> cases = {
      {"chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/", "--help"},
      {"--minimized", "chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/"},
      {"/home/someone/.mozilla/native-messaging-hosts/host-firefox.json", "--chrome-host", "moz-extension://x/"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    Home home;
    TempDir logs;
    Child child(kCorvel, args, logs.path(), {.env = home.env()});
    EXPECT_EQ(child.Wait(), 1) << child.Stderr();
    EXPECT_EQ(child.Stderr().find("unknown option"), std::string::npos) << child.Stderr();
    EXPECT_EQ(child.Stdout().find("Usage:"), std::string::npos);
  }
}

// Standard output and standard error of a shell command.
struct Shell {
  int exit;
  std::string out, err;
};
Shell shell(const std::string& command, const std::string& logDir) {
  std::string errPath = logDir + "/shell.err";
  std::string out;
  FILE* p = ::popen((command + " 2>'" + errPath + "'").c_str(), "r");
  if (!p) return {-1, "", "popen failed"};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out, ReadFile(errPath).value_or("")};
}

// Each manual page renders without a warning and names every option its program's --help names.
TEST(ManualPages, RenderCleanlyAndMatchTheHelp) {
  if (shell("command -v groff", "/tmp").exit != 0) GTEST_SKIP() << "groff is not installed";
  const char* src = std::getenv("CORVEL_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  struct Page {
    std::string file, program;
  };
  for (const Page& page : {Page{"corvel.1", kCorvel}, Page{"corvel-get.1", "/tools/corvel-get/corvel-get"}}) {
    SCOPED_TRACE(page.file);
    TempDir logs;
    const std::string path = std::string(src) + "/packaging/man/" + page.file;
    Shell utf8 = shell("groff -man -Tutf8 -ww '" + path + "'", logs.path());
    EXPECT_EQ(utf8.exit, 0);
    EXPECT_EQ(utf8.err, "") << "groff warned";
    Shell ascii = shell("groff -man -Tascii -ww -P-c -P-b -P-u '" + path + "'", logs.path());
    ASSERT_EQ(ascii.exit, 0);
    std::string text;  // without the line breaks and hyphenation of the layout
    for (const auto& l : tools::lines(ascii.out)) {
      std::string t(l.begin() + static_cast<long>(std::min(l.find_first_not_of(' '), l.size())), l.end());
      if (!text.empty() && text.back() == '-' && !t.empty() && std::islower(static_cast<unsigned char>(t[0])))
        text.pop_back();
      else if (!text.empty())
        text += ' ';
      text += t;
    }

    Home home;
    Child help(page.program, {"--help"}, logs.path(), {.env = home.env()});
    ASSERT_EQ(help.Wait(), 0);
    const std::string helpText = help.Stdout();
    static const std::regex option(R"((^|[\s,\[|])(--?[a-zA-Z][a-z-]*))");
    int seen = 0;
    for (std::sregex_iterator it(helpText.begin(), helpText.end(), option), end; it != end; ++it, seen++) {
      std::string name = (*it)[2];
      EXPECT_NE(text.find(name), std::string::npos) << name << " is in --help but not in the manual page";
    }
    EXPECT_GT(seen, 5);
    // The exit statuses are the same too.
    for (const auto& l : tools::lines(helpText)) {
      std::smatch m;
      static const std::regex status(R"(^  (\d+) +(\S.*)$)");
      if (std::regex_match(l, m, status)) {
        EXPECT_NE(text.find(" " + m[1].str() + " "), std::string::npos) << l;
      }
    }
  }
}


// The status of a GET of address ("000" when nothing answered), without following redirects.
std::string statusOf(const std::string& address, const std::string& logDir) {
  return shell("curl -s -o /dev/null -w '%{http_code}' --max-time 20 '" + address + "'", logDir).out;
}

// corvel --new-link asks the running headless service for a fresh one-time address: each
// works once, beside the start address, which stays valid; without an instance it says so.
TEST(CorvelCommandLine, NewLinkGivesAFreshOneTimeAddressOfTheRunningInstance) {
  if (shell("command -v curl", "/tmp").exit != 0) GTEST_SKIP() << "curl is not installed";
  Home home;
  TempDir logs, askLogs;
  {
    Child ask(kCorvel, {"--new-link"}, askLogs.path(), {.env = home.env()});
    EXPECT_EQ(ask.Wait(), 1);
    EXPECT_EQ(ask.Stdout(), "");
    EXPECT_EQ(ask.Stderr(),
              "corvel: no Corvel Download Manager is running for this user: start it with corvel or corvel "
              "--headless\n");
  }
  Child service(kCorvel, {"--headless"}, logs.path(), {.env = home.env()});
  static const std::regex printed(R"(open (http://127\.0\.0\.1:\d+/\?token=[0-9a-f]+) )");
  std::smatch m;
  std::string err;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    err = service.Stderr();
    if (std::regex_search(err, m, printed)) break;
  }
  ASSERT_FALSE(m.empty()) << err;
  const std::string start = m[1];

  std::vector<std::string> links;
  for (int i = 0; i < 2; i++) {
    Child ask(kCorvel, {"--new-link"}, askLogs.path(), {.env = home.env()});
    ASSERT_EQ(ask.Wait(), 0) << ask.Stderr();
    std::string out = ask.Stdout();
    ASSERT_TRUE(out.ends_with("\n")) << out;
    out.pop_back();
    EXPECT_EQ(out.substr(0, out.find('?')), start.substr(0, start.find('?')));
    EXPECT_NE(out, start);
    links.push_back(out);
  }
  EXPECT_NE(links[0], links[1]);
  // Used in another order than given: each once, the start address too.
  for (const std::string& address : {links[1], start, links[0]}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(statusOf(address, askLogs.path()), "303");
    EXPECT_EQ(statusOf(address, askLogs.path()), "403");
  }
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0) << service.Stderr();
}

}  // namespace
