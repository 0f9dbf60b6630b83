// Links entering the queue: the add dialog, the copied-link add and browser captures.
#include "app/fixture.h"
#include "base/strings.h"

namespace corvel::app::testing {
namespace {

// Follows links into the queue from two sides: calls from the page (AddURL, AddURLs) and browser
// requests given to fromBrowser. A capture is queued directly or, with AskOnCapture on and the
// window up, offered to the page as an event with an id. The captured headers wait under that id
// until AddURLs names it as pendingId or DiscardPending drops it. The helpers added to AppTest
// switch asking on, build a capture with known headers and read back what was queued. They need
// Make to have run, and event checks need Start as well.
class CaptureTest : public AppTest {
 protected:
  // Goes through SaveSettings as the page would. A failed ASSERT leaves this helper but not the
  // calling test, which would go on with the old setting.
  void SetAskOnCapture(bool on) {
    settings::Settings s = app->settings();
    s.AskOnCapture = on;
    ASSERT_FALSE(app->SaveSettings(s).err);
  }
  // The addresses in queue order, which lets a test tell new jobs from old ones by position.
  std::vector<std::string> URLs() {
    std::vector<std::string> out;
    for (const auto& j : mgr->List()) out.push_back(j.URL);
    return out;
  }
  // The first value of a header, with its name compared without regard to case. "" stands for a
  // missing header as well as an empty one.
  static std::string Header(const core::Job& j, const std::string& name) {
    for (const auto& [k, v] : j.Headers) {
      if (EqualFold(k, name) && !v.empty()) return v[0];
    }
    return "";
  }
  // A download request with a Cookie and a Referer, so that a test can see whether the browser's
  // headers reached the job. The action is left unset, unlike in grab and show requests.
  ipc::Job Download(std::string url, std::string filename = "") {
    ipc::Job r;
    r.url = std::move(url);
    r.filename = std::move(filename);
    r.headers = std::map<std::string, std::string>{{"Cookie", "sid=1"}, {"Referer", "https://site/"}};
    return r;
  }
};

// Lines that are not links are skipped, and the call fails when none is left. In the first row two
// of five are taken: the HTTPS line is trimmed but keeps its capitals, while the address without a
// scheme, the mailto and the blank line are passed over. "magnet:xt" fails for want of the
// question mark. A link already queued is reported under duplicates instead of being added, unless
// allowDuplicates is set.
TEST_F(CaptureTest, AddURLsTakesOnlyLinkLines) {
  Make(true, {MakeJob("old", "https://h/queued.zip", "paused", downloads.path())});
  const struct {
    std::vector<std::string> lines;
    Json request;
    std::string error;  // "" = succeeds
    std::string result;
    std::vector<std::string> queued;  // added, in order
  } cases[] = {
      {{"  HTTPS://H/Big.ZIP  ", "example.com/x.zip", "mailto:a@b", "", "ftp://h/f.iso"}, Json::object(), "",
       R"({"added":2,"duplicates":null})", {"HTTPS://H/Big.ZIP", "ftp://h/f.iso"}},
      {{"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", "magnet:xt"}, Json::object(), "",
       R"({"added":1,"duplicates":null})", {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"}},
      // .torrent files on this computer, as a dropped or opened one comes; no other local file.
      {{"/home/u/Some Set.torrent", "file:///home/u/other%20set.torrent", "/etc/passwd", "file:///etc/hosts", "notes.txt"},
       Json::object(), "", R"({"added":2,"duplicates":null})",
       {"/home/u/Some Set.torrent", "file:///home/u/other%20set.torrent"}},
      {{"example.com/a.zip", "file:///etc/passwd"}, Json::object(), "no http(s) or ftp links found", "", {}},
      {{}, nullptr, "no http(s) or ftp links found", "", {}},
      {{"https://h/queued.zip"}, Json::object(), "", R"({"added":0,"duplicates":["https://h/queued.zip"]})", {}},
      {{"https://h/queued.zip"}, Json::object({{"allowDuplicates", true}}), "", R"({"added":1,"duplicates":null})",
       {"https://h/queued.zip"}},
  };
  for (const auto& c : cases) {
    // The queue is shared by all rows and grows, so the size before the call marks where this
    // row's jobs begin.
    size_t before = mgr->List().size();
    auto r = Call("AddURLs", Json::array({c.lines, c.request}));
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->dump(), c.result);
    }
    std::vector<std::string> added;
    auto all = URLs();
    // New jobs go to the end of the queue, so what lies past the old size is what this call added,
    // in order.
    added.assign(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(added, c.queued);
  }
}

// The files left out of a torrent belong to that one link: kept for one, dropped for several.
TEST_F(CaptureTest, ATorrentsSkippedFilesReachItsJob) {
  Make();
  const struct {
    std::vector<std::string> lines;
    std::vector<int> skip;
  } cases[] = {
      {{"magnet:?xt=urn:btih:00112233445566778899aabbccddeeff00112233"}, {1, 3}},
      {{"/tmp/a.torrent", "/tmp/b.torrent"}, {}},
  };
  for (const auto& c : cases) {
    // The skip list is given unsorted and with a repeat: [3, 1, 3] arrives at the job as {1, 3}.
    // The jobs are added paused.
    auto r = Call("AddURLs", Json::array({c.lines, Json{{"paused", true}, {"torrentSkip", Json::array({3, 1, 3})}}}));
    ASSERT_TRUE(r.ok()) << r.error().message();
    for (const std::string& line : c.lines) {
      bool found = false;
      for (const core::Job& j : mgr->List()) {
        if (j.URL != line) continue;
        found = true;
        EXPECT_EQ(j.TorrentSkip, c.skip) << line;
      }
      // Without this a link that was never queued would pass, as the comparison inside the loop
      // would not run.
      EXPECT_TRUE(found) << line;
    }
  }
}

TEST_F(CaptureTest, AddOptionsAndTheFileNameRule) {
  Make();
  TempDir other;
  // One line keeps the name and checksum; two lines drop them; an empty folder is the settings'.
  AddRequest one;
  // The single link uses a folder, name, paused state and checksum of its own, each differing from
  // what a plain add gives.
  one.options.Dir = other.path();
  one.options.Filename = "named.bin";
  one.options.Paused = true;
  // An MD5 digest has 32 hexadecimal digits, so this one passes the format check made when adding.
  one.options.Checksum = "md5:" + std::string(32, 'a');
  auto r = app->AddURLs({"https://h/one"}, one);
  ASSERT_TRUE(r.ok()) << r.error().message();
  AddRequest two;
  two.options.Filename = "named.bin";
  two.options.Checksum = one.options.Checksum;
  r = app->AddURLs({"https://h/two", "https://h/three"}, two);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto jobs = mgr->List();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].Dir, other.path());
  EXPECT_EQ(jobs[0].Filename, "named.bin");
  EXPECT_EQ(jobs[0].Status, "paused");
  EXPECT_FALSE(jobs[0].Checksum.empty());
  // Both links of the second call: one name or checksum cannot fit two files, so both are blank,
  // and the folder comes from the settings.
  for (int i : {1, 2}) {
    EXPECT_EQ(jobs[i].Dir, downloads.path());
    EXPECT_EQ(jobs[i].Filename, "");
    EXPECT_EQ(jobs[i].Checksum, "");
  }
}

TEST_F(CaptureTest, AddURLAddsAsIsWithTheDefaultFolder) {
  Make();
  auto id = Call("AddURL", Json::array({"https://h/page"}));
  ASSERT_TRUE(id.ok()) << id.error().message();
  // The answer is the new job's id, which finds the job in the queue.
  auto job = mgr->Get(id->get<std::string>());
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Dir, downloads.path());
  // No prefix or duplicate test here; the queue's own checks still hold.
  EXPECT_TRUE(Call("AddURL", Json::array({"https://h/page"})).ok());
  EXPECT_EQ(Call("AddURL", Json::array({"   "})).error().message(), "empty url");
}

TEST_F(CaptureTest, BeforeTheWindowGrabAndShowAreRefusedAndDownloadsQueued) {
  Make();
  // Asking is on, yet the download below is queued directly, because before Start there is no page
  // that could answer.
  SetAskOnCapture(true);
  ipc::Job grab;
  grab.action = "grab";
  grab.links = {"https://h/a.zip"};
  EXPECT_EQ(app->fromBrowser(grab).message(), "Corvel Download Manager is still starting — try again in a moment");
  ipc::Job show;
  show.action = "show";
  // The returned Error is true when it holds a failure, so this expects a refusal, while
  // ASSERT_FALSE below expects success.
  EXPECT_TRUE(app->fromBrowser(show));
  ASSERT_FALSE(app->fromBrowser(Download("https://h/a.zip", "dl/a.zip")));
  auto jobs = mgr->List();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Dir, downloads.path());
  // The folder part of "dl/a.zip" is dropped from the suggested name and does not change where the
  // file goes.
  EXPECT_EQ(jobs[0].Filename, "a.zip");
  EXPECT_EQ(Header(jobs[0], "Cookie"), "sid=1");
  EXPECT_TRUE(shell.Events().empty());
}

// The suggested name is cut at the last slash or backslash, so it cannot choose a folder:
// "a/b/c.zip" gives "c.zip", and "../../" leaves nothing and so no name. The folder comes from the
// request's dir or, when that is empty, from the settings.
TEST_F(CaptureTest, DirectCaptureUsesTheRequestsFolderAndLastNameElement) {
  Make();
  Start();
  TempDir other;
  const struct {
    std::string filename, dir;
    std::string wantName, wantDir;
  } cases[] = {
      {"a/b/c.zip", "", "c.zip", downloads.path()},
      {"a\\b\\d.zip", other.path(), "d.zip", other.path()},
      {"", "", "", downloads.path()},
      {"../../", "", "", downloads.path()},
  };
  for (const auto& c : cases) {
    // The queue size makes the address different in each round, so no row repeats an earlier link.
    ipc::Job r = Download("https://h/" + std::to_string(mgr->List().size()), c.filename);
    r.dir = c.dir;
    ASSERT_FALSE(app->fromBrowser(r));
    auto job = mgr->List().back();
    EXPECT_EQ(job.Filename, c.wantName) << c.filename;
    EXPECT_EQ(job.Dir, c.wantDir) << c.filename;
  }
  ipc::Job empty = Download("  ");
  EXPECT_EQ(app->fromBrowser(empty).message(), "empty url");
}

TEST_F(CaptureTest, AskOnCaptureWaitsForThePageWithTheCapturedHeaders) {
  Make(true, {MakeJob("old", "https://h/dup.zip", "paused", downloads.path())});
  Start();
  SetAskOnCapture(true);
  ASSERT_FALSE(app->fromBrowser(Download("https://h/file.zip", "x/y/file.zip")));
  ASSERT_FALSE(app->fromBrowser(Download("https://h/dup.zip")));
  // Both captures are waiting and not queued; the one job is the old one. Being a duplicate does
  // not stop a link from being offered.
  EXPECT_EQ(mgr->List().size(), 1u);
  auto offers = shell.Events("capture:confirm");
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_GE(shell.shown, 2);
  const std::string id = offers[0].payload["id"];
  const std::string dupID = offers[1].payload["id"];
  // Each offer has its own id, because the page may hold several and must confirm them separately.
  EXPECT_NE(id, dupID);
  EXPECT_EQ(id[0], 'p');
  // The offer holds the id, address and cut file name, and no headers: those stay in the app.
  EXPECT_EQ(offers[0].payload.dump(), Json({{"id", id}, {"url", "https://h/file.zip"}, {"filename", "file.zip"}}).dump());

  // Confirmed: queued with the browser's headers, and the entry is gone.
  auto r = Call("AddURLs", Json::array({Json::array({"https://h/file.zip"}), Json::object({{"pendingId", id}})}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto job = mgr->List().back();
  EXPECT_EQ(job.URL, "https://h/file.zip");
  EXPECT_EQ(Header(job, "Referer"), "https://site/");
  // A used id is not an error. The link is queued, just without the captured headers, since the
  // first add consumed the entry.
  r = Call("AddURLs", Json::array({Json::array({"https://h/again.zip"}), Json::object({{"pendingId", id}})}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Header(mgr->List().back(), "Cookie"), "");

  // Every link a duplicate: the entry stays for a repeat with duplicates allowed.
  Json dup = Json::array({Json::array({"https://h/dup.zip"}), Json::object({{"pendingId", dupID}})});
  // Nothing was added, so the entry is kept; the repeat below still finds the cookie under the
  // same id.
  EXPECT_EQ(Call("AddURLs", dup)->dump(), R"({"added":0,"duplicates":["https://h/dup.zip"]})");
  dup[1]["allowDuplicates"] = true;
  ASSERT_TRUE(Call("AddURLs", dup).ok());
  EXPECT_EQ(Header(mgr->List().back(), "Cookie"), "sid=1");
}

TEST_F(CaptureTest, CapturedHeadersReachOnlyTheCapturedHost) {
  Make();
  Start();
  SetAskOnCapture(true);
  ASSERT_FALSE(app->fromBrowser(Download("https://H/file.zip")));
  const std::string id = shell.Events("capture:confirm").at(0).payload["id"];
  Json lines = Json::array({"https://h/file.zip", "https://other.example/x.zip", "https://h.evil/y.zip"});
  ASSERT_TRUE(Call("AddURLs", Json::array({lines, Json::object({{"pendingId", id}})})).ok());
  std::map<std::string, std::string> cookieOf;
  for (const auto& job : mgr->List()) cookieOf[job.URL] = Header(job, "Cookie");
  EXPECT_EQ(cookieOf["https://h/file.zip"], "sid=1");
  EXPECT_EQ(cookieOf["https://other.example/x.zip"], "");
  EXPECT_EQ(cookieOf["https://h.evil/y.zip"], "");
}

// The checksum is checked before the queue is touched, with a message for each kind of mistake:
// wrong length, unknown type and missing type. Spaces around it and capital letters are accepted,
// and an empty text means no checksum.
TEST_F(CaptureTest, AMistypedChecksumIsRefusedBeforeAnythingIsQueued) {
  Make();
  Start();
  const struct {
    const char* checksum;
    const char* error;  // empty: accepted
  } cases[] = {
      {"sha256:abc", "a sha256 digest is 64 hexadecimal characters, got \"abc\""},
      {"crc:1234", "unsupported checksum type \"crc\" (use md5, sha1, sha256 or sha512)"},
      {"12345", "checksum must look like sha256:<hex>"},
      {" MD5:D41D8CD98F00B204E9800998ECF8427E ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.checksum);
    size_t before = mgr->List().size();
    auto link = "https://h/" + std::to_string(before) + ".zip";
    auto r = Call("AddURLs", Json::array({Json::array({link}), Json::object({{"checksum", c.checksum}})}));
    if (*c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      // The refused link must not be left in the queue without its checksum.
      EXPECT_EQ(mgr->List().size(), before);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(mgr->List().size(), before + 1);
    }
  }
}

TEST_F(CaptureTest, DiscardPendingLeavesTheQueueUntouched) {
  Make();
  Start();
  SetAskOnCapture(true);
  ASSERT_FALSE(app->fromBrowser(Download("https://h/file.zip")));
  const std::string id = shell.Events("capture:confirm").at(0).payload["id"];
  ASSERT_TRUE(Call("DiscardPending", Json::array({id})).ok());
  // Discarding an id that does not exist succeeds as well, so a repeated discard does no harm.
  ASSERT_TRUE(Call("DiscardPending", Json::array({"p-unknown"})).ok());
  EXPECT_TRUE(mgr->List().empty());
  // A discarded id no longer carries headers.
  ASSERT_TRUE(Call("AddURLs", Json::array({Json::array({"https://h/file.zip"}), Json::object({{"pendingId", id}})})).ok());
  EXPECT_EQ(Header(mgr->List().back(), "Cookie"), "");
}

TEST_F(CaptureTest, GrabAndShowRequests) {
  Make();
  Start();
  ipc::Job grab;
  grab.action = "grab";
  grab.title = "Page";
  grab.links = {"https://h/a.zip", "javascript:void(0)", "https://h/b.mp4"};
  ASSERT_FALSE(app->fromBrowser(grab));
  auto ev = shell.Events("grab:open");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload["title"], "Page");
  // Of three links two remain: the javascript one is filtered out before the page sees it.
  EXPECT_EQ(ev[0].payload["links"].size(), 2u);
  EXPECT_EQ(shell.shown, 1);
  EXPECT_FALSE(ev[0].payload.contains("pendingId")) << "nothing to keep without headers";
  ipc::Job show;
  show.action = "show";
  ASSERT_FALSE(app->fromBrowser(show));
  // A show request raises the window a second time and, like the grab, queues nothing.
  EXPECT_EQ(shell.shown, 2);
  EXPECT_TRUE(mgr->List().empty());
}

// Links picked from a grabbed page get the page as Referer, the browser's User-Agent, and only
// the cookies of their own host.
TEST_F(CaptureTest, GrabbedLinksCarryThePageAndTheirOwnHostsCookies) {
  Make();
  Start();
  ipc::Job grab;
  grab.action = "grab";
  grab.title = "Page";
  grab.links = {"https://files.example/a.zip", "https://cdn.example/b.zip", "https://plain.example/c.zip"};
  // Cookies for a grab come one per host, the host written after the @ in the header name. The
  // plain Cookie names no host, so it must not go to a link.
  grab.headers = std::map<std::string, std::string>{{"Referer", "https://site.example/page"},
                                                    {"User-Agent", "Browser/1"},
                                                    {"Cookie@files.example", "sid=files"},
                                                    {"Cookie@cdn.example", "sid=cdn"},
                                                    {"Cookie", "sid=stray"}};
  ASSERT_FALSE(app->fromBrowser(grab));
  const Json offer = shell.Events("grab:open").at(0).payload;
  ASSERT_TRUE(offer.contains("pendingId"));
  // The capitals in FILES.example check that the host is matched without regard to case.
  Json lines = Json::array({"https://FILES.example/a.zip", "https://cdn.example/b.zip", "https://plain.example/c.zip"});
  ASSERT_TRUE(Call("AddURLs", Json::array({lines, Json::object({{"pendingId", offer["pendingId"]}})})).ok());
  const struct {
    const char* url;
    const char* cookie;
  } want[] = {{"https://FILES.example/a.zip", "sid=files"}, {"https://cdn.example/b.zip", "sid=cdn"}, {"https://plain.example/c.zip", ""}};
  const auto jobs = mgr->List();
  // Checked first because the loop below goes over the jobs found: a missing one would otherwise
  // go unnoticed.
  ASSERT_EQ(jobs.size(), 3u);
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.URL);
    EXPECT_EQ(Header(job, "Referer"), "https://site.example/page");
    EXPECT_EQ(Header(job, "User-Agent"), "Browser/1");
    for (const auto& w : want) {
      if (job.URL == w.url) {
        EXPECT_EQ(Header(job, "Cookie"), w.cookie);
      }
    }
    // "Cookie@host" is just how the request carries the cookies; the job must hold them as a plain
    // Cookie header, with no such name left over.
    for (const auto& [name, values] : job.Headers) EXPECT_EQ(name.find('@'), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace corvel::app::testing
