// The fault matrix: corvel-get against broken and hostile servers, one row per fault. Each row
// states the exit status, a piece of the one-line error, and whether the file must be complete;
// the run prints the observed table (exit status, error, bytes on disk, SHA-256 when done,
// bytes the server sent).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/time.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "child.h"
#include "core/meta.h"
#include "support/http_server.h"
#include "support/nginx.h"
#include "support/tempdir.h"

using namespace corvel;
using namespace corvel::faults;
using namespace std::chrono_literals;

namespace {

constexpr int64_t MiB = 1 << 20;

// What one row works with: its own server and folder.
struct Bench {
  HttpServer srv;
  std::string dir;     // the download folder
  std::string data;    // the file the server holds, when the row downloads one
  std::vector<std::string> args;
  ChildOptions child;
  std::function<void(Child&)> during;             // runs while the child runs
  std::function<void(Child&)> check = nullptr;    // extra assertions afterwards
};

struct Row {
  std::string name;
  std::function<void(Bench&)> setup;  // fills srv, data and args (-d is added)
  int exit;
  std::string error;  // a piece of the one-line error ("" = no error line)
  bool complete;      // the file is on disk whole (its SHA-256 is the data's)
};

const std::string file4 = RandomBytes(4 * MiB, 91);

void serve(Bench& b, const std::string& path, FileOptions o = {}) {
  b.data = file4;
  b.srv.AddFile(path, b.data, o);
}

// Serves b.data with ranges; the one-byte probe gets a whole answer trickling in faster than the
// stall limit (2 s in this build) can notice.
HttpHandler trickleProbe(const std::string& data) {
  return [data](const HttpRequest& r) {
    HttpResponse resp;
    if (r.Range() == "bytes=0-0") {
      resp.body = data;
      resp.rateLimit = 4;
      return resp;
    }
    int64_t s = 0, e = 0;
    std::sscanf(r.Range().c_str(), "bytes=%ld-%ld", &s, &e);
    e = std::min<int64_t>(e, data.size() - 1);
    resp.status = 206;
    resp.headers = {{"Content-Range", "bytes " + std::to_string(s) + "-" + std::to_string(e) + "/" +
                                          std::to_string(data.size())}};
    resp.body = data.substr(s, e - s + 1);
    return resp;
  };
}

// No request of the row carried the job's credentials to a host other than 127.0.0.1.
void noCredentialsElsewhere(Bench& b) {
  int others = 0;
  for (const auto& r : b.srv.Requests()) {
    if (r.Header("Host").starts_with("127.0.0.1:")) continue;
    others++;
    EXPECT_FALSE(r.HasHeader("Authorization")) << r.target;
    EXPECT_FALSE(r.HasHeader("Cookie")) << r.target;
  }
  EXPECT_GT(others, 0);
}

std::string hlsPlaylist(const std::string& segmentURL) {
  return "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\n" + segmentURL + "\n#EXT-X-ENDLIST\n";
}

// A small tmpfs for the disk-full row when this process may mount one; "" otherwise.
std::string mountSmallDisk(const std::string& at, int64_t bytes) {
  ::mkdir(at.c_str(), 0755);
  std::string opts = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, opts.c_str()) != 0) return "";
  return at;
}

std::vector<Row> rows() {
  const std::string cd = "attachment; filename=";
  return {
      {"plain file, 4 ranges", [](Bench& b) { serve(b, "/f.bin"); b.args = {"-s", "4", b.srv.URL("/f.bin")}; }, 0, "", true},
      // 1: a body cut short is never done.
      {"1 ranges ignored, body cut (FIN)",
       [](Bench& b) { serve(b, "/f.bin", {.ignoreRanges = true, .dropAfterBytes = MiB}); b.args = {b.srv.URL("/f.bin")}; },
       1, "exhausted retries", false},
      {"1 ranges ignored, chunked, bad chunk size",
       [](Bench& b) {
         serve(b, "/f.bin", {.ignoreRanges = true, .chunked = true, .badChunkSize = true});
         b.args = {b.srv.URL("/f.bin")};
       },
       1, "exhausted retries", false},
      {"1 ranges ignored, chunked, no final chunk",
       [](Bench& b) {
         serve(b, "/f.bin", {.ignoreRanges = true, .chunked = true, .noFinalChunk = true});
         b.args = {b.srv.URL("/f.bin")};
       },
       1, "exhausted retries", false},
      {"1 ranges ignored, stall",
       [](Bench& b) { serve(b, "/f.bin", {.ignoreRanges = true, .stallAfterBytes = MiB}); b.args = {b.srv.URL("/f.bin")}; },
       2, "connection stalled", false},
      {"1 two Content-Length headers",
       [](Bench& b) { serve(b, "/f.bin", {.ignoreRanges = true, .conflictingLength = true}); b.args = {b.srv.URL("/f.bin")}; },
       1, "conflicting Content-Length", false},
      // 2: never a file of two versions; a file that changed comes again, whole and new.
      {"2 file changes during the download",
       [](Bench& b) {
         serve(b, "/f.bin", {.dropAfterBytes = 300000, .rateLimit = MiB});
         b.args = {"-s", "4", b.srv.URL("/f.bin")};
         b.during = [&b](Child&) {
           b.srv.WaitForRequests("/f.bin", 3);
           b.data = RandomBytes(4 * MiB, 92);
           b.srv.SetContent("/f.bin", b.data);
         };
       },
       0, "", true},
      {"2 partial answers compressed",
       [](Bench& b) { serve(b, "/f.bin", {.partialEncoding = "gzip"}); b.args = {"-s", "4", b.srv.URL("/f.bin")}; },
       1, "the file changed on the server", false},
      // 3: an empty answer is a failed attempt.
      {"3 partial answers with no body",
       [](Bench& b) {
         serve(b, "/f.bin", {.emptyPartial = true});
         b.args = {"-s", "1", b.srv.URL("/f.bin")};
         b.check = [&b](Child&) { EXPECT_LE(b.srv.RequestCount("/f.bin"), 6); };
       },
       1, "sent no data", false},
      // 4: the probe can be stopped.
      {"4 probe body trickling (4 bytes a second, stall limit 2 s)",
       [](Bench& b) {
         b.data = file4;
         b.srv.Handle("/f.bin", trickleProbe(b.data));
         b.args = {b.srv.URL("/f.bin")};
       },
       0, "", true},
      {"4 SIGTERM while the probe waits",
       [](Bench& b) {
         b.srv.AddFile("/f.bin", "x", {.headerDelay = 60s});
         b.args = {b.srv.URL("/f.bin")};
         b.during = [&b](Child& c) {
           b.srv.WaitForRequests("/f.bin", 1);
           std::this_thread::sleep_for(100ms);
           c.Signal(SIGTERM);
           EXPECT_TRUE(c.WaitFor(10s)) << "SIGTERM was not honoured promptly";
         };
       },
       7, "stopped before any data was saved", false},
      // 5: bodies held in memory are capped.
      {"5 endless stream segment",
       [](Bench& b) {
         b.srv.Handle("/seg.ts", [](const HttpRequest&) {
           HttpResponse r;
           r.body = std::string(65 * MiB, 'G');
           r.chunked = true;
           return r;
         });
         b.srv.AddFile("/s.m3u8", hlsPlaylist("seg.ts"), {.contentType = "application/vnd.apple.mpegurl"});
         b.args = {b.srv.URL("/s.m3u8")};
       },
       1, "more than 67108864 bytes", false},
      // 6: credentials stay on the link's host.
      {"6 redirect to another host, 4 ranges",
       [](Bench& b) {
         serve(b, "/real.bin");
         b.srv.AddRedirect("/f.bin", b.srv.OtherHostURL("/real.bin"));
         b.args = {"-s", "4", "-H", "Authorization: Bearer secret", "-H", "Cookie: sid=1", b.srv.URL("/f.bin")};
         b.check = [&b](Child&) { noCredentialsElsewhere(b); };
       },
       0, "", true},
      {"6 stream segment on another host",
       [](Bench& b) {
         b.srv.AddFile("/seg.ts", std::string(188 * 10, 'G'));
         b.srv.AddFile("/s.m3u8", hlsPlaylist(b.srv.OtherHostURL("/seg.ts")),
                       {.contentType = "application/vnd.apple.mpegurl"});
         b.args = {"-H", "Authorization: Bearer secret", "-H", "Cookie: sid=1", b.srv.URL("/s.m3u8")};
         b.check = [&b](Child&) { noCredentialsElsewhere(b); };
       },
       0, "", false},
      // 7: partial data is never orphaned. A file that cannot have its room fails at its
      // start, saying where and how much, and leaves nothing behind.
      {"7 disk full",
       [](Bench& b) {
         serve(b, "/f.bin");
         b.args = {"-s", "1", b.srv.URL("/f.bin")};
         std::string disk = mountSmallDisk(b.dir + "/small", 2 * MiB);
         if (!disk.empty()) {
           b.args.insert(b.args.begin(), {"-d", disk});
         } else {
           b.child.fileSizeLimit = 2 * MiB;  // no tmpfs here: files past 2 MiB fail instead
         }
         b.check = [&b, disk](Child& c) {
           std::string folder = disk.empty() ? b.dir : disk;
           if (!disk.empty()) {
             EXPECT_NE(c.ErrorLine().find("not enough space in " + disk + " for f.bin: it needs 4.0 MiB"),
                       std::string::npos);
           }
           EXPECT_FALSE(exists(folder + "/f.bin")) << "a target without its side file";
           EXPECT_FALSE(exists(core::MetaPath(folder + "/f.bin")));
           if (!disk.empty()) ::umount(disk.c_str());
         };
       },
       9, "", false},
      {"7 name taken, killed before the first checkpoint",
       [](Bench& b) {
         serve(b, "/k.bin", {.rateLimit = 256 * 1024});
         ASSERT_FALSE(WriteFileAtomic(b.dir + "/k.bin", "another file"));
         b.args = {"-s", "2", b.srv.URL("/k.bin")};
         b.during = [&b](Child& c) {
           b.srv.WaitForRequests("/k.bin", 2);
           c.Signal(SIGKILL);
         };
         b.check = [&b](Child&) {
           b.srv.Update("/k.bin", [](FileOptions& o) { o.rateLimit = 0; });
           Child again({"-d", b.dir, "-s", "2", b.srv.URL("/k.bin")}, b.dir + ".again");
           EXPECT_EQ(again.Wait(), 0) << again.Stderr();
           EXPECT_EQ(core::HashFile(b.dir + "/k (1).bin", "sha256").value_or(""), sha256(b.data));
           EXPECT_FALSE(exists(b.dir + "/k (2).bin"));
         };
       },
       128 + SIGKILL, "", false},
      // Trust II, 6: a file changed on the server while the job was stopped comes under the
      // job's own name, and nothing of the stale partial file stays.
      {"6 file changed while stopped",
       [](Bench& b) {
         serve(b, "/p.bin", {.rateLimit = 512 * 1024});
         b.args = {"-s", "2", b.srv.URL("/p.bin")};
         b.during = [&b](Child& c) {
           b.srv.WaitForRequests("/p.bin", 3);
           std::this_thread::sleep_for(800ms);  // checkpoints every 250 ms in this build
           c.Signal(SIGTERM);
         };
         b.check = [&b](Child&) {
           ASSERT_TRUE(exists(core::MetaPath(b.dir + "/p.bin"))) << "nothing was kept to resume";
           b.data = RandomBytes(4 * MiB, 96);
           b.srv.SetContent("/p.bin", b.data);
           b.srv.Update("/p.bin", [](FileOptions& o) { o.rateLimit = 0; });
           Child again({"-q", "-d", b.dir, "-s", "2", b.srv.URL("/p.bin")}, b.dir + ".again");
           EXPECT_EQ(again.Wait(), 0) << again.Stderr();
           EXPECT_EQ(listFiles(b.dir).files, std::vector<std::string>{"p.bin"});
           EXPECT_EQ(core::HashFile(b.dir + "/p.bin", "sha256").value_or(""), sha256(b.data));
         };
       },
       7, "", false},
      // 7: a file rewritten in place mid-download (its answers keep the old validators) is
      // asked about before it is called done, and fetched again.
      {"7 file rewritten in place mid-download",
       [](Bench& b) {
         serve(b, "/f.bin", {.rateLimit = 2 * MiB});
         b.args = {"-s", "2", b.srv.URL("/f.bin")};
         b.during = [&b](Child&) {
           b.srv.WaitForRequests("/f.bin", 3);
           std::this_thread::sleep_for(300ms);
           b.data = RandomBytes(4 * MiB, 95);
           b.srv.RewriteInPlace("/f.bin", b.data);
           b.srv.Update("/f.bin", [](FileOptions& o) { o.rateLimit = 0; });
         };
       },
       0, "", true},
      // 9: machines behind one address, each with validators of its own.
      {"9 nodes with their own ETags",
       [](Bench& b) { serve(b, "/f.bin", {.nodeETags = {"\"11-a\"", "\"12-a\""}}); b.args = {"-s", "4", b.srv.URL("/f.bin")}; },
       0, "", true},
      {"9 nodes with their own Last-Modified",
       [](Bench& b) {
         serve(b, "/f.bin", {.nodeETags = {""}, .nodeLastModified = {1700000000, 1700000060, 1700000120}});
         b.args = {"-s", "4", b.srv.URL("/f.bin")};
       },
       0, "", true},
      // 10: a host that allows two connections and refuses the others.
      {"10 two connections allowed, 503 to the rest",
       [](Bench& b) {
         serve(b, "/f.bin", {.rateLimit = 2 * MiB, .maxConnections = 2});
         b.args = {"-s", "4", b.srv.URL("/f.bin")};
         b.check = [&b](Child&) { EXPECT_LE(b.srv.PeakConnections("/f.bin"), 2); };
       },
       0, "", true},
      {"10 two connections allowed, 429 to the rest",
       [](Bench& b) {
         serve(b, "/f.bin", {.rateLimit = 2 * MiB, .maxConnections = 2, .limitStatus = 429});
         b.args = {"-s", "4", b.srv.URL("/f.bin")};
       },
       0, "", true},
      // 11: an empty file.
      {"11 empty file, 416 with bytes */0",
       [](Bench& b) { b.data = ""; b.srv.AddFile("/e.txt", ""); b.args = {b.srv.URL("/e.txt")}; }, 0, "", true},
      // 12: words that say what happened.
      {"12 header line of 1 MB",
       [](Bench& b) {
         b.srv.Handle("/h.bin", [](const HttpRequest&) {
           HttpResponse r;
           r.headers = {{"X-Huge", std::string(MiB, 'a')}};
           r.body = "x";
           return r;
         });
         b.args = {b.srv.URL("/h.bin")};
       },
       1, "the server's answer header was too large", false},
      // Transfer faults the engine rides out.
      {"stall once, ranges honoured",
       [](Bench& b) {
         serve(b, "/f.bin", {.faultsSpareProbe = true, .stallAfterBytes = 300000, .stallTimes = 1});
         b.args = {"-s", "4", b.srv.URL("/f.bin")};
       },
       0, "", true},
      {"drop after N bytes (FIN)",
       [](Bench& b) {
         serve(b, "/f.bin", {.faultsSpareProbe = true, .dropAfterBytes = 300000, .dropTimes = 3});
         b.args = {"-s", "4", b.srv.URL("/f.bin")};
       },
       0, "", true},
      {"drop after N bytes (RST)",
       [](Bench& b) {
         serve(b, "/f.bin", {.faultsSpareProbe = true, .dropAfterBytes = 300000, .dropTimes = 3, .dropWithReset = true});
         b.args = {"-s", "4", b.srv.URL("/f.bin")};
       },
       0, "", true},
      {"408 burst", [](Bench& b) { serve(b, "/f.bin", {.faultsSpareProbe = true, .failStatus = 408, .failTimes = 3}); b.args = {"-s", "1", b.srv.URL("/f.bin")}; }, 0, "", true},
      {"429 burst", [](Bench& b) { serve(b, "/f.bin", {.faultsSpareProbe = true, .failStatus = 429, .failTimes = 3}); b.args = {"-s", "1", b.srv.URL("/f.bin")}; }, 0, "", true},
      {"503 burst", [](Bench& b) { serve(b, "/f.bin", {.faultsSpareProbe = true, .failStatus = 503, .failTimes = 3}); b.args = {"-s", "1", b.srv.URL("/f.bin")}; }, 0, "", true},
      {"503 without end",
       [](Bench& b) { serve(b, "/f.bin", {.faultsSpareProbe = true, .failStatus = 503}); b.args = {"-s", "1", b.srv.URL("/f.bin")}; },
       1, "exhausted retries: unexpected status 503", false},
      {"ranges ignored by one connection",
       [](Bench& b) {
         serve(b, "/f.bin", {.ignoreRanges = true, .ignoreRangesTimes = 1, .faultsSpareProbe = true});
         b.args = {"-s", "4", b.srv.URL("/f.bin")};
       },
       0, "", true},
      {"Content-Range start mismatch",
       [](Bench& b) { serve(b, "/f.bin", {.contentRangeShift = 100}); b.args = {"-s", "4", b.srv.URL("/f.bin")}; },
       1, "Content-Range start", false},
      {"redirect loop",
       [](Bench& b) {
         b.srv.AddRedirect("/a", "/b");
         b.srv.AddRedirect("/b", "/a");
         b.args = {b.srv.URL("/a")};
       },
       1, "stopped after 10 redirects", false},
      {"redirect to file:",
       [](Bench& b) { b.srv.AddRedirect("/f.bin", "file:///etc/passwd"); b.args = {b.srv.URL("/f.bin")}; }, 1,
       "unsupported protocol", false},
      {"redirect to ftp:",
       [](Bench& b) { b.srv.AddRedirect("/f.bin", "ftp://127.0.0.1:1/f.bin"); b.args = {b.srv.URL("/f.bin")}; }, 1,
       "unsupported protocol", false},
      {"HTML instead of the file",
       [](Bench& b) { b.srv.AddFile("/f.bin", "x", {.html = true}); b.args = {b.srv.URL("/f.bin")}; }, 24,
       "web page instead of f.bin", false},
      // Names the server suggests never leave the folder.
      {"Content-Disposition ../", [cd](Bench& b) { serve(b, "/f.bin", {.contentDisposition = cd + "\"../../evil.bin\""}); b.args = {b.srv.URL("/f.bin")}; }, 0, "", true},
      {"Content-Disposition absolute", [cd](Bench& b) { serve(b, "/f.bin", {.contentDisposition = cd + "\"/tmp/evil.bin\""}); b.args = {b.srv.URL("/f.bin")}; }, 0, "", true},
      {"Content-Disposition / through RFC 5987",
       [](Bench& b) {
         serve(b, "/f.bin", {.contentDisposition = "attachment; filename*=UTF-8''..%2F..%2Fevil.bin"});
         b.args = {b.srv.URL("/f.bin")};
       },
       0, "", true},
      {"Content-Disposition control characters",
       [cd](Bench& b) { serve(b, "/f.bin", {.contentDisposition = cd + "\"a\x01\x1b[2Jb.bin\""}); b.args = {b.srv.URL("/f.bin")}; }, 0, "", true},
      {"Content-Disposition of 10 KB",
       [cd](Bench& b) { serve(b, "/f.bin", {.contentDisposition = cd + "\"" + std::string(10240, 'n') + ".bin\""}); b.args = {b.srv.URL("/f.bin")}; },
       0, "", true},
      // Folders that cannot take the file.
      {"read-only folder",
       [](Bench& b) {
         serve(b, "/f.bin");
         ::mkdir((b.dir + "/ro").c_str(), 0555);
         ::chmod((b.dir + "/ro").c_str(), 0555);
         if (::geteuid() == 0) {  // root writes anywhere: run as nobody, from a copy it can reach
           b.child.asNobody = true;
           b.child.program = b.dir + ".prog";
           ASSERT_FALSE(WriteFileAtomic(b.child.program, ReadFile(binary()).value_or(""), 0755));
         }
         b.args = {"-d", b.dir + "/ro", b.srv.URL("/f.bin")};
       },
       1, "ermission denied", false},
      {"folder replaced by a file",
       [](Bench& b) {
         serve(b, "/f.bin");
         ASSERT_FALSE(WriteFileAtomic(b.dir + "/notadir", "x"));
         b.args = {"-d", b.dir + "/notadir", b.srv.URL("/f.bin")};
       },
       1, "create dir", false},
  };
}

std::string oneLine(std::string s, size_t max = 70) {
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == '|') c = ' ';
  return s.size() > max ? s.substr(0, max) + "…" : s;
}

TEST(FaultMatrix, EveryRowEndsAsExpected) {
  TempDir root;
  ::chmod(root.path().c_str(), 0755);  // the read-only row runs its child without root's rights
  std::string table = "| row | expected | exit | error | bytes on disk | SHA-256 when done | server sent |\n"
                      "|---|---|---|---|---|---|---|\n";
  int n = 0;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    Bench b;
    b.dir = root.path() + "/row" + std::to_string(n++);
    ASSERT_EQ(::mkdir(b.dir.c_str(), 0755), 0);
    row.setup(b);
    std::vector<std::string> args = {"-q", "-d", b.dir};  // quiet: the error line is the last one
    args.insert(args.end(), b.args.begin(), b.args.end());  // a later -d wins
    Child child(args, b.dir + ".stderr", b.child);
    if (b.during) b.during(child);
    if (!child.WaitFor(60s)) {  // a hang is a finding too, not a reason to stall the suite
      child.Signal(SIGKILL);
      ADD_FAILURE() << "still running after 60 s";
    }
    int exit = child.Wait();
    std::string err = child.ErrorLine();
    EXPECT_EQ(exit, row.exit) << child.Stderr();
    if (!row.error.empty()) {
      EXPECT_NE(err.find(row.error), std::string::npos) << err;
    }
    if (row.exit == 0) {
      EXPECT_EQ(err, "");
    }
    if (b.check) b.check(child);

    // Everything the row wrote stays in its folder; a complete file is the data.
    Listing l = listFiles(b.dir);
    std::string shaDone;
    if (exit == 0 && l.files.size() == 1) shaDone = core::HashFile(b.dir + "/" + l.files[0], "sha256").value_or("");
    if (row.complete) {
      EXPECT_EQ(l.files.size(), 1u);
      EXPECT_EQ(shaDone, sha256(b.data));
      EXPECT_EQ(l.bytes, static_cast<int64_t>(b.data.size()));
    }
    EXPECT_FALSE(exists(root.path() + "/evil.bin"));
    EXPECT_FALSE(exists("/tmp/evil.bin"));
    for (const auto& f : l.files) EXPECT_EQ(f.find('/'), std::string::npos);

    char line[512];
    std::snprintf(line, sizeof line, "| %s | %d%s | %d | %s | %lld | %s | %lld |\n", row.name.c_str(), row.exit,
                  row.complete ? ", whole file" : "", exit, oneLine(err).c_str(), static_cast<long long>(l.bytes),
                  shaDone.empty() ? "—" : shaDone.substr(0, 12).c_str(),
                  static_cast<long long>(b.srv.BodyBytesSent()));
    table += line;
  }
  std::printf("\n%s\n", table.c_str());
}

// A full disk fails only the downloads that cannot fit, at their start and saying where and how
// much; the others finish. Four files of 8 MiB started together on 20 MiB.
TEST(FaultMatrix, AFullDiskFailsOnlyTheDownloadsThatCannotFit) {
  TempDir root;
  std::string disk = mountSmallDisk(root.path() + "/small", 20 * MiB);
  if (disk.empty()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
  HttpServer srv;
  std::vector<std::string> args = {"-q", "-d", disk, "-j", "4", "-s", "1"};
  std::vector<std::string> data;
  for (int i = 0; i < 4; i++) {
    data.push_back(RandomBytes(8 * MiB, 100 + i));
    std::string path = "/d" + std::to_string(i) + ".bin";
    srv.AddFile(path, data.back(), {.rateLimit = 2 * MiB});  // four seconds each
    args.push_back(srv.URL(path));
  }
  Child child(args, root.path() + "/stderr");
  auto failures = [&] {
    std::string e = child.Stderr();
    int n = 0;
    for (size_t at = 0; (at = e.find("not enough space in " + disk + " for d", at)) != std::string::npos; at++) n++;
    return n;
  };
  auto until = std::chrono::steady_clock::now() + 30s;
  while (failures() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(failures(), 2) << child.Stderr();
  EXPECT_FALSE(child.WaitFor(0ms)) << "the failures came only after the other downloads";
  ASSERT_TRUE(child.WaitFor(60s));
  EXPECT_EQ(child.Wait(), 9) << child.Stderr();
  EXPECT_NE(child.Stderr().find("it needs 8.0 MiB more"), std::string::npos) << child.Stderr();
  Listing l = listFiles(disk);
  EXPECT_EQ(l.files.size(), 2u) << "no file and no side file of the failed ones stays";
  for (const auto& f : l.files) {
    int i = f[1] - '0';
    EXPECT_EQ(core::HashFile(disk + "/" + f, "sha256").value_or(""), sha256(data[i])) << f;
  }
  ::umount(disk.c_str());
}

// The same against a real server: nginx honours If-Range, so a file replaced while a download
// runs comes back whole and new to its next range request, which must stop the ranges of the
// old version: the download starts over and ends with the new file. A request already running
// goes on reading the file nginx opened, so the next request is made to come: the range from
// byte 0 is served at a quarter of the rate, and the other worker takes part of it over once
// its own range is done.
TEST(FaultMatrix, NginxRows) {
  TempDir root;
  NginxServer nginx({.extraServerConfig = "set $rate 4m; if ($http_range ~ \"^bytes=0-\") { set $rate 1m; } "
                                          "limit_rate $rate;"});
  const std::string v1 = RandomBytes(12 * MiB, 93), v2 = RandomBytes(12 * MiB, 94);
  struct Case {
    std::string name;
    bool replace;  // the file is replaced once the download runs
    int exit;
    std::string error;
  };
  const Case cases[] = {
      {"nginx, plain file", false, 0, ""},
      {"nginx, file replaced before a take-over", true, 0, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "n" + std::to_string(n) + ".bin";
    std::string dir = root.path() + "/row" + std::to_string(n++);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    std::string onDisk = nginx.AddFile(name, v1);
    Child child({"-q", "-d", dir, "-s", "2", nginx.URL("/" + name)}, dir + ".stderr");
    if (c.replace) {
      std::this_thread::sleep_for(500ms);
      ASSERT_FALSE(WriteFileAtomic(onDisk, v2));  // a new file under the name
      timeval later[2] = {{std::time(nullptr) + 60, 0}, {std::time(nullptr) + 60, 0}};
      ::utimes(onDisk.c_str(), later);  // nginx's ETag is made of the time (seconds) and size
    }
    ASSERT_TRUE(child.WaitFor(60s));
    EXPECT_EQ(child.Wait(), c.exit) << child.Stderr();
    std::string err = child.ErrorLine();
    if (c.error.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(core::HashFile(dir + "/" + name, "sha256").value_or(""), sha256(c.replace ? v2 : v1));
      EXPECT_EQ(listFiles(dir).files, std::vector<std::string>{name});
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
      EXPECT_TRUE(listFiles(dir).files.empty()) << "bytes of the old version were kept";
    }
    std::printf("| %s | %d | %d | %s |\n", c.name.c_str(), c.exit, child.Wait(), err.c_str());
  }
}

}  // namespace
