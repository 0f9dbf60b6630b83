/*
 * Runs the built corvel-get as a child process against an HTTP server inside the test and judges
 * it from outside: exit status, both output streams, the files in the download folder and the
 * requests the server recorded. A test first registers files, with a rate limit or a failing
 * status where needed, then starts the child, waits for its exit and only then checks the finished
 * result. Tests that run the program again lift the rate limit in between, and clear the request
 * record where only the second run's requests count. One large table covers command line handling;
 * separate tests cover resuming, signals, JSON output, headers, limits and mirrors.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "child.h"

#include "base/files.h"
#include "base/json.h"
#include "core/checksum.h"
#include "core/meta.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/sha256.h"
#include "support/tempdir.h"

using namespace corvel;
using namespace std::chrono_literals;

namespace {

using corvel::testsupport::fileSha256;
using corvel::testsupport::sha256;

// 64 bits wide, so that sizes built from it, such as 12 * MiB, are computed as int64_t.
constexpr int64_t MiB = 1 << 20;

const std::string kCorvelGet = "/tools/corvel-get/corvel-get";

// corvel-get started as a child.
class Child : public tools::Child {
 public:
  // Fixes the program, so that a test passes arguments only. stdinPath names a file to serve as
  // standard input, which the table below needs for "-i -".
  Child(const std::vector<std::string>& args, const std::string& logDir, const std::string& stdinPath = "")
      : tools::Child(kCorvelGet, args, logDir, {.stdinPath = stdinPath}) {}
};

using tools::exists;
using tools::lines;

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: find would match at every position and the loop would
// not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// GoogleTest builds a new fixture for each test, so folders, served files and recorded requests
// never carry over from one test to the next. The children's output goes to logs, apart from the
// downloads in dir, so it cannot take a name that a download wants.
class CorvelGetTest : public ::testing::Test {
 protected:
  TempDir logs, dir;
  HttpServer srv;
};

}  // namespace

// Kills the program with a signal it cannot catch, so the second run has nothing to go on but the
// checkpoint written while the first was downloading. The same command must then finish the same
// file instead of starting again under another name.
TEST_F(CorvelGetTest, KilledMidDownloadResumesFromItsSideFile) {
  std::string data = RandomBytes(12 * MiB, 41);
  // The rate limit keeps the download unfinished while the loop below looks for a checkpoint.
  srv.AddFile("/k.bin", data, FileOptions{.rateLimit = MiB});
  std::string target = dir.path() + "/k.bin";
  {
    Child c({"-d", dir.path(), "-s", "4", srv.URL("/k.bin")}, logs.path());
    // The side file is there from the start; wait for a checkpoint that records progress.
    bool progressed = false;
    // progressed is tested first, so the loop ends at the first checkpoint with data in it, and
    // after 20 seconds at the latest if none comes.
    for (auto until = Clock::now() + 20s; !progressed && Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      // Two things can be absent here: a successful load and a record inside it. Either one just
      // means another look 50 ms later.
      auto m = core::LoadMeta(core::MetaPath(target));
      // A segment has progressed once Cur has moved past Start. One such segment is enough, since
      // the side file exists before any data has been recorded.
      if (m && m->has_value())
        for (const auto& s : (*m)->Segments) progressed = progressed || s.Cur > s.Start;
    }
    ASSERT_TRUE(progressed) << "no checkpoint was written";
    c.Signal(SIGKILL);
    // 128 + 9 = 137 says the signal ended the process; an exit status of 0 would mean the download
    // finished before the kill and there was nothing left to resume.
    EXPECT_EQ(c.Wait(), 128 + SIGKILL);
  }
  // Read after Wait, when the child can no longer be writing the file. The four segments asked for
  // with -s 4 must all be in it.
  auto saved = core::LoadMeta(core::MetaPath(target)).value();
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->Segments.size(), 4u);

  srv.Update("/k.bin", [](FileOptions& o) { o.rateLimit = 0; });
  // Forgets the first run's requests, which rightly began at byte 0 and would fail the range check
  // at the end.
  srv.ClearRequests();
  Child again({"-d", dir.path(), "-s", "4", srv.URL("/k.bin")}, logs.path());
  ASSERT_EQ(again.Wait(), 0) << again.Stderr();
  // Not a terminal: one line for the finished download, nothing else.
  EXPECT_TRUE(again.Stderr().starts_with("saved " + target + " (12.0 MiB in ")) << again.Stderr();
  EXPECT_EQ(lines(again.Stderr()).size(), 1u) << again.Stderr();
  EXPECT_EQ(again.Stdout(), "");
  // Hashing the whole file shows that the parts from before and after the kill fit together
  // without a gap or an overlap.
  EXPECT_EQ(core::HashFile(target, "sha256").value_or(""), sha256(data));
  EXPECT_FALSE(exists(core::MetaPath(target)));
  // The name a second copy would get if the partial file were taken for somebody else's.
  EXPECT_FALSE(exists(dir.path() + "/k (1).bin"));
  for (const auto& r : srv.Requests("/k.bin")) {
    int64_t s = 0, e = 0;
    // Only ranges with an end above 0 are judged. "bytes=0-0" gives e = 0 and is skipped,
    // "bytes=0-" yields one number instead of two and is skipped too, while "bytes=0-3145727"
    // would be a segment fetched again from its start.
    if (std::sscanf(r.Range().c_str(), "bytes=%ld-%ld", &s, &e) == 2 && e > 0) {
      EXPECT_NE(s, 0) << "the first range started over";
    }
  }
}

// Both signals must leave the partial file and its side file behind with the same message; only
// the exit status tells them apart.
TEST_F(CorvelGetTest, CtrlCStopsCleanlyAndSaysHowToResume) {
  std::string data = RandomBytes(8 * MiB, 43);
  srv.AddFile("/c.bin", data, FileOptions{.rateLimit = 512 * 1024});
  std::string target = dir.path() + "/c.bin";
  // Ctrl-C is 130; SIGTERM (a service manager, a script) is 7: unfinished at exit.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // A target left from the SIGINT round would satisfy the wait below at once, and SIGTERM could
    // then reach the child before its own download had begun.
    core::CleanupPartial(target);  // each signal stops a fresh download
    Child c({"-d", dir.path(), srv.URL("/c.bin")}, logs.path());
    ASSERT_TRUE(testsupport::Eventually([&] { return exists(target); }));  // named, its side file written
    c.Signal(sig);
    // 130 is the shell's convention for SIGINT, 128 + 2.
    EXPECT_EQ(c.Wait(), sig == SIGINT ? 130 : 7);
    // Compared as a whole, so any further line on standard error fails the test as well.
    EXPECT_EQ(c.Stderr(), "corvel-get: stopped; " + target +
                              " and its resume data are kept — run the same command again to resume\n");
    EXPECT_TRUE(exists(core::MetaPath(target)));  // saved at the moment of the stop
  }

  // No cleanup after the last round: this run starts from what SIGTERM left behind.
  srv.Update("/c.bin", [](FileOptions& o) { o.rateLimit = 0; });
  Child again({"-d", dir.path(), srv.URL("/c.bin")}, logs.path());
  ASSERT_EQ(again.Wait(), 0) << again.Stderr();
  EXPECT_EQ(core::HashFile(target, "sha256").value_or(""), sha256(data));
}

// One command line in a fresh folder: $D is the download folder (not created beforehand), $R
// the folder it would be in (created), $U the server's address, $L a link list written from
// `list`. Files are checked relative to $R.
struct Case {
  std::string name;
  std::vector<std::string> args;
  int exit;
  // Placeholders are filled in before the search. Two pieces may also match the same line, as in
  // the row where a.bin is already taken: it has two pieces and expects one line.
  std::vector<std::string> errHas;  // pieces of standard error, each on a line of its own
  // The fields from here on have defaults, so a row can stop at the last one it needs. Rows are
  // filled by position, which is why a new field belongs at the end.
  int errLines = -1;                // lines on standard error (-1: not checked)
  // Searched for as written; placeholders are not replaced here.
  std::string outHas = "";          // a piece of standard output ("": it is empty)
  // The content is compared whole and without replacing placeholders; the path is always relative
  // to $R, so a file in the download folder is written "d/a.bin".
  std::vector<std::pair<std::string, std::string>> files = {};  // path under $R, content
  // "$D" is accepted as well, for the download folder itself.
  std::vector<std::string> absent = {};                        // paths under $R that must not exist
  std::string list = "";                                       // content of $L
  bool listOnStdin = false;                                    // $L is standard input instead
  std::vector<std::pair<std::string, std::string>> before = {};  // files made first, under $R
};

// Runs each row of the table in a numbered folder of its own, all against the one server. A failed
// EXPECT lets the remaining rows run, while a failed ASSERT, used for the preparation, ends the
// whole test.
TEST_F(CorvelGetTest, CommandLines) {
  // The sizes show up in the expected messages: 300 * 1024 bytes are printed as 300.0 KiB, 200 *
  // 1024 as 200.0 KiB. a and b differ, so a file saved under the wrong name is noticed.
  const std::string a = RandomBytes(300 * 1024, 47), b = RandomBytes(200 * 1024, 48), other = "another file";
  srv.AddFile("/a.bin", a);
  srv.AddFile("/b.bin", b);
  // Two links with the same last part. Their row checks the messages but not the contents, so
  // either link may end up as "f (1).bin".
  srv.AddFile("/x/f.bin", a);
  srv.AddFile("/y/f.bin", b);
  // A link without a file name; its row expects the name "download".
  srv.AddFile("/", b);
  srv.AddFile("/missing", "", FileOptions{.failStatus = 404});
  srv.AddFile("/secret", "", FileOptions{.failStatus = 403});
  // bad is well formed, 64 hexadecimal digits, so it passes the option check and fails only after
  // the download, with status 32. A malformed digest such as "not-hex" is refused with status 2
  // instead.
  const std::string good = "sha256:" + sha256(a), bad = "sha256:" + std::string(64, '0');
  const std::string U = srv.URL("");
  const std::string help = "Usage: corvel-get [OPTION]... URL...";
  // Rows that expect 4 lines get the complaint followed by the short usage. With several failing
  // links the first one in the list sets the exit status: /secret before /missing gives 24,
  // although /missing alone gives 3. A failed link does not stop the others, so a.bin is still
  // saved beside /missing.
  const std::vector<Case> cases = {
      // Asking about the program.
      {"--help", {"--help"}, 0, {}, 0, help},
      {"-h with other options", {"-q", "-h", "$U/a.bin"}, 0, {}, 0, help, {}, {"$D"}},
      {"--version", {"--version"}, 0, {}, 0, "corvel-get (Corvel Download Manager) 1.1.2\n"},
      {"-V", {"-V"}, 0, {}, 0, "corvel-get (Corvel Download Manager) 1.1.2\n"},
      // Bad usage: a word on what is wrong, the short usage, nothing fetched.
      {"no URL", {"-d", "$D"}, 2, {"corvel-get: no URL given", "usage: corvel-get [OPTION]... URL..."}, 4, "", {}, {"$D"}},
      {"unknown long option", {"--frobnicate", "$U/a.bin"}, 2, {"corvel-get: unknown or ambiguous option --frobnicate"}, 4},
      {"unknown short option", {"-x", "$U/a.bin"}, 2, {"corvel-get: unknown option -x"}, 4},
      {"value missing", {"$U/a.bin", "-d"}, 2, {"corvel-get: -d needs a value"}, 4},
      {"bad -s", {"-s", "0", "$U/a.bin"}, 2, {"corvel-get: -s: want a number from 1 to 32, got \"0\""}},
      {"bad -j", {"--jobs=many", "$U/a.bin"}, 2, {"corvel-get: -j: want a number from 1 to 100, got \"many\""}},
      {"bad --limit", {"--limit", "2Q", "$U/a.bin"}, 2, {"--limit: want KiB per second or a number with K, M or G"}},
      {"bad mirror", {"--mirror", "notalink", "$U/a.bin"}, 2, {"corvel-get: --mirror: want an http or https link, got \"notalink\""}},
      {"mirrors of several links", {"-d", "$D", "--mirror", "$U/b.bin", "$U/a.bin", "$U/b.bin"}, 2,
       {"corvel-get: --mirror names further links to one file, and there are several links"}, 4, "", {}, {"$D"}},
      {"bad header", {"-H", "novalue", "$U/a.bin"}, 2, {"corvel-get: -H: want \"Name: value\", got \"novalue\""}},
      {"unknown algorithm", {"--checksum", "crc:00", "$U/a.bin"}, 2, {"crc"}},
      {"digest not hex", {"--checksum", "sha256:not-hex", "$U/a.bin"}, 2,
       {"--checksum: a sha256 digest is 64 hexadecimal characters, got \"not-hex\""}},
      {"no colon", {"--checksum", sha256(a), "$U/a.bin"}, 2, {"checksum must look like sha256:<hex>"}},
      {"-o with several links", {"-d", "$D", "-o", "x.bin", "$U/a.bin", "$U/b.bin"}, 2,
       {"corvel-get: -o names one file, and there are several links: give the folder with -d instead"}, 4, "", {}, {"$D"}},
      {"-o and -O", {"-o", "x.bin", "-O", "$U/a.bin"}, 2, {"-o and -O exclude each other"}},
      {"-o naming a folder", {"-d", "$D", "-o", "sub/", "$U/a.bin"}, 2, {"-o sub/ names a folder"}},
      {"-o in a missing folder", {"-d", "$R", "-o", "nowhere/x.bin", "$U/a.bin"}, 2,
       {"the folder $R/nowhere does not exist: create it first"}, -1, "", {}, {"nowhere"}},
      {"-o to standard output", {"-o", "-", "$U/a.bin"}, 2, {"-o -: writing to standard output is not supported"}},
      {"missing list", {"-i", "$R/none.txt"}, 2, {"corvel-get: -i: open $R/none.txt: no such file or directory"}},
      // Names and places.
      {"one link", {"-d", "$D", "$U/a.bin"}, 0, {"saved $D/a.bin (300.0 KiB in "}, 1, "", {{"d/a.bin", a}}},
      {"-d created with its parents", {"--dir=$R/new/nested", "$U/a.bin"}, 0, {"saved $R/new/nested/a.bin"}, 1, "",
       {{"new/nested/a.bin", a}}},
      {"-o a name", {"-d", "$D", "--output", "named.bin", "$U/a.bin"}, 0, {"saved $D/named.bin"}, 1, "", {{"d/named.bin", a}}},
      {"-o relative to -d", {"-d", "$D", "-o", "../up.bin", "$U/a.bin"}, 2, {"the folder $D/.. does not exist"}},
      {"-o relative path leaving -d", {"-d", "$R/d", "-o", "../up.bin", "$U/a.bin"}, 2, {"does not exist"}},
      {"-o an absolute path", {"-d", "$D", "-o", "$R/abs.bin", "$U/a.bin"}, 0, {"saved $R/abs.bin"}, 1, "",
       {{"abs.bin", a}}, {"d"}},
      {"-o into an existing folder", {"-d", "$R", "-o", "sub/in.bin", "$U/a.bin"}, 0, {"saved $R/sub/in.bin"}, 1, "",
       {{"sub/in.bin", a}}, {}, "", false, {{"sub/keep", "x"}}},
      {"-o of an existing file", {"-d", "$R", "-o", "taken.bin", "$U/a.bin"}, 13,
       {"corvel-get: $R/taken.bin already exists: remove it, or choose another name with -o"}, 1, "",
       {{"taken.bin", other}}, {}, "", false, {{"taken.bin", other}}},
      {"a name already taken is announced", {"-d", "$R", "-O", "$U/a.bin"}, 0,
       {"saved $R/a (1).bin (300.0 KiB in ", "; a.bin was already there)"}, 1, "", {{"a.bin", other}, {"a (1).bin", a}},
       {}, "", false, {{"a.bin", other}}},
      {"the site's root", {"-d", "$D", "$U/"}, 0, {"saved $D/download (200.0 KiB"}, 1, "", {{"d/download", b}}},
      {"-c and --limit with a suffix", {"-d", "$D", "-c", "--limit=2M", "$U/a.bin"}, 0, {"saved $D/a.bin"}, 1, "",
       {{"d/a.bin", a}}},
      {"--limit in KiB", {"-d", "$D", "--limit", "100000", "$U/a.bin"}, 0, {"saved $D/a.bin"}, 1, "", {{"d/a.bin", a}}},
      // Several links.
      {"two links", {"-d", "$D", "$U/a.bin", "$U/b.bin"}, 0, {"saved $D/a.bin", "saved $D/b.bin"}, 2, "",
       {{"d/a.bin", a}, {"d/b.bin", b}}},
      {"the same name from two links", {"-d", "$D", "-j", "2", "$U/x/f.bin", "$U/y/f.bin"}, 0,
       {"saved $D/f.bin", "saved $D/f (1).bin", "; f.bin was already there)"}, 2},
      {"a list with comments and blank lines", {"-d", "$D", "-i", "$L"}, 0, {"saved $D/a.bin", "saved $D/b.bin"}, 2, "",
       {{"d/a.bin", a}, {"d/b.bin", b}}, {}, "# my files\n\n  $U/a.bin  \r\n#$U/missing\n$U/b.bin"},
      {"a list on standard input and a link", {"-d", "$D", "$U/a.bin", "-i", "-"}, 0,
       {"saved $D/a.bin", "saved $D/b.bin"}, 2, "", {{"d/a.bin", a}, {"d/b.bin", b}}, {}, "$U/b.bin\n", true},
      {"a link listed twice", {"-d", "$D", "$U/a.bin", "-i", "$L"}, 0,
       {"corvel-get: $U/a.bin is listed more than once: it is downloaded once", "saved $D/a.bin"}, 2, "",
       {{"d/a.bin", a}}, {"d/a (1).bin"}, "$U/a.bin\n"},
      {"an empty list", {"-d", "$D", "-i", "$L"}, 0, {"corvel-get: no links to download"}, 1, "", {}, {"$D"}, "# none\n"},
      {"one of two fails: its exit status", {"-d", "$D", "$U/missing", "$U/a.bin"}, 3,
       {"corvel-get: $U/missing: server returned 404 Not Found", "saved $D/a.bin"}, 2, "", {{"d/a.bin", a}}},
      {"the first failure in the list decides", {"-d", "$D", "$U/secret", "$U/missing"}, 24,
       {"corvel-get: $U/secret: server returned 403 Forbidden", "corvel-get: $U/missing: server returned 404"}, 2},
      // Exit statuses and what is printed.
      {"not found", {"-d", "$D", "$U/missing"}, 3, {"corvel-get: server returned 404 Not Found"}, 1},
      {"forbidden", {"-d", "$D", "$U/secret"}, 24, {"corvel-get: server returned 403 Forbidden"}, 1},
      {"unreachable", {"-d", "$D", "http://127.0.0.1:1/x.bin"}, 6, {"corvel-get: couldn't connect"}, 1},
      {"checksum", {"-d", "$D", "--checksum", good, "$U/a.bin"}, 0, {"saved $D/a.bin"}, 1, "", {{"d/a.bin", a}}},
      {"checksum mismatch", {"-d", "$D", "--checksum", bad, "$U/a.bin"}, 32,
       {"corvel-get: checksum mismatch — $D/a.bin is corrupt or not the expected file (got " + sha256(a) + ")"}, 1, "",
       {{"d/a.bin", a}}},
      {"quiet: nothing but errors", {"-d", "$D", "-q", "$U/a.bin", "$U/missing"}, 3,
       {"corvel-get: $U/missing: server returned 404 Not Found"}, 1, "", {{"d/a.bin", a}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The running number keeps rows apart: a.bin saved by one row would otherwise make the next
    // row save "a (1).bin".
    const std::string R = dir.path() + "/case" + std::to_string(n++), D = R + "/d", L = R + "/list.txt";
    // Only $R is made. $D stays missing, so that rows can check both that a download creates it
    // and that a refused command line does not.
    ASSERT_EQ(::mkdir(R.c_str(), 0755), 0);
    auto fill = [&](std::string s) { return replaceAll(replaceAll(replaceAll(replaceAll(s, "$D", D), "$R", R), "$U", U), "$L", L); };
    // The result of mkdir is ignored because the parent may exist: for "taken.bin" it is $R
    // itself, for "sub/keep" it is the new folder sub. Only one level is created.
    for (const auto& [path, content] : c.before) {
      ::mkdir(DirName(R + "/" + path).c_str(), 0755);
      // The returned value tests true on failure, hence ASSERT_FALSE.
      ASSERT_FALSE(WriteFileAtomic(R + "/" + path, content));
    }
    if (!c.list.empty()) ASSERT_FALSE(WriteFileAtomic(L, fill(c.list)));
    std::vector<std::string> args;
    for (const auto& arg : c.args) args.push_back(fill(arg));
    // A list for standard input goes through the same file as $L; the row then names it "-" in its
    // arguments.
    Child child(args, logs.path(), c.listOnStdin ? L : "");
    EXPECT_EQ(child.Wait(), c.exit) << child.Stderr();
    const std::string err = child.Stderr(), out = child.Stdout();
    std::vector<std::string> errLines = lines(err);
    // Lines are searched in no particular order, since downloads running side by side may finish
    // in either order.
    for (const auto& piece : c.errHas) {
      std::string want = fill(piece);
      bool found = false;
      for (const auto& l : errLines) found = found || l.find(want) != std::string::npos;
      EXPECT_TRUE(found) << "no line with " << want << " in\n" << err;
    }
    if (c.errLines >= 0) EXPECT_EQ(static_cast<int>(errLines.size()), c.errLines) << err;
    if (c.outHas.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find(c.outHas), std::string::npos) << out;
    }
    for (const auto& [path, content] : c.files) EXPECT_EQ(ReadFile(R + "/" + path).value_or("<none>"), content) << path;
    for (const auto& path : c.absent) EXPECT_FALSE(exists(path == "$D" ? D : R + "/" + path)) << path;
    // Nothing but finished files is left: no side file of a completed download.
    EXPECT_FALSE(exists(core::MetaPath(D + "/a.bin")));
  }
}

// The help names every option with its default; the same texts as the manual page.
TEST_F(CorvelGetTest, HelpNamesEveryOptionAndTheExitStatuses) {
  Child c({"--help"}, logs.path());
  ASSERT_EQ(c.Wait(), 0);
  const std::string help = c.Stdout();
  // Each piece is looked for on its own, so a default is not tied to its option here. The leading
  // line break in "\n  3    not found" pins the status to the start of a line, where the 3 of a
  // status like 13 cannot match. "(default: 8" is left open because more text may follow the
  // number.
  for (const char* piece :
       {"-i, --input-file=FILE", "-d, --dir=DIR", "(default: .)", "-o, --output=PATH", "-O, --remote-name",
        "-c, --continue", "resuming is always on", "-j, --jobs=N", "(default: 5)", "-s, --split=N", "(default: 8",
        "--limit=RATE", "(default: 0)", "-H, --header", "-U, --user-agent", "--referer=URL", "--proxy=URL",
        "--mirror=URL", "--no-proxy", "--checksum=ALGO:HEX", "-q, --quiet", "--json", "-h, --help", "-V, --version", "Exit status:",
        "\n  3    not found", "\n  130  stopped with Ctrl-C"})
    EXPECT_NE(help.find(piece), std::string::npos) << piece;
  EXPECT_EQ(c.Stderr(), "");
}

// --json: every line of standard output is one object; each link ends in "done" or "error", and
// a summary closes the run with the exit status.
TEST_F(CorvelGetTest, JsonLinesParse) {
  // With -s 1 a single connection carries the file, so 3 MiB at 2 MiB/s last long enough for a
  // progress event to be written.
  srv.AddFile("/a.bin", RandomBytes(3 * MiB, 5), FileOptions{.rateLimit = 2 * MiB});
  srv.AddFile("/missing", "", FileOptions{.failStatus = 404});
  Child c({"-d", dir.path(), "--json", "-s", "1", srv.URL("/a.bin"), srv.URL("/missing")}, logs.path());
  // One link succeeds and one fails; the failure's status must appear as the process exit, in the
  // error event and in the summary.
  ASSERT_EQ(c.Wait(), 3) << c.Stderr();
  // With --json the failure is reported as an event on standard output and not repeated here.
  EXPECT_EQ(c.Stderr(), "");
  std::vector<Json> events;
  for (const auto& line : lines(c.Stdout())) {
    auto j = ParseJson(line);
    ASSERT_TRUE(j.ok()) << line;
    ASSERT_TRUE(j->is_object()) << line;
    events.push_back(*j);
  }
  ASSERT_FALSE(events.empty());
  int progress = 0, done = 0, errors = 0;
  for (const auto& e : events) {
    // A missing key yields the given default, chosen so that the comparison fails. Events with
    // other names pass this loop unchecked.
    std::string ev = e.value("event", "");
    if (ev == "progress") {
      progress++;
      EXPECT_EQ(e.value("url", ""), srv.URL("/a.bin"));
      // Here "done" is a number inside a progress event, not the event of that name; a missing one
      // gives -1 and fails.
      EXPECT_GE(e.value("done", -1), 0);
    } else if (ev == "done") {
      done++;
      EXPECT_EQ(e.value("path", ""), dir.path() + "/a.bin");
      EXPECT_EQ(e.value("size", 0), 3 * MiB);
    } else if (ev == "error") {
      errors++;
      EXPECT_EQ(e.value("url", ""), srv.URL("/missing"));
      EXPECT_EQ(e.value("error", ""), "server returned 404 Not Found");
      EXPECT_EQ(e.value("exit", 0), 3);
    }
  }
  EXPECT_GE(progress, 1);  // about a second and a half of transfer
  EXPECT_EQ(done, 1);
  EXPECT_EQ(errors, 1);
  // Taken by position: the summary has to be the very last line. The check above that events is
  // not empty makes back() valid.
  const Json& last = events.back();
  EXPECT_EQ(last.value("event", ""), "summary");
  EXPECT_EQ(last.value("done", 0), 1);
  EXPECT_EQ(last.value("failed", 0), 1);
  EXPECT_EQ(last.value("bytes", 0), 3 * MiB);
  EXPECT_EQ(last.value("exit", 0), 3);
}

// -j 1 fetches one file after the other; headers given by -H, -U and --referer reach the server
// on every request.
TEST_F(CorvelGetTest, OneAtATimeAndRequestHeaders) {
  srv.AddFile("/a.bin", RandomBytes(300 * 1024, 47));
  srv.AddFile("/b.bin", RandomBytes(300 * 1024, 48));
  // The odd spelling is deliberate input: "cookie" in lower case must be found as Cookie, and the
  // spaces around "two" must be gone when it arrives.
  Child c({"-d", dir.path(), "-j", "1", "-H", "cookie: k=v", "-H", "X-Extra:  two ", "-U", "Tester/1",
           "--referer", "http://example.test/page", srv.URL("/a.bin"), srv.URL("/b.bin")},
          logs.path());
  ASSERT_EQ(c.Wait(), 0) << c.Stderr();
  auto reqs = srv.Requests();
  ASSERT_FALSE(reqs.empty());
  // Stays true from the first request for b.bin on, so any later request for a.bin means the two
  // downloads overlapped.
  bool sawB = false;
  for (const auto& r : reqs) {
    sawB = sawB || r.path == "/b.bin";
    EXPECT_FALSE(sawB && r.path == "/a.bin") << "a.bin was still fetched after b.bin started";
    EXPECT_EQ(r.Header("Cookie"), "k=v");
    EXPECT_EQ(r.Header("X-Extra"), "two");
    EXPECT_EQ(r.Header("User-Agent"), "Tester/1");
    EXPECT_EQ(r.Header("Referer"), "http://example.test/page");
  }
  // Without a request for b.bin the order check above would have passed without testing anything.
  EXPECT_TRUE(sawB);

  // A checksum that can never match is refused before any request.
  srv.ClearRequests();
  // 32 characters is the right length for md5, so it is the letter g, not a hexadecimal digit,
  // that gets it refused.
  Child early({"-d", dir.path(), "--checksum", "md5:" + std::string(32, 'g'), srv.URL("/a.bin")}, logs.path());
  EXPECT_EQ(early.Wait(), 2);
  EXPECT_TRUE(srv.Requests().empty());
}

// -s and --limit are each download's own: two files at once each get the limit, and each the
// connections asked for. --mirror shares one file's ranges with another server.
TEST_F(CorvelGetTest, SplitAndLimitArePerDownloadAndMirrorsShareTheRanges) {
  const std::string a = RandomBytes(2 * MiB, 61), b = RandomBytes(2 * MiB, 62);
  srv.AddFile("/a.bin", a);
  srv.AddFile("/b.bin", b);
  // Taken before the child starts, so its start-up counts too; the bounds of 3.4 s and 7 s leave
  // room around the expected 4 s while staying below 8.
  const auto start = Clock::now();
  Child c({"-d", dir.path(), "-j", "2", "-s", "1", "--limit", "512K", srv.URL("/a.bin"), srv.URL("/b.bin")},
          logs.path());
  ASSERT_EQ(c.Wait(), 0) << c.Stderr();
  const auto took = Clock::now() - start;
  EXPECT_EQ(fileSha256(dir.path() + "/a.bin"), sha256(a));
  EXPECT_EQ(fileSha256(dir.path() + "/b.bin"), sha256(b));
  // Each 2 MiB at 512 KiB/s takes 4 s; a cap on both together would have taken 8.
  EXPECT_GT(took, 3400ms);
  EXPECT_LT(took, 7s) << "the limit held for both downloads together";
  // With -s 1 a request may be the one-byte probe, an open range from 0 or a plain GET. A range
  // starting further in would mean the file had been split.
  for (const auto& r : srv.Requests())
    EXPECT_TRUE(r.Range() == "bytes=0-0" || r.Range() == "bytes=0-" || r.Range().empty()) << "a second connection: "
                                                                                           << r.Range();

  const std::string big = RandomBytes(8 * MiB, 63);
  HttpServer mirror;
  srv.AddFile("/big.bin", big);
  mirror.AddFile("/big.bin", big);
  Child m({"-d", dir.path(), "-s", "4", "--mirror", mirror.URL("/big.bin"), srv.URL("/big.bin")}, logs.path());
  ASSERT_EQ(m.Wait(), 0) << m.Stderr();
  EXPECT_EQ(fileSha256(dir.path() + "/big.bin"), sha256(big));
  int ranges = 0;
  // The one-byte probe does not count, since it would reach the mirror even if no part of the file
  // were fetched there. Requests for "bytes=0-0" and "bytes=2097152-4194303" make ranges 1.
  for (const auto& r : mirror.Requests("/big.bin")) ranges += r.Range() != "bytes=0-0";
  EXPECT_GE(ranges, 1) << "the mirror served none of the ranges";
}
