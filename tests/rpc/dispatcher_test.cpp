// The aria2 JSON-RPC dispatcher over a real application object and queue (fake engine that runs
// until paused), without any transport.
#include "rpc/dispatcher.h"

#include <glib.h>

#include <set>

#include "app/fixture.h"
#include "base/files.h"
#include "core/limit.h"
#include "settings/secret.h"
#include "support/eventually.h"
#include "torrent/fixture.h"

namespace corvel::rpc {
namespace {

using app::testing::MakeJob;
using testsupport::Eventually;

// Open saves "s3cret" as the secret, so this text is accepted while that secret stands. Ask puts
// it in front by default, and a test that saves another secret has to pass its own token instead.
constexpr const char* kToken = "token:s3cret";

// The tests call Open to build the queue and the dispatcher, then send requests through Ask or
// Result and compare the answers with what mgr and app hold. Nothing starts until RunScheduler is
// called, so tests without it can rely on added downloads staying "waiting". Notifications are
// gathered in notes under notesMu, since the queue runs on a thread of its own once the scheduler
// is started.
class Rpc : public app::testing::AppTest {
 protected:
  // The queue with the given jobs, a secret set, and the dispatcher.
  void Open(std::vector<core::Job> jobs = {}, bool withSecret = true) {
    // The two intervals are set before Make is called, as it is the call that sets up the queue.
    // Kept short, they let tests that wait for a status or a notification finish quickly.
    queueTiming.wake = std::chrono::milliseconds(20);
    queueTiming.publish = std::chrono::milliseconds(20);
    Make(false, std::move(jobs));
    if (withSecret) {
      // The secret goes in as plain text through the ordinary save. SettingsKeepTheSecretHashed
      // checks that what is kept afterwards is a hash of it.
      settings::Settings s = app->settings();
      s.RpcSecret = "s3cret";
      ASSERT_FALSE(app->SaveSettings(s).err);
    }
    DispatcherOptions o;
    // A shutdown request only raises a counter here, so the test process lives on and can check
    // whether the callback ran.
    o.shutdown = [this] { ++shutdowns; };
    o.stateDir = state.path();  // never the real one
    rpc = Dispatcher::New(app, mgr, o);
    // Each notification is flattened to its method, a space and the gid of its first parameter,
    // for example "aria2.onDownloadPause 00000000000000a1". Noted compares whole strings, so its
    // callers must build exactly this form.
    rpc->Subscribe([this](const Json& n) {
      std::lock_guard lk(notesMu);
      notes.push_back(n["method"].get<std::string>() + " " + n["params"][0]["gid"].get<std::string>());
    });
  }
  // Run occupies its thread until the context is cancelled, which TearDown does. Call this after
  // Open, which sets up the mgr that the thread uses.
  void RunScheduler() {
    scheduler = std::thread([this] { mgr->Run(run); });
  }
  // The order matters: cancelling lets Run return, and the join makes sure the thread no longer
  // uses mgr when the dispatcher and then the base fixture are taken down. Destroying a thread
  // that is still joinable would end the process. Tests that never started the scheduler have
  // nothing to join, hence the check.
  void TearDown() override {
    run.Cancel();
    if (scheduler.joinable()) scheduler.join();
    rpc.reset();
    AppTest::TearDown();
  }

  // Calls method with the token first; the whole answer.
  Json Ask(const std::string& method, Json params = Json::array(), const char* token = kToken,
           const Caller& caller = {}) {
    // An empty {} in a table of cases becomes a null Json, not an empty list, and inserting the
    // token needs an array.
    if (params.is_null()) params = Json::array();
    // The token takes place 0 on the wire, but error messages count without it: tellStatus with
    // [token, 7] complains about "the parameter at 0", meaning the 7. A null token sends the
    // parameters just as given.
    if (token) params.insert(params.begin(), token);
    return rpc->Handle(Json{{"jsonrpc", "2.0"}, {"id", "q"}, {"method", method}, {"params", params}}, caller);
  }
  // An error answer marks the test as failed and prints the whole answer, then gives back null, so
  // the caller's own comparison runs on null. Use Ask where an error is expected.
  Json Result(const std::string& method, Json params = Json::array()) {
    Json a = Ask(method, std::move(params));
    EXPECT_TRUE(a.contains("result")) << method << ": " << a.dump();
    return a.value("result", Json());
  }
  // This gives aria2's word for the status, not the queue's: "queued" reads as "waiting" and
  // "done" as "complete". Compare with mgr->Get(...)->Status when the queue's own word is wanted.
  std::string Status(const std::string& gid) {
    return Result("aria2.tellStatus", {gid, {"status"}}).value("status", "");
  }
  // A copy is returned so that callers can search it without holding the lock that the subscriber
  // needs.
  std::vector<std::string> Notes() {
    std::lock_guard lk(notesMu);
    return notes;
  }
  // Looks again for up to 20 seconds, each time in a fresh copy. Notes are never cleared during a
  // test, so an equal note from an earlier step also counts; a test that pauses the same download
  // twice could not tell the second note from the first this way.
  bool Noted(const std::string& note) {
    return Eventually([&] {
      auto n = Notes();
      return std::find(n.begin(), n.end(), note) != n.end();
    }, std::chrono::seconds(20));
  }

  std::shared_ptr<Dispatcher> rpc;
  std::atomic<int> shutdowns{0};
  Context run = Context::Background().WithCancel();
  std::thread scheduler;
  std::mutex notesMu;
  std::vector<std::string> notes;
};

// Sixteen hex digits serve unchanged as both job id and gid, so the same constant works for mgr
// and for the RPC calls. All four begin with the same zeros, which is what makes the prefix "0000"
// ambiguous in the error cases.
const std::string kDone = "00000000000000d1", kFailed = "00000000000000e1", kPaused = "00000000000000a1",
                  kQueued = "00000000000000b1";

// The order done, failed, paused, queued is part of what tests rely on: it fixes the expected
// waiting and stopped lists and the places checked after moves. The first two count as stopped,
// the last two as waiting.
std::vector<core::Job> fourJobs(const std::string& dir) {
  auto done = MakeJob(kDone, "http://127.0.0.1:1/done.bin", "done", dir, "done.bin");
  // With pieces of 1 MiB, 2,000,000 bytes make two pieces (1,048,576 and the rest), the
  // "numPieces" that the status test expects.
  done.Size = done.Done = 2'000'000;
  auto failed = MakeJob(kFailed, "http://127.0.0.1:1/failed.bin", "error", dir);
  failed.Error = "server answered 404";
  return {done, failed, MakeJob(kPaused, "http://127.0.0.1:1/p.bin", "paused", dir),
          MakeJob(kQueued, "http://127.0.0.1:1/q.bin", "queued", dir)};
}

// A folder torrent made here of folder "pack": a.txt (20,000 bytes), sub/b.bin (5,000) and c.dat
// (100), in pieces of 16 KiB, with a tracker, a comment and a creation date.
std::string packTorrent(const std::string& root, const std::string& tracker) {
  // The three files add up to 25,100 bytes, so with 16,384-byte pieces the torrent has two pieces,
  // the second one partly filled.
  testsupport::writeFile(JoinPath(root, "pack/a.txt"), std::string(20'000, 'a'));
  testsupport::writeFile(JoinPath(root, "pack/sub/b.bin"), std::string(5'000, 'b'));
  testsupport::writeFile(JoinPath(root, "pack/c.dat"), std::string(100, 'c'));
  lt::file_storage fs;
  lt::add_files(fs, JoinPath(root, "pack"));
  // With v1 metadata only, the torrent has the one SHA-1 info hash that a "btih" magnet link
  // names, so the same hash serves for the magnet part of the test.
  lt::create_torrent ct(fs, 16 << 10, lt::create_torrent::v1_only);
  ct.add_tracker(tracker);
  ct.set_comment("made here");
  // A fixed date keeps the torrent's bytes the same from run to run apart from the tracker given,
  // and gives the status test an exact "creationDate" to compare.
  ct.set_creation_date(1'700'000'000);
  // The paths inside the storage already begin with "pack", so hashing starts from the folder
  // above it. Passing root/pack here would look for pack/pack/a.txt.
  lt::set_piece_hashes(ct, root);
  return testsupport::bencoded(ct.generate());
}

// GLib allocates the text, so it is copied into a string and then released with g_free.
std::string base64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

TEST_F(Rpc, ErrorsAreAria2sAndChangeNothing) {
  Open(fourJobs(downloads.path()));
  // The whole queue is compared with this copy after all cases have run, so a refused call that
  // still changed something fails the test, although the trace does not then name the case.
  const auto before = mgr->List();
  // In the rows the outer braces are the positional parameters, without the token. A braced list
  // whose elements are all pairs starting with a string turns into an object, so {{"split", "0"}}
  // is {"split":"0"}. The mirror case spells out Json::array for this reason: {{"a", "b"}} would
  // become {"a":"b"} instead of a list holding two links.
  const struct {
    const char* method;
    Json params;
    int code;
    std::string message;
  } cases[] = {
      {"aria2.nope", {}, 1, "No such method: aria2.nope"},
      {"aria2.tellStatus", {}, 1, "The parameter at 0 is required but missing."},
      {"aria2.tellStatus", {7}, 1, "The parameter at 0 has wrong type."},
      {"aria2.tellStatus", {"xyz"}, 1, "Invalid GID xyz"},
      {"aria2.tellStatus", {"00000000000000f9"}, 1, "GID 00000000000000f9 is not found"},
      {"aria2.tellStatus", {"0000"}, 1, "GID 0000 is not unique"},
      {"aria2.tellStatus", {kDone, "gid"}, 1, "The parameter at 1 has wrong type."},
      {"aria2.addUri", {"http://x/"}, 1, "The parameter at 0 has wrong type."},
      {"aria2.addUri", {Json::array()}, 1, "URI is not provided."},
      {"aria2.addUri", {{"http://x/"}, {{"checksum", "crc32=00"}}}, 1,
       "We encountered a problem while processing the option '--checksum'."},
      {"aria2.addUri", {{"http://x/"}, {{"out", "../up.bin"}}}, 1,
       "We encountered a problem while processing the option '--out'."},
      {"aria2.addUri", {{"http://x/"}, {{"out", "/etc/x.bin"}}}, 1,
       "We encountered a problem while processing the option '--out'."},
      {"aria2.addUri", {{"http://x/"}, {{"out", "a/../../up.bin"}}}, 1,
       "We encountered a problem while processing the option '--out'."},
      {"aria2.addUri", {{"http://x/"}, {{"pause", "yes"}}}, 1,
       "We encountered a problem while processing the option '--pause'."},
      {"aria2.addUri", {{"http://x/"}, {{"split", "abc"}}}, 1,
       "We encountered a problem while processing the option '--split'."},
      {"aria2.addUri", {{"  "}}, 1, "empty url"},
      {"aria2.addTorrent", {"AAAA"}, 1,
       "the torrent file cannot be read (expected value (list, dict, int or string) in bencoded string): get the "
       ".torrent again from where it came from"},
      {"aria2.addTorrent", {"not base64!"}, 1, "the torrent is not base64 text: send the .torrent file's bytes in base64"},
      {"aria2.addTorrent", {7}, 1, "The parameter at 0 has wrong type."},
      {"aria2.addTorrent", {"AAAA", {7}}, 1, "The parameter at 1 has wrong type."},
      {"aria2.addTorrent", {"AAAA", Json::array(), "pause"}, 1, "The parameter at 2 has wrong type."},
      {"aria2.getPeers", {"00000000000000f9"}, 1, "GID 00000000000000f9 is not found"},
      {"aria2.addUri", {{"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"}, {{"select-file", "1"}}}, 1,
       "select-file cannot be given with a magnet link or a .torrent link, whose files are not known yet: add it, "
       "then choose its files with aria2.changeOption once its metadata has come"},
      {"aria2.changeOption", {kPaused, {{"select-file", "1"}}}, 1,
       "Cannot change option for GID#" + kPaused +
           ": select-file chooses the files of a torrent, and this download is not one"},
      {"aria2.addMetalink", {"AAAA"}, 1,
       "Metalink is not supported by Corvel: add the file's http(s) or ftp link with aria2.addUri"},
      {"aria2.pause", {kDone}, 1, "GID#" + kDone + " cannot be paused now"},
      {"aria2.pause", {kPaused}, 1, "GID#" + kPaused + " cannot be paused now"},
      {"aria2.unpause", {kQueued}, 1, "GID#" + kQueued + " cannot be unpaused now"},
      {"aria2.unpause", {kFailed}, 1, "GID#" + kFailed + " cannot be unpaused now"},
      {"aria2.remove", {kDone}, 1, "Active Download not found for GID#" + kDone},
      {"aria2.removeDownloadResult", {kQueued}, 1, "Could not remove download result of GID#" + kQueued},
      {"aria2.getServers", {kPaused}, 1, "No active download for GID#" + kPaused},
      {"aria2.changePosition", {kQueued, 0, "POS_TOP"}, 1, "Illegal argument."},
      {"aria2.changePosition", {kDone, 0, "POS_SET"}, 1, "GID#" + kDone + " not found in the waiting queue."},
      // A download's own options: values out of range are refused, never clamped.
      {"aria2.addUri", {{"http://x/"}, {{"split", "0"}}}, 1,
       "We encountered a problem while processing the option '--split'."},
      {"aria2.addUri", {{"http://x/"}, {{"split", "33"}}}, 1,
       "We encountered a problem while processing the option '--split'."},
      {"aria2.addUri", {{"http://x/"}, {{"max-connection-per-server", "0"}}}, 1,
       "We encountered a problem while processing the option '--max-connection-per-server'."},
      {"aria2.addUri", {{"http://x/"}, {{"max-download-limit", "-1"}}}, 1,
       "We encountered a problem while processing the option '--max-download-limit'."},
      {"aria2.addUri", {{"http://x/"}, {{"max-download-limit", "1G"}}}, 1,
       "We encountered a problem while processing the option '--max-download-limit'."},
      {"aria2.addUri", {{"http://x/"}, {{"max-download-limit", "1.5M"}}}, 1,
       "We encountered a problem while processing the option '--max-download-limit'."},
      {"aria2.addUri", {{"http://x/"}, {{"user-agent", {"a"}}}}, 1,
       "We encountered a problem while processing the option '--user-agent'."},
      {"aria2.changeOption", {kPaused, {{"header", 5}}}, 1,
       "We encountered a problem while processing the option '--header'."},
      {"aria2.addUri", Json::array({Json::array({"http://127.0.0.1:1/a", "file:///etc/passwd"})}), 1,
       "mirror \"file:///etc/passwd\" is not an http, https or ftp link: give the full address of another copy of "
       "the file"},
      {"aria2.changeOption", {kDone, {{"max-download-limit", "10K"}}}, 1, "Cannot change option for GID#" + kDone},
      {"aria2.changeOption", {kFailed, Json::object()}, 1, "Cannot change option for GID#" + kFailed},
      {"aria2.changeOption", {kPaused, {{"split", "40"}}}, 1,
       "We encountered a problem while processing the option '--split'."},
      {"aria2.changeOption", {kPaused, {{"max-download-limit", "1M"}, {"split", "0"}}}, 1,
       "We encountered a problem while processing the option '--split'."},
      {"aria2.changeOption", {kPaused, {{"dir", "/tmp"}}}, 1,
       "Cannot change option for GID#" + kPaused +
           ": dir cannot be changed here; a download's own options are split, max-connection-per-server, "
           "max-download-limit, header, user-agent and referer, and select-file of a torrent"},
      {"aria2.changeUri", {kPaused, 2, Json::array(), {"http://y/"}}, 1, "fileIndex is out of range"},
      {"aria2.changeUri", {kPaused, 1, {"http://127.0.0.1:1/p.bin"}, Json::array()}, 1,
       "a download here has exactly one address: give its replacement in the addUris list"},
      {"aria2.changeGlobalOption", {{{"max-concurrent-downloads", "0"}}}, 1,
       "We encountered a problem while processing the option '--max-concurrent-downloads'."},
      // More than the settings keep would answer "OK" and then read back less.
      {"aria2.changeGlobalOption", {{{"max-concurrent-downloads", "20"}}}, 1,
       "We encountered a problem while processing the option '--max-concurrent-downloads'."},
      {"aria2.changeGlobalOption", {{{"split", "64"}}}, 1,
       "We encountered a problem while processing the option '--split'."},
      {"aria2.changeGlobalOption", {{{"max-overall-download-limit", "fast"}}}, 1,
       "We encountered a problem while processing the option '--max-overall-download-limit'."},
      {"aria2.tellWaiting", {0}, 1, "The parameter at 1 is required but missing."},
  };
  for (const auto& c : cases) {
    Json a = Ask(c.method, c.params);
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    EXPECT_EQ(a["id"], "q");
    // Stops the test at the first call that was not refused, since the checks below read inside
    // "error".
    ASSERT_TRUE(a.contains("error")) << a.dump();
    EXPECT_EQ(a["error"]["code"], c.code);
    EXPECT_EQ(a["error"]["message"], c.message);
  }
  EXPECT_EQ(mgr->List(), before);
  // One row asks for 20 downloads at a time and another for 0; the setting must still be the 3 it
  // started with.
  EXPECT_EQ(app->settings().MaxConcurrent, 3);
}

TEST_F(Rpc, EnvelopeErrors) {
  Open();
  // Compared as text, so the order of the members is fixed along with their values. The id is null
  // because none could be read.
  EXPECT_EQ(rpc->HandleText("{nonsense"),
            R"({"id":null,"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error."}})");
  // A request without a method is invalid, yet its id could be read and is echoed, so the client
  // can match the answer to it.
  EXPECT_EQ(rpc->Handle(Json{{"id", 3}}), Json::parse(R"({"id":3,"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request."}})"));
  // An empty batch gets an empty list rather than an error object.
  EXPECT_EQ(rpc->Handle(Json::array()), Json::array());
  // A batch answers each request in order.
  Json batch = rpc->Handle(Json::array({Json{{"id", 1}, {"method", "system.listNotifications"}}, Json{{"id", 2}}}));
  ASSERT_EQ(batch.size(), 2u);
  // The method answers without a token and names the six notifications; an invalid request beside
  // it in the batch does not disturb it.
  EXPECT_EQ(batch[0]["result"].size(), 6u);
  EXPECT_EQ(batch[1]["error"]["code"], -32600);
}

TEST_F(Rpc, EchoedIdsAndParametersAreParsedWithinLimits) {
  Open();
  // Echoing an id nested this deep used to overflow the stack, before the token was looked at.
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  // The nesting is tried as the id, as the parameters and as an element of a batch. In each case
  // the whole text is refused as unreadable and the id comes back as null, so nothing of the
  // nested value is echoed.
  for (const std::string& text : {R"({"jsonrpc":"2.0","method":"aria2.getVersion","id":)" + deep + "}",
                                  R"({"jsonrpc":"2.0","method":"aria2.getVersion","id":1,"params":)" + deep + "}",
                                  "[" + deep + "]"}) {
    EXPECT_EQ(rpc->HandleText(text),
              R"({"id":null,"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error."}})");
  }
  // Here the nesting is shallow but the text is large: the id alone has 3,145,728 characters. It
  // gets the same parse error as text that is too deep.
  const std::string big = R"({"method":"system.listMethods","id":")" + std::string(3 << 20, 'x') + R"("})";
  EXPECT_NE(rpc->HandleText(big).find("Parse error."), std::string::npos);
  // The same through a GET's base64 parameters.
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(deep.data()), deep.size());
  // The query form takes the method, the id and the parameters as base64 text, and builds the
  // request that Handle then gets.
  Json get = RequestFromQuery("aria2.getVersion", "1", b64);
  g_free(b64);
  // Parameters that cannot be read are replaced by a string. As that is not a list, Handle answers
  // "Invalid Request" (-32600) instead of going on as if no parameters had been sent.
  EXPECT_EQ(get["params"], "not a list");
  EXPECT_EQ(rpc->Handle(get)["error"]["code"], -32600);
}

TEST_F(Rpc, TokenRules) {
  Open({MakeJob(kPaused, "http://127.0.0.1:1/p.bin", "paused", downloads.path())});
  // Looks at the message as well as the presence of an error, so that a refusal on other grounds,
  // such as an unknown GID, does not pass for a refused token.
  auto unauthorized = [&](const Json& a) { return a.contains("error") && a["error"]["message"] == "Unauthorized"; };
  // Missing, wrong, or not first: refused, and the job stays paused. (Each wrong one from an
  // address of its own: an address that keeps sending wrong tokens waits, see below.)
  EXPECT_TRUE(unauthorized(Ask("aria2.unpause", {kPaused}, nullptr)));
  EXPECT_TRUE(unauthorized(Ask("aria2.unpause", {kPaused}, "token:wrong", {"10.0.0.1"})));
  // A bare "token:" with nothing after it does not match a secret that is set.
  EXPECT_TRUE(unauthorized(Ask("aria2.unpause", {kPaused}, "token:", {"10.0.0.2"})));
  // The right token in second place does not count: the first parameter, the gid, is what gets
  // judged.
  EXPECT_TRUE(unauthorized(Ask("aria2.unpause", {kPaused, kToken}, nullptr)));
  // Secrets are compared with regard to case. The list size checked below shows that the refused
  // addUri added no job.
  EXPECT_TRUE(unauthorized(Ask("aria2.addUri", {{"http://127.0.0.1:1/x"}}, "token:S3CRET", {"10.0.0.3"})));
  EXPECT_EQ(mgr->List().size(), 1u);
  EXPECT_EQ(mgr->Get(kPaused)->Status, "paused");
  // system.* need no token.
  EXPECT_TRUE(Ask("system.listMethods", {}, nullptr).contains("result"));
  // The right token works, again from the remembered copy.
  EXPECT_EQ(Status(kPaused), "paused");
  // The second identical call is deliberate: it goes through the path that remembers an accepted
  // token.
  EXPECT_EQ(Status(kPaused), "paused");
  // A new secret ends the old token at once.
  settings::Settings s = app->settings();
  s.RpcSecret = "other";
  ASSERT_FALSE(app->SaveSettings(s).err);
  // Ask still sends the old token here, which was accepted and remembered just before. Saving the
  // new secret must make that remembered copy worthless.
  EXPECT_TRUE(unauthorized(Ask("aria2.tellStatus", {kPaused})));
  EXPECT_TRUE(Ask("aria2.tellStatus", {kPaused}, "token:other").contains("result"));
}

TEST_F(Rpc, WrongTokensEndTheirBatchAndAreAnsweredLaterAndLater) {
  Open({MakeJob(kPaused, "http://127.0.0.1:1/p.bin", "paused", downloads.path())});
  auto call = [](const char* token) {
    return Json{{"id", 1}, {"method", "aria2.tellStatus"}, {"params", {token, kPaused, {"status"}}}};
  };
  // Behind the first wrong token nothing of the batch is checked, right tokens included.
  std::chrono::milliseconds delay{-1};
  // The first entry is answered; the second ends the checking, so the third is refused although
  // its token is right. The fourth is not counted as another wrong token, as the delay of 0 shows:
  // a second miss from this address would already give 1000.
  Json batch = rpc->Handle(Json::array({call(kToken), call("token:wrong"), call(kToken), call("token:wrong2")}),
                           {"10.0.0.7"}, &delay);
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_TRUE(batch[0].contains("result"));
  for (int i : {1, 2, 3}) EXPECT_EQ(batch[i]["error"]["message"], "Unauthorized") << i;
  EXPECT_EQ(delay.count(), 0);  // the address's first wrong token
  // From the second wrong token on, the answer is to go out late, twice as late each time; a
  // right token is answered at once, and other addresses are not held up.
  std::vector<long> delays;
  // Handle hands the delay back through its last argument, so the loop can collect waits of up to
  // 30 seconds without sitting through them.
  for (int i = 0; i < 8; i++) {
    Json a = rpc->Handle(call("token:guess"), {"10.0.0.7"}, &delay);
    EXPECT_EQ(a["error"]["message"], "Unauthorized");
    delays.push_back(static_cast<long>(delay.count()));
  }
  // The batch was the address's first miss, so these are misses two to nine. The wait starts at
  // 1000 ms and doubles; after 16000 the next would be 32000, which the upper limit cuts to 30000,
  // where it stays.
  EXPECT_EQ(delays, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  // The right token is accepted from the very address that has just missed nine times, and without
  // a wait.
  EXPECT_EQ(rpc->Handle(call(kToken), {"10.0.0.7"}, &delay)["result"]["status"], "paused");
  EXPECT_EQ(delay.count(), 0);
  EXPECT_TRUE(rpc->Handle(call("token:wrong"), {"10.0.0.8"}, &delay).contains("error"));
  EXPECT_EQ(delay.count(), 0);
}

TEST_F(Rpc, WithoutASecretATokenIsOptionalAndTakenOff) {
  Open({MakeJob(kPaused, "http://127.0.0.1:1/p.bin", "paused", downloads.path())}, false);
  // With no secret set, the gid may stand first. The next call shows that a leading token is still
  // recognised and removed; otherwise "token:anything" would be taken for the gid.
  EXPECT_EQ(Ask("aria2.tellStatus", {kPaused, {"gid"}}, nullptr)["result"], Json({{"gid", kPaused}}));
  EXPECT_EQ(Ask("aria2.tellStatus", {kPaused, {"gid"}}, "token:anything")["result"], Json({{"gid", kPaused}}));
}

TEST_F(Rpc, MulticallChecksEachInnerToken) {
  Open({MakeJob(kPaused, "http://127.0.0.1:1/p.bin", "paused", downloads.path())});
  // The entries cover a good call, a wrong token, no parameters and so no token, a nested
  // multicall, a missing name and a system method. The answers must come back in this order, one
  // for each entry.
  Json calls = Json::array({
      Json{{"methodName", "aria2.tellStatus"}, {"params", {kToken, kPaused, {"status"}}}},
      Json{{"methodName", "aria2.unpause"}, {"params", {"token:wrong", kPaused}}},
      Json{{"methodName", "aria2.getGlobalStat"}},
      Json{{"methodName", "system.multicall"}, {"params", Json::array({Json::array()})}},
      Json{{"params", Json::array()}},
      Json{{"methodName", "system.listNotifications"}},
  });
  // The outer call carries no token of its own.
  Json a = rpc->Handle(Json{{"id", 1}, {"method", "system.multicall"}, {"params", {calls}}});
  ASSERT_TRUE(a.contains("result")) << a.dump();
  const Json& r = a["result"];
  ASSERT_EQ(r.size(), 6u);
  // A successful inner call is wrapped in a list of one element, while a failed one is a bare
  // object with code and message. That difference is how a client tells them apart.
  EXPECT_EQ(r[0], Json::array({Json{{"status", "paused"}}}));
  EXPECT_EQ(r[1], Json({{"code", 1}, {"message", "Unauthorized"}}));
  EXPECT_EQ(r[2], Json({{"code", 1}, {"message", "Unauthorized"}}));
  // This entry carries no token either, yet the answer speaks of recursion, so that check comes
  // ahead of the token check.
  EXPECT_EQ(r[3], Json({{"code", 1}, {"message", "Recursive system.multicall forbidden."}}));
  EXPECT_EQ(r[4], Json({{"code", 1}, {"message", "Missing methodName."}}));
  // Answered although an entry before it had a wrong token, since system methods ask for none.
  EXPECT_EQ(r[5][0].size(), 6u);
  EXPECT_EQ(mgr->Get(kPaused)->Status, "paused");
}

TEST_F(Rpc, AddUriMapsOptionsOntoTheJob) {
  Open();
  const std::string dir = downloads.path() + "/sub";
  std::string gid = Result("aria2.addUri",
                           {{"http://127.0.0.1:1/a.iso", "http://mirror/a.iso"},
                            {{"dir", dir},
                             {"out", "b.iso"},
                             {"header", {"X-Token: abc", "cookie: k=v"}},
                             {"referer", "http://127.0.0.1:1/page"},
                             {"user-agent", "agent/1"},
                             {"checksum", "sha-256=" + std::string(64, 'A')},
                             {"split", "4"},
                             {"max-download-limit", "1M"},
                             {"bt-tracker", "ignored"},
                             {"pause", "true"}}});
  auto job = mgr->Get(gid);  // the gid is the job's id
  ASSERT_TRUE(job);
  // The first link becomes the job's own address; the second is kept as a mirror, checked below.
  EXPECT_EQ(job->URL, "http://127.0.0.1:1/a.iso");
  EXPECT_EQ(job->Dir, dir);
  EXPECT_EQ(job->Filename, "b.iso");
  EXPECT_EQ(job->Status, "paused");
  // The name loses its dash and the digits are made lower case for the job. getOption puts the
  // dash back, but the digits stay lower case.
  EXPECT_EQ(job->Checksum, "sha256:" + std::string(64, 'a'));
  // Header names are brought to one spelling ("cookie" becomes "Cookie"), and the referer and
  // user-agent options end up as ordinary headers of the job.
  EXPECT_EQ(job->Headers, (core::Header{{"X-Token", {"abc"}},
                                        {"Cookie", {"k=v"}},
                                        {"Referer", {"http://127.0.0.1:1/page"}},
                                        {"User-Agent", {"agent/1"}}}));
  EXPECT_EQ(job->Connections, 4);
  // The suffix M counts in units of 1,048,576, so "1M" is that many bytes a second.
  EXPECT_EQ(job->SpeedLimit, 1 << 20);
  EXPECT_EQ(job->Mirrors, std::vector<std::string>{"http://mirror/a.iso"});
  Json opt = Result("aria2.getOption", {gid});
  EXPECT_EQ(opt["dir"], dir);
  EXPECT_EQ(opt["out"], "b.iso");
  EXPECT_EQ(opt["checksum"], "sha-256=" + std::string(64, 'a'));

  // Without options: the settings' folder, waiting.
  std::string plain = Result("aria2.addUri", {{"http://127.0.0.1:1/c.bin"}});
  EXPECT_EQ(mgr->Get(plain)->Dir, downloads.path());
  EXPECT_EQ(Status(plain), "waiting");
  // A position puts it there in the waiting list.
  std::string first = Result("aria2.addUri", {{"http://127.0.0.1:1/d.bin"}, Json::object(), 0});
  EXPECT_EQ(mgr->List().front().ID, first);
}

TEST_F(Rpc, AddUriTakesWhatAria2TakesAndIgnoresWhatItCannotUse) {
  Open();
  // Numbers and booleans where aria2 writes strings, an empty dir, a header line without a
  // colon, options of aria2's that mean nothing here: the download is added all the same.
  std::string gid = Result("aria2.addUri", {{"http://127.0.0.1:1/a.iso"},
                                            {{"split", 4},
                                             {"max-connection-per-server", 16},
                                             {"max-download-limit", 0},
                                             {"pause", true},
                                             {"dir", ""},
                                             {"header", {"no colon", "X-A: 1", 5}},
                                             {"seed-time", "0"},
                                             {"bt-tracker", {"x"}}}});
  auto job = mgr->Get(gid);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Dir, downloads.path());
  EXPECT_EQ(job->Status, "paused");
  // Inside a list, entries that are no header line (text without a colon, the number 5) are passed
  // over and the rest is kept. A "header" that is a number as a whole is refused instead, as the
  // error cases show.
  EXPECT_EQ(job->Headers, (core::Header{{"X-A", {"1"}}}));
  // "out" with folders: they go inside "dir" (and are made when the download starts); a
  // relative "dir" is taken inside the download folder.
  std::string nested = Result("aria2.addUri", {{"http://127.0.0.1:1/c.bin"}, {{"out", "a/b/./c.bin"}}});
  // The folders named in "out" move into Dir and the "." part is dropped, leaving only the last
  // part as the file name.
  EXPECT_EQ(mgr->Get(nested)->Dir, downloads.path() + "/a/b");
  EXPECT_EQ(mgr->Get(nested)->Filename, "c.bin");
  std::string relative = Result("aria2.addUri", {{"http://127.0.0.1:1/d.bin"}, {{"dir", "music/"}, {"out", "x/d.bin"}}});
  // "music/" is placed under the download folder, then "x" from "out" under that, without a
  // doubled slash.
  EXPECT_EQ(mgr->Get(relative)->Dir, downloads.path() + "/music/x");
}

TEST_F(Rpc, ADownloadsOwnOptionsRoundTripThroughGetOption) {
  Open();
  // The addresses differ only in the host, so each one counts as a server of its own.
  const std::string a = "http://127.0.0.1:1/a.bin", b = "http://127.0.0.2:1/a.bin", c = "http://127.0.0.3:1/a.bin";
  // Connections are min(split, max-connection-per-server × servers); an option not given sets no
  // bound. getOption answers the count as split and what gives it per server.
  const struct {
    std::vector<std::string> uris;
    Json options;
    // Zero means the download has no count of its own and the settings' 8 is shown. Two servers
    // with split 8 and 2 per server give min(8, 2 × 2) = 4. Three servers with 16 each would give
    // 48, which is held to 32.
    int connections;
    int64_t limit;
    // The per-server figure is the count divided by the servers and rounded up: 32 over three
    // servers shows as 11. The limit is shown in plain bytes, so "500K" comes back as "512000".
    std::string split, perServer, shownLimit;
  } cases[] = {
      {{a}, Json::object(), 0, 0, "8", "8", "0"},  // the settings' count, no limit of its own
      {{a}, {{"split", "4"}}, 4, 0, "4", "4", "0"},
      {{a}, {{"max-connection-per-server", "2"}}, 2, 0, "2", "2", "0"},
      {{a}, {{"split", "16"}, {"max-connection-per-server", "2"}}, 2, 0, "2", "2", "0"},
      {{a, b}, {{"split", "8"}, {"max-connection-per-server", "2"}}, 4, 0, "4", "2", "0"},
      {{a, b, c}, {{"max-connection-per-server", "16"}}, 32, 0, "32", "11", "0"},
      // Mirrors on the link's own server add no server.
      {{a, "http://127.0.0.1:1/copy.bin"}, {{"max-connection-per-server", "3"}}, 3, 0, "3", "3", "0"},
      {{a}, {{"split", "32"}, {"max-download-limit", "0"}}, 32, 0, "32", "32", "0"},
      {{a}, {{"max-download-limit", "500K"}}, 0, 500 * 1024, "8", "8", "512000"},
      {{a}, {{"max-download-limit", "2m"}}, 0, 2 << 20, "8", "8", "2097152"},
      {{a}, {{"max-download-limit", "123457"}}, 0, 123457, "8", "8", "123457"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.options.dump() + " over " + std::to_string(t.uris.size()) + " links");
    Json options = t.options;
    // Every job is added paused, which is put into a copy so that the table's rows show only the
    // options under test.
    options["pause"] = "true";
    std::string gid = Result("aria2.addUri", {t.uris, options});
    auto job = mgr->Get(gid);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->URL, t.uris[0]);
    // Every further link is kept in the order given, including a second copy on the same server,
    // even though that one does not raise the connection count.
    EXPECT_EQ(job->Mirrors, std::vector<std::string>(t.uris.begin() + 1, t.uris.end()));
    EXPECT_EQ(job->Connections, t.connections);
    EXPECT_EQ(job->SpeedLimit, t.limit);
    Json opt = Result("aria2.getOption", {gid});
    EXPECT_EQ(opt["split"], t.split);
    EXPECT_EQ(opt["max-connection-per-server"], t.perServer);
    EXPECT_EQ(opt["max-download-limit"], t.shownLimit);
    Json uris = Result("aria2.getUris", {gid});
    ASSERT_EQ(uris.size(), t.uris.size());
    // getUris lists the job's own address first and then its mirrors, which restores the order in
    // which the client sent them.
    for (size_t i = 0; i < uris.size(); i++) EXPECT_EQ(uris[i]["uri"], t.uris[i]);
  }

  // Headers: "header" lines, user-agent and referer apart, as aria2 shows them; the options win
  // over a header line of the same name.
  std::string gid = Result("aria2.addUri", {{a},
                                            {{"pause", "true"},
                                             {"header", {"X-A: 1", "Cookie: c=d", "user-agent: from-line"}},
                                             {"user-agent", "UA/1"},
                                             {"referer", "http://127.0.0.1:1/page"}}});
  // The line "user-agent: from-line" loses to the option "UA/1". The two are recognised as the
  // same header although the line is written in lower case.
  EXPECT_EQ(mgr->Get(gid)->Headers, (core::Header{{"Cookie", {"c=d"}},
                                                  {"Referer", {"http://127.0.0.1:1/page"}},
                                                  {"User-Agent", {"UA/1"}},
                                                  {"X-A", {"1"}}}));
  Json opt = Result("aria2.getOption", {gid});
  // Each line ends in a newline, the last one too. The user agent and referer are left out here
  // because they have keys of their own.
  EXPECT_EQ(opt["header"], "Cookie: c=d\nX-A: 1\n");
  EXPECT_EQ(opt["user-agent"], "UA/1");
  EXPECT_EQ(opt["referer"], "http://127.0.0.1:1/page");
  std::string single = Result("aria2.addUri", {{a}, {{"pause", "true"}, {"header", "X-C: 3"}}});
  opt = Result("aria2.getOption", {single});
  // A single header may come as a plain string instead of a list.
  EXPECT_EQ(opt["header"], "X-C: 3\n");
  EXPECT_FALSE(opt.contains("user-agent"));
  EXPECT_FALSE(opt.contains("referer"));

  // Changed while paused: each given part replaces its own, the rest stays.
  const struct {
    Json change;
    std::map<std::string, std::string> shown;  // getOption afterwards
  } changes[] = {
      {{{"max-download-limit", "1M"}, {"split", "3"}}, {{"max-download-limit", "1048576"}, {"split", "3"}}},
      {{{"header", "X-D: 4"}}, {{"header", "X-D: 4\n"}, {"user-agent", "UA/1"}, {"split", "3"}}},
      {{{"user-agent", "UA/2"}}, {{"header", "X-D: 4\n"}, {"user-agent", "UA/2"}}},
      {{{"max-connection-per-server", "5"}}, {{"split", "5"}, {"max-download-limit", "1048576"}}},
      {{{"max-download-limit", "0"}}, {{"max-download-limit", "0"}, {"referer", "http://127.0.0.1:1/page"}}},
      {Json::object(), {{"split", "5"}}},
  };
  // A "header" change swaps all header lines at once, so X-A and Cookie go, while the user agent
  // and referer remain. Setting 5 connections per server after split 3 gives 5, not 3: the earlier
  // split does not live on as a bound. The empty change at the end leaves that 5 in place.
  for (const auto& t : changes) {
    SCOPED_TRACE(t.change.dump());
    EXPECT_EQ(Result("aria2.changeOption", {gid, t.change}), "OK");
    opt = Result("aria2.getOption", {gid});
    // Only the keys listed in a row are compared; a key missing from the answer reads as empty and
    // fails.
    for (const auto& [k, v] : t.shown) EXPECT_EQ(opt.value(k, ""), v) << k;
  }
  EXPECT_EQ(mgr->Get(gid)->Connections, 5);
  EXPECT_EQ(mgr->Get(gid)->SpeedLimit, 0);
}

TEST_F(Rpc, ARunningDownloadTakesANewLimitAtOnceButKeepsItsHeaders) {
  Open();
  RunScheduler();
  std::string gid = Result("aria2.addUri", {{"http://127.0.0.1:1/big.bin"}, {{"user-agent", "UA/1"}}});
  // The fake engine runs until paused, so once active the download stays so for the rest of the
  // test.
  ASSERT_TRUE(Eventually([&] { return Status(gid) == "active"; }));
  EXPECT_EQ(Result("aria2.changeOption", {gid, {{"max-download-limit", "64K"}, {"split", "2"}}}), "OK");
  auto job = mgr->Get(gid);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->SpeedLimit, 64 * 1024);
  EXPECT_EQ(job->Connections, 2);
  // The limit and the connection count are checked in the job's record and again in its control,
  // since the record alone would not show that the running download was told.
  EXPECT_EQ(core::ControlOf(*job)->Rate.rate(), 64 * 1024);
  EXPECT_EQ(core::ControlOf(*job)->Connections.load(), 2);
  // The last change mixes a referer, refused while running, with a limit that would be allowed
  // alone. The whole request must be refused, so the limit stays at 65,536 and does not drop to
  // 1,024.
  for (const Json& change : {Json{{"user-agent", "UA/2"}}, Json{{"header", "X-A: 1"}},
                             Json{{"referer", "http://r/"}, {"max-download-limit", "1K"}}}) {
    Json a = Ask("aria2.changeOption", {gid, change});
    EXPECT_EQ(a["error"]["message"], "Cannot change option for GID#" + gid +
                                         ": header, user-agent and referer change only while the download is "
                                         "paused; pause it, change them, then unpause it")
        << change.dump();
  }
  job = mgr->Get(gid);
  EXPECT_EQ(job->Headers, (core::Header{{"User-Agent", {"UA/1"}}}));
  EXPECT_EQ(job->SpeedLimit, 64 * 1024);  // nothing of a refused change is applied
  EXPECT_EQ(Result("aria2.getOption", {gid})["max-download-limit"], "65536");
}

// At 10,000 jobs a status read looks up its one job: it takes a small part of the time of one
// copy of the whole queue (a relative bound, so that slow sanitizer builds keep it).
TEST_F(Rpc, TellStatusOfOneJobAmongTenThousandDoesNotCopyTheQueue) {
  std::vector<core::Job> jobs;
  for (int i = 0; i < 10'000; i++) {
    char id[17];
    // Padding to 16 hex digits makes every id usable as its own gid. The buffer has a 17th place
    // for the terminating zero.
    std::snprintf(id, sizeof id, "%016x", i + 1);
    // Odd and even numbers alternate between paused and done, so the waiting and the stopped list
    // hold 5,000 jobs each.
    auto j = MakeJob(id, "http://127.0.0.1:1/f" + std::to_string(i) + ".bin", i % 2 ? "paused" : "done",
                     downloads.path(), "f" + std::to_string(i) + ".bin");
    // The long cookie gives every job text to copy, which makes copying the whole queue clearly
    // dearer than finding one job.
    j.Headers = {{"Cookie", {std::string(200, 'c')}}, {"User-Agent", {"agent/1"}}};
    j.Size = j.Done = 3 << 20;
    jobs.push_back(std::move(j));
  }
  Open(std::move(jobs));
  using Clock = std::chrono::steady_clock;
  // Takes the median of 41 runs, so a few slow ones do not decide the result. The middle one of 41
  // is index 20, and nth_element puts it there without sorting the rest.
  auto p50 = [](auto&& fn) {
    std::vector<Clock::duration> t;
    for (int i = 0; i < 41; i++) {
      const auto start = Clock::now();
      fn(i);
      t.push_back(Clock::now() - start);
    }
    std::nth_element(t.begin(), t.begin() + 20, t.end());
    return t[20];
  };
  const auto copy = p50([&](int) { EXPECT_EQ(mgr->List().size(), 10'000u); });
  const auto status = p50([&](int i) {
    char gid[17];
    // Steps of 241 spread the lookups over the queue: run 0 asks for number 1 and run 40 for
    // number 9,641. A lookup that is quick only near the front would therefore show.
    std::snprintf(gid, sizeof gid, "%016x", 1 + (i * 241) % 10'000);
    EXPECT_EQ(Result("aria2.tellStatus", {gid, {"gid", "status"}})["gid"], gid);
  });
  const auto waiting = p50([&](int) { EXPECT_EQ(Result("aria2.tellWaiting", {0, 10, {"gid"}}).size(), 10u); });
  const auto stoppedList = p50([&](int) { EXPECT_EQ(Result("aria2.tellStopped", {0, 10, {"gid"}}).size(), 10u); });
  const auto us = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
  // The figures are printed for the reader only; the test is decided by the two comparisons below.
  std::printf("at 10,000 jobs, p50: tellStatus %lld us, tellWaiting 0 10 %lld us, tellStopped 0 10 %lld us, one "
              "copy of the queue %lld us\n",
              static_cast<long long>(us(status)), static_cast<long long>(us(waiting)),
              static_cast<long long>(us(stoppedList)), static_cast<long long>(us(copy)));
  EXPECT_LT(status * 4, copy);
  // A page of the waiting list costs a walk over the statuses, not a copy of every job.
  EXPECT_LT(waiting * 3, copy);
}

TEST_F(Rpc, WithoutASecretDownloadsStayInTheDownloadFolder) {
  Open({}, false);
  const std::string refused =
      "without a remote-control secret, downloads go only into the download folder " + downloads.path() +
      " or a folder inside it: set a secret in Corvel's settings to choose other folders";
  // The folders are one elsewhere, one that climbs out with "..", one whose name merely begins
  // with the same text, and one in a home folder. The third shows that comparing the beginning of
  // the path as text is not enough.
  for (const Json& options : {Json{{"dir", "/tmp"}}, Json{{"dir", downloads.path() + "/../elsewhere"}},
                              Json{{"dir", downloads.path() + "x"}}, Json{{"dir", "/home/u/.config/autostart"}}}) {
    EXPECT_EQ(Ask("aria2.addUri", {{"http://127.0.0.1:1/x.desktop"}, options}, nullptr)["error"]["message"], refused)
        << options.dump();
  }
  EXPECT_TRUE(mgr->List().empty());
  // Allowed are the folder itself, a folder inside it with a trailing slash, a relative name,
  // which is taken inside it, and no "dir" at all.
  for (const Json& options : {Json{{"dir", downloads.path()}}, Json{{"dir", downloads.path() + "/sub/"}},
                              Json{{"dir", "sub"}}, Json::object()}) {
    EXPECT_TRUE(Ask("aria2.addUri", {{"http://127.0.0.1:1/x.bin"}, options}, nullptr).contains("result"))
        << options.dump();
  }
  // With a secret the client names any folder.
  settings::Settings s = app->settings();
  s.RpcSecret = "s3cret";
  ASSERT_FALSE(app->SaveSettings(s).err);
  EXPECT_TRUE(Ask("aria2.addUri", {{"http://127.0.0.1:1/x.bin"}, {{"dir", "/tmp"}}}).contains("result"));
}

TEST_F(Rpc, ACallerThatMayNotChangeAnythingOnlyReads) {
  Open({MakeJob(kPaused, "http://127.0.0.1:1/p.bin", "paused", downloads.path())}, false);
  // The second value marks a caller that may not change anything. No secret is set here, so a
  // refusal can come only from this mark and not from a missing token.
  const Caller reader{"127.0.0.1", false};
  for (const char* method : {"aria2.tellStatus", "aria2.getGlobalStat", "aria2.getVersion", "system.listMethods"}) {
    Json params = std::string(method) == "aria2.tellStatus" ? Json{kPaused} : Json::array();
    EXPECT_TRUE(Ask(method, params, nullptr, reader).contains("result")) << method;
  }
  // The multicall row hides an unpause inside a method that changes nothing by itself. It must be
  // refused as a whole, with the error on the outer answer rather than among the inner results.
  for (const auto& [method, params] : std::vector<std::pair<const char*, Json>>{
           {"aria2.addUri", {{"http://127.0.0.1:1/x.bin"}}},
           {"aria2.unpause", {kPaused}},
           {"aria2.shutdown", {}},
           {"aria2.changeGlobalOption", {{{"max-concurrent-downloads", "5"}}}},
           {"system.multicall", {Json::array({Json{{"methodName", "aria2.unpause"}, {"params", {kPaused}}}})}}}) {
    Json a = Ask(method, params, nullptr, reader);
    ASSERT_TRUE(a.contains("error")) << method;
    EXPECT_NE(a["error"]["message"].get<std::string>().find("changes downloads: send it as a POST request"),
              std::string::npos)
        << a.dump();
  }
  EXPECT_EQ(mgr->List().size(), 1u);
  EXPECT_EQ(mgr->Get(kPaused)->Status, "paused");
  // The refusal has to come before the method runs: the callback that a shutdown would call was
  // not called.
  EXPECT_EQ(shutdowns, 0);
}

TEST_F(Rpc, TellStatusShapeAndKeySelection) {
  Open(fourJobs(downloads.path()));
  Json full = Result("aria2.tellStatus", {kDone});
  const std::set<std::string> keys = {"gid", "status", "totalLength", "completedLength", "uploadLength",
                                      "downloadSpeed", "uploadSpeed", "connections", "bitfield", "numPieces",
                                      "pieceLength", "dir", "errorCode", "errorMessage", "files"};
  // Collecting the keys and comparing the sets catches an unexpected key as well as a missing one.
  // Numbers must arrive as strings, as in "2000000"; of all the keys only "files" holds something
  // else.
  std::set<std::string> got;
  for (auto it = full.begin(); it != full.end(); ++it) {
    got.insert(it.key());
    if (it.key() != "files") EXPECT_TRUE(it->is_string()) << it.key() << " is " << it->dump();
  }
  EXPECT_EQ(got, keys);
  EXPECT_EQ(full["status"], "complete");
  EXPECT_EQ(full["totalLength"], "2000000");
  EXPECT_EQ(full["numPieces"], "2");
  EXPECT_EQ(full["files"][0]["path"], downloads.path() + "/done.bin");
  EXPECT_EQ(full["files"][0]["uris"][0], Json({{"status", "used"}, {"uri", "http://127.0.0.1:1/done.bin"}}));

  // A key that the download has no value for is left out rather than sent empty, and an unknown
  // key is no error: the paused job asked for four keys answers only "status".
  const struct {
    std::string gid;
    Json keys;
    Json want;
  } cases[] = {
      {kDone, {"gid", "status"}, {{"gid", kDone}, {"status", "complete"}}},
      {kFailed, {"status", "errorCode", "errorMessage"},
       {{"status", "error"}, {"errorCode", "1"}, {"errorMessage", "server answered 404"}}},
      {kPaused, {"status", "errorCode", "bittorrent", "nonsense"}, {{"status", "paused"}}},  // absent keys left out
      {kQueued, {"status", "connections"}, {{"status", "waiting"}, {"connections", "0"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Result("aria2.tellStatus", {c.gid, c.keys}), c.want) << c.keys.dump();
  // An empty key list gives every key.
  EXPECT_EQ(Result("aria2.tellStatus", {kDone, Json::array()}).size(), keys.size());
}

TEST_F(Rpc, ListsOffsetsAndGlobalStat) {
  auto jobs = fourJobs(downloads.path());
  // A third waiting job, paused and placed after the queued one, gives the offsets something to
  // page through. Paused and queued jobs share the one list, in queue order.
  jobs.push_back(MakeJob("00000000000000a2", "http://127.0.0.1:1/p2", "paused", downloads.path()));
  Open(jobs);
  auto gids = [](const Json& list) {
    std::vector<std::string> out;
    for (const Json& s : list) out.push_back(s["gid"]);
    return out;
  };
  const Json keys = {"gid"};
  using V = std::vector<std::string>;
  EXPECT_EQ(gids(Result("aria2.tellWaiting", {0, 10, keys})), (V{kPaused, kQueued, "00000000000000a2"}));
  EXPECT_EQ(gids(Result("aria2.tellWaiting", {1, 1, keys})), (V{kQueued}));
  // A negative offset counts from the end and answers backwards.
  EXPECT_EQ(gids(Result("aria2.tellWaiting", {-1, 2, keys})), (V{"00000000000000a2", kQueued}));
  // With three entries, -3 points at the first one, and going backwards from there finds nothing
  // more, so nine asked for give one.
  EXPECT_EQ(gids(Result("aria2.tellWaiting", {-3, 9, keys})), (V{kPaused}));
  // An offset before the start gives nothing; it is not moved to the first entry. The next line
  // shows the same for an offset past the end.
  EXPECT_EQ(gids(Result("aria2.tellWaiting", {-4, 9, keys})), V{});
  EXPECT_EQ(gids(Result("aria2.tellWaiting", {3, 9, keys})), V{});
  EXPECT_EQ(gids(Result("aria2.tellWaiting", {1, 0, keys})), V{});
  EXPECT_EQ(gids(Result("aria2.tellStopped", {0, 10, keys})), (V{kDone, kFailed}));
  EXPECT_EQ(Result("aria2.tellActive", {keys}), Json::array());
  // The counts are strings. Paused jobs are part of "numWaiting", so the two paused and the one
  // queued make 3.
  EXPECT_EQ(Result("aria2.getGlobalStat"), Json({{"downloadSpeed", "0"}, {"numActive", "0"}, {"numStopped", "2"},
                                                 {"numStoppedTotal", "2"}, {"numWaiting", "3"}, {"uploadSpeed", "0"}}));
}

TEST_F(Rpc, ChangePositionMovesWithinTheWaitingList) {
  auto jobs = fourJobs(downloads.path());
  const std::string w2 = "00000000000000a2", w3 = "00000000000000a3";
  jobs.push_back(MakeJob(w2, "http://127.0.0.1:1/2", "paused", downloads.path()));
  jobs.push_back(MakeJob(w3, "http://127.0.0.1:1/3", "queued", downloads.path()));
  // Queue order: done, failed, a1, b1, a2, a3; waiting list: a1, b1, a2, a3.
  const struct {
    std::string gid;
    int64_t pos;
    const char* how;
    int answer;
    std::vector<std::string> waiting;
  } cases[] = {
      {w3, 0, "POS_SET", 0, {w3, kPaused, kQueued, w2}},
      {kPaused, 1, "POS_CUR", 1, {kQueued, kPaused, w2, w3}},
      {kPaused, -5, "POS_CUR", 0, {kPaused, kQueued, w2, w3}},
      {kQueued, 0, "POS_END", 3, {kPaused, w2, w3, kQueued}},
      {kPaused, -1, "POS_END", 2, {kQueued, w2, kPaused, w3}},
      {w2, 99, "POS_SET", 3, {kPaused, kQueued, w3, w2}},
      {kQueued, INT64_MAX, "POS_CUR", 3, {kPaused, w2, w3, kQueued}},
      {kQueued, INT64_MIN, "POS_END", 0, {kQueued, kPaused, w2, w3}},
  };
  Open(jobs);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gid + " " + std::to_string(c.pos) + " " + c.how);
    // Back to the loaded order first.
    for (const auto& id : {kDone, kFailed, kPaused, kQueued, w2, w3}) ASSERT_FALSE(mgr->Move(id, "bottom"));
    // The answer is the new place within the waiting list, as a number and not as a string.
    EXPECT_EQ(Result("aria2.changePosition", {c.gid, c.pos, c.how}), c.answer);
    std::vector<std::string> waiting, all;
    for (const auto& j : mgr->List()) {
      all.push_back(j.ID);
      // The waiting list is worked out from the queue itself, so the move is checked apart from
      // the dispatcher's own listing.
      if (j.Status == "queued" || j.Status == "paused") waiting.push_back(j.ID);
    }
    EXPECT_EQ(waiting, c.waiting);
    // Finished jobs keep their places.
    EXPECT_EQ(all[0], kDone);
    EXPECT_EQ(all[1], kFailed);
  }
}

TEST_F(Rpc, LifecycleAndNotifications) {
  // Despite the constant's name this job is paused, so the scheduler leaves it alone and it stays
  // as the other entry of the waiting list.
  Open({MakeJob(kQueued, "http://127.0.0.1:1/q.bin", "paused", downloads.path())});
  RunScheduler();
  std::string gid = Result("aria2.addUri", {{"http://127.0.0.1:1/big.bin"}});
  ASSERT_TRUE(Noted("aria2.onDownloadStart " + gid));
  EXPECT_TRUE(Eventually([&] { return Status(gid) == "active"; }));
  EXPECT_EQ(Result("aria2.tellActive", {{"gid"}}), Json::array({Json{{"gid", gid}}}));

  EXPECT_EQ(Result("aria2.pause", {gid}), gid);
  // The status is read only after the pause note has arrived, so the answer to the pause call
  // alone need not mean that the download has stopped.
  ASSERT_TRUE(Noted("aria2.onDownloadPause " + gid));
  EXPECT_EQ(Status(gid), "paused");
  // Paused while running, it goes to the front of the waiting list, as in aria2.
  EXPECT_EQ(Result("aria2.tellWaiting", {0, 10, {"gid"}}), Json::array({Json{{"gid", gid}}, Json{{"gid", kQueued}}}));
  EXPECT_EQ(Result("aria2.unpause", {gid}), gid);
  EXPECT_TRUE(Eventually([&] { return Status(gid) == "active"; }));

  EXPECT_EQ(Result("aria2.remove", {gid}), gid);
  ASSERT_TRUE(Noted("aria2.onDownloadStop " + gid));
  // The job is gone from the queue, yet tellStopped still lists it as "removed" with code 31. So
  // the dispatcher answers for removed downloads from a record of its own.
  EXPECT_FALSE(mgr->Get(gid));
  EXPECT_EQ(Result("aria2.tellStopped", {0, 10, {"gid", "status", "errorCode"}}),
            Json::array({Json{{"gid", gid}, {"status", "removed"}, {"errorCode", "31"}}}));
  EXPECT_EQ(Result("aria2.remove", {kQueued}), kQueued);
  // This drops that remaining record, after which the gid is unknown.
  EXPECT_EQ(Result("aria2.removeDownloadResult", {gid}), "OK");
  EXPECT_EQ(Ask("aria2.tellStatus", {gid})["error"]["message"], "GID " + gid + " is not found");
}

TEST_F(Rpc, StoppedDownloadsAreListedInTheOrderTheyStopped) {
  auto jobs = fourJobs(downloads.path());
  // The finished job stands first in the queue but stopped a second after the failed one, so queue
  // order and stopping order differ and the list must follow the times.
  jobs[0].FinishedAt = 1'700'000'002'000;  // done, second
  jobs[1].FinishedAt = 1'700'000'001'000;  // failed, first
  Open(jobs);
  EXPECT_EQ(Result("aria2.remove", {kQueued}), kQueued);  // removed now, last
  Json list = Result("aria2.tellStopped", {0, 10, {"gid"}});
  EXPECT_EQ(list, Json::array({Json{{"gid", kFailed}}, Json{{"gid", kDone}}, Json{{"gid", kQueued}}}));
  // Pages of it, as of the waiting list: the removed result is one of the stopped ones.
  const struct {
    int64_t offset, num;
    std::vector<std::string> want;
  } pages[] = {
      {1, 1, {kDone}},           {2, 5, {kQueued}},        {3, 5, {}},      {0, 0, {}},
      {-1, 2, {kQueued, kDone}}, {-3, 5, {kFailed}},        {-4, 5, {}},     {-1, -1, {}},
  };
  for (const auto& p : pages) {
    std::vector<std::string> got;
    for (const Json& s : Result("aria2.tellStopped", {p.offset, p.num, {"gid"}})) got.push_back(s["gid"]);
    EXPECT_EQ(got, p.want) << p.offset << " " << p.num;
  }
}

TEST_F(Rpc, ErrorCodesAreAria2sExitCodes) {
  // The kind picks the code, but "unreachable" is divided further by the message: a timeout gives
  // 2, a name that cannot be resolved 19, a refused connection 6. Without a kind, a failed
  // verification still gives 32, and what fits nothing gives 1.
  const struct {
    const char* kind;
    const char* error;
    const char* verified;
    const char* code;
  } cases[] = {
      {"not-found", "server answered 404 Not Found", "", "3"},
      {"forbidden", "server answered 403 Forbidden", "", "24"},
      {"unreachable", "couldn't connect: Connection timed out", "", "2"},
      {"unreachable", "couldn't resolve host name", "", "19"},
      {"unreachable", "connection refused", "", "6"},
      {"disk-full", "no space left on device", "", "9"},
      {"checksum", "checksum mismatch", "", "32"},
      {"", "checksum mismatch", "mismatch", "32"},
      {"server", "server answered 503", "", "29"},
      {"changed", "the file changed on the server", "", "1"},
      {"", "something else", "", "1"},
  };
  std::vector<core::Job> jobs;
  for (size_t i = 0; i < std::size(cases); i++) {
    // Counting from 10 keeps the ending at two digits (10 to 20 for the eleven rows), so every id
    // has 16 characters and is its own gid.
    const std::string n = std::to_string(10 + i);
    auto j = MakeJob("00000000000000" + n, "http://127.0.0.1:1/f", "error", downloads.path());
    j.ErrorKind = cases[i].kind;
    j.Error = cases[i].error;
    j.Verified = cases[i].verified;
    jobs.push_back(j);
  }
  Open(jobs);
  for (size_t i = 0; i < std::size(cases); i++) {
    Json s = Result("aria2.tellStatus", {jobs[i].ID, {"errorCode", "errorMessage"}});
    EXPECT_EQ(s["errorCode"], cases[i].code) << cases[i].error;
    EXPECT_EQ(s["errorMessage"], cases[i].error);
  }
}

TEST_F(Rpc, BitfieldShowsTheCompletePieces) {
  const int64_t mib = 1 << 20;
  auto half = MakeJob("00000000000000c1", "http://127.0.0.1:1/h", "paused", downloads.path());
  half.Size = 10 * mib;  // ten pieces; pieces 2-3 and 7 still to fetch
  // The segments are the ranges still missing, with both ends included. The first begins five
  // bytes into piece 2, and that piece still counts as missing because it is not whole. Pieces 0,
  // 1, 4, 5, 6, 8 and 9 are left, the bits 1100 1110 11.
  half.Segs = {{2 * mib + 5, 4 * mib - 1}, {7 * mib, 8 * mib - 1}};
  auto sequential = MakeJob("00000000000000c2", "http://127.0.0.1:1/s", "paused", downloads.path());
  // The extra byte makes a fourth piece. Without segments the file is complete up to Done, and the
  // 100 bytes beyond 2 MiB do not complete the third piece, so the bits are 1100 and the byte is
  // c0.
  sequential.Size = 3 * mib + 1;  // four pieces, the first two done
  sequential.Done = 2 * mib + 100;
  auto done = MakeJob("00000000000000c3", "http://127.0.0.1:1/d", "done", downloads.path());
  // Nine whole pieces fill one byte and the top bit of the next, ff80; the unused bits are zero.
  done.Size = done.Done = 9 * mib;
  auto unknown = MakeJob("00000000000000c4", "http://127.0.0.1:1/u", "queued", downloads.path());
  unknown.Size = -1;
  Open({half, sequential, done, unknown});
  EXPECT_EQ(Result("aria2.tellStatus", {half.ID, {"bitfield"}})["bitfield"], "cec0");  // 1100 1110 11..
  EXPECT_EQ(Result("aria2.tellStatus", {sequential.ID, {"bitfield"}})["bitfield"], "c0");
  EXPECT_EQ(Result("aria2.tellStatus", {done.ID, {"bitfield"}})["bitfield"], "ff80");
  EXPECT_FALSE(Result("aria2.tellStatus", {unknown.ID}).contains("bitfield"));  // no length, no pieces
}

TEST_F(Rpc, OptionsAnswerEveryKeyThatMeansSomethingHere) {
  auto j = MakeJob(kPaused, "http://127.0.0.1:1/p.bin", "paused", downloads.path(), "p.bin");
  // One header with two values must come out as two lines of the same name.
  j.Headers = {{"Cookie", {"a=b"}}, {"X-Token", {"1", "2"}}};
  Open({j});
  Json global = Result("aria2.getGlobalOption");
  for (const char* key : {"allow-overwrite", "auto-file-renaming", "continue", "dir", "enable-rpc",
                          "max-concurrent-downloads", "max-connection-per-server", "max-download-limit",
                          "max-download-result", "max-overall-download-limit", "rpc-listen-port", "split"}) {
    ASSERT_TRUE(global.contains(key)) << key;
    EXPECT_TRUE(global[key].is_string()) << key;
  }
  EXPECT_EQ(global["dir"], downloads.path());
  EXPECT_EQ(global["split"], "8");
  Json one = Result("aria2.getOption", {kPaused});
  for (auto it = one.begin(); it != one.end(); ++it) EXPECT_TRUE(it->is_string()) << it.key();
  EXPECT_EQ(one["header"], "Cookie: a=b\nX-Token: 1\nX-Token: 2\n");
  EXPECT_EQ(one["out"], "p.bin");
  EXPECT_EQ(one["dir"], downloads.path());
  EXPECT_EQ(one["max-connection-per-server"], "8");
  // A manual proxy shows without its password.
  settings::Settings s = app->settings();
  s.ProxyMode = "manual";
  s.ProxyURL = "http://user:pw@127.0.0.1:3128";
  ASSERT_FALSE(app->SaveSettings(s).err);
  EXPECT_EQ(Result("aria2.getGlobalOption")["all-proxy"], "http://127.0.0.1:3128");
}

// As in aria2: paused downloads wait again, failed and finished ones stay as they are.
TEST_F(Rpc, UnpauseAllQueuesOnlyPausedDownloads) {
  Open(fourJobs(downloads.path()));
  // The call answers "OK" although only one of the four jobs is paused; the others do not make it
  // fail.
  EXPECT_EQ(Result("aria2.unpauseAll"), "OK");
  EXPECT_EQ(Status(kPaused), "waiting");
  EXPECT_EQ(Status(kFailed), "error");
  EXPECT_EQ(Status(kDone), "complete");
  EXPECT_EQ(Status(kQueued), "waiting");
}

TEST_F(Rpc, PurgeKeepsWhatIsNotFinished) {
  Open(fourJobs(downloads.path()));
  // Removing one job first leaves a removed result beside the done and the failed job, so the
  // purge has all three sorts to clear.
  EXPECT_EQ(Result("aria2.remove", {kQueued}), kQueued);
  EXPECT_EQ(Result("aria2.purgeDownloadResult"), "OK");
  std::vector<std::string> left;
  for (const auto& j : mgr->List()) left.push_back(j.ID);
  // The done and failed jobs leave the queue itself. The check after it shows that the record of
  // the removed one is gone too.
  EXPECT_EQ(left, std::vector<std::string>{kPaused});
  EXPECT_EQ(Result("aria2.tellStopped", {0, 10}), Json::array());
  // The finished file stays on disk; only the result went.
}

TEST_F(Rpc, GlobalOptionsAreSavedSettings) {
  Open();
  EXPECT_EQ(Result("aria2.changeGlobalOption", {{{"max-overall-download-limit", "100K"},
                                                 {"max-concurrent-downloads", "5"},
                                                 {"split", "4"},
                                                 {"rpc-listen-port", "7000"}}}),
            "OK");
  // Loaded afresh from the state folder rather than asked of app, which proves that the change was
  // written to disk.
  settings::Settings s = settings::Load(state.path(), downloads.path());
  EXPECT_EQ(s.SpeedLimitKB, 100);
  EXPECT_EQ(s.LastLimitKB, 100);
  EXPECT_EQ(s.MaxConcurrent, 5);
  EXPECT_EQ(s.Segments, 4);
  // The port option was part of the call, and the call answered "OK", but the port does not change
  // this way.
  EXPECT_EQ(s.RpcPort, 6800);
  Json g = Result("aria2.getGlobalOption");
  EXPECT_EQ(g["max-overall-download-limit"], "102400");
  EXPECT_EQ(g["max-concurrent-downloads"], "5");
  EXPECT_EQ(g["split"], "4");
  // Below one KiB/s is rounded up, never to "no limit"; 0 switches the limit off.
  Result("aria2.changeGlobalOption", {{{"max-overall-download-limit", "1"}}});
  EXPECT_EQ(app->settings().SpeedLimitKB, 1);
  Result("aria2.changeGlobalOption", {{{"max-overall-download-limit", "0"}}});
  EXPECT_EQ(app->settings().SpeedLimitKB, 0);
  // Switching the limit off leaves the last limit in use at 1, so it is remembered apart from the
  // limit in force.
  EXPECT_EQ(app->settings().LastLimitKB, 1);
}

TEST_F(Rpc, ChangeUriReplacesTheAddress) {
  Open(fourJobs(downloads.path()));
  // The file index counts from 1. The two lists are the addresses to take away and to add, and the
  // answer gives how many of each were done.
  EXPECT_EQ(Result("aria2.changeUri", {kPaused, 1, {"http://127.0.0.1:1/p.bin"}, {"http://127.0.0.1:2/p.bin"}}),
            Json::array({1, 1}));
  EXPECT_EQ(mgr->Get(kPaused)->URL, "http://127.0.0.1:2/p.bin");
  EXPECT_EQ(Result("aria2.getUris", {kPaused}), Json::array({Json{{"status", "used"}, {"uri", "http://127.0.0.1:2/p.bin"}}}));
}

TEST_F(Rpc, GidsOfOtherIdsAreStableHashes) {
  Open({MakeJob("legacy-job-1", "http://127.0.0.1:1/l", "paused", downloads.path())});
  // An id that is not in gid form gets a 16-character gid worked out from it. Calling twice with
  // the same id must give the same text, as clients hold on to gids.
  const std::string gid = GidOf("legacy-job-1");
  EXPECT_EQ(gid.size(), 16u);
  EXPECT_EQ(gid, GidOf("legacy-job-1"));
  EXPECT_EQ(Status(gid), "paused");
  EXPECT_EQ(Result("aria2.tellStatus", {gid.substr(0, 6), {"gid"}})["gid"], gid);  // a unique prefix will do
  EXPECT_EQ(Result("aria2.unpause", {gid}), gid);
  // The queue still knows the job by its own id; only the RPC side uses the hash.
  EXPECT_EQ(mgr->Get("legacy-job-1")->Status, "queued");
}

TEST_F(Rpc, ShutdownAndSessionMethods) {
  Open();
  EXPECT_EQ(Result("aria2.saveSession"), "OK");
  EXPECT_EQ(Result("aria2.getSessionInfo")["sessionId"].get<std::string>().size(), 40u);
  // Compared exactly, so a change of the version answered has to be made here as well.
  EXPECT_EQ(Result("aria2.getVersion")["version"], "1.1.2");
  EXPECT_EQ(Result("aria2.forceShutdown"), "OK");
  // Exactly one call, and already made by the time the answer is back. Saving the session did not
  // trigger it.
  EXPECT_EQ(shutdowns, 1);
}

// The secret never reaches the page, is stored hashed, and survives a save of the page's record.
TEST_F(Rpc, SettingsKeepTheSecretHashed) {
  Open();
  const std::string stored = app->settings().RpcSecret;
  EXPECT_TRUE(settings::IsSecretHash(stored));
  EXPECT_TRUE(settings::VerifySecret(stored, "s3cret"));
  // One character short must fail, so a matching beginning is not enough.
  EXPECT_FALSE(settings::VerifySecret(stored, "s3cre"));
  auto file = ReadFile(state.path() + "/settings.json");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->find("s3cret"), std::string::npos);

  // The page gets a blank secret and a flag saying that one is set, so it can show the state
  // without ever holding the hash.
  Json page = *Call("GetSettings");
  EXPECT_EQ(page["rpcSecret"], "");
  EXPECT_EQ(page["rpcSecretSet"], true);
  // The page's record sent back unchanged keeps the secret.
  page["theme"] = "light";
  // A blank secret together with "rpcSecretSet": true means "keep what is there". Without the
  // flag, saving an unrelated change such as the theme could not be told from removing the secret.
  Json saved = *Call("SaveSettings", {page});
  EXPECT_EQ(saved["rpcSecret"], "");
  EXPECT_EQ(app->settings().RpcSecret, stored);
  // A new one replaces it; a blank one with "rpcSecretSet": false removes it.
  page["rpcSecret"] = "fresh";
  Call("SaveSettings", {page});
  EXPECT_TRUE(settings::VerifySecret(app->settings().RpcSecret, "fresh"));
  page["rpcSecret"] = "";
  page["rpcSecretSet"] = false;
  EXPECT_EQ((*Call("SaveSettings", {page}))["rpcSecretSet"], false);
  EXPECT_EQ(app->settings().RpcSecret, "");
  // A port out of range is refused with the reason, and nothing changes.
  page["rpcPort"] = 80;
  auto refused = Call("SaveSettings", {page});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "the remote-control port must be a number from 1024 to 65535, not 80");
  EXPECT_EQ(app->settings().RpcPort, 6800);
}

}  // namespace
}  // namespace corvel::rpc

namespace corvel::rpc {
namespace {

// Torrents that are not running: what the .torrent or the magnet link holds, in aria2's shape.
TEST_F(Rpc, AddTorrentKeepsTheTorrentAndAnswersAria2sShape) {
  Open();
  TempDir made;
  const std::string tracker = "http://127.0.0.1:9/announce";
  const std::string t = packTorrent(made.path(), tracker);
  const std::string hash = testsupport::hexHashOf(t);
  // "out" is given on purpose, to see it ignored for a torrent, and "dir" is relative, to see it
  // placed inside the download folder.
  const Json options = {{"pause", "true"}, {"select-file", "1,3"}, {"out", "renamed"}, {"dir", "sub"}};
  const std::string gid = Result("aria2.addTorrent", {base64(t), Json::array(), options});
  auto job = mgr->Get(gid);
  ASSERT_TRUE(job.has_value());
  // Kept in the state folder, for the engine to read as any .torrent file.
  const std::string kept = JoinPath(state.path(), "torrents/" + hash + ".torrent");
  EXPECT_EQ(job->URL, kept);
  EXPECT_EQ(ReadFile(kept).value_or(""), t);
  // The mode must be exactly read and write for the owner. Masking with perms::all compares all
  // permission bits, so any right for the group or others fails the test.
  EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The option counts files from 1 and lists those wanted, while TorrentSkip counts from 0 and
  // lists those left out: "1,3" of three files leaves out file 2, index 1.
  EXPECT_EQ(job->TorrentSkip, std::vector<int>{1});  // libtorrent orders the files: sub/b.bin, a.txt, c.dat
  EXPECT_EQ(job->Status, "paused");
  EXPECT_EQ(job->Dir, downloads.path() + "/sub");
  EXPECT_EQ(job->Filename, "");  // "out" names no file of a torrent

  Json s = Result("aria2.tellStatus", {gid});
  EXPECT_EQ(s["bittorrent"], Json({{"announceList", {{tracker}}},
                                   {"comment", "made here"},
                                   {"creationDate", 1'700'000'000},
                                   {"info", {{"name", "pack"}}},
                                   {"mode", "multi"}}));
  EXPECT_EQ(s["infoHash"], hash);
  EXPECT_EQ(s["seeder"], "false");
  EXPECT_EQ(s["numSeeders"], "0");
  EXPECT_EQ(s["uploadLength"], "0");
  EXPECT_EQ(s["numPieces"], "2");
  EXPECT_EQ(s["pieceLength"], "16384");
  EXPECT_FALSE(s.contains("bitfield")) << "no pieces are known of a torrent that has not run";
  const std::string dir = downloads.path() + "/sub/pack/";
  EXPECT_EQ(s["files"], Json::parse(R"([
    {"completedLength":"0","index":"1","length":"5000","path":")" + dir + R"(sub/b.bin","selected":"true","uris":[]},
    {"completedLength":"0","index":"2","length":"20000","path":")" + dir + R"(a.txt","selected":"false","uris":[]},
    {"completedLength":"0","index":"3","length":"100","path":")" + dir + R"(c.dat","selected":"true","uris":[]}
  ])")) << s["files"].dump();
  EXPECT_EQ(Result("aria2.getPeers", {gid}), Json::array());
  // A paused torrent's choice is kept for its next run, as its files show at once.
  EXPECT_EQ(Result("aria2.changeOption", {gid, {{"select-file", "2-3"}}}), "OK");
  // "2-3" leaves out only the first file. The new choice replaces the old one; index 1, skipped
  // before, is wanted again.
  EXPECT_EQ(mgr->Get(gid)->TorrentSkip, std::vector<int>{0});
  Json selected = Json::array();
  for (const Json& f : Result("aria2.getFiles", {gid})) selected.push_back(f["selected"]);
  EXPECT_EQ(selected, Json({"false", "true", "true"}));
  Json a = Ask("aria2.changeOption", {gid, {{"select-file", "4"}}});
  EXPECT_EQ(a["error"]["message"], "We encountered a problem while processing the option '--select-file'.");
  EXPECT_EQ(mgr->Get(gid)->TorrentSkip, std::vector<int>{0}) << "a refused choice changes nothing";

  // Choices the torrent cannot meet, and torrents that cannot be downloaded, add nothing.
  const size_t jobs = mgr->List().size();
  // The choices are a number below the first file, one past the last, a range that runs backwards,
  // an empty part, a word, and a range without an end. Each must be refused rather than read in
  // part.
  for (const char* pick : {"0", "4", "2-1", "1,,2", "one", "1-"}) {
    Json e = Ask("aria2.addTorrent", {base64(t), Json::array(), {{"select-file", pick}}});
    EXPECT_EQ(e["error"]["message"], "We encountered a problem while processing the option '--select-file'.") << pick;
  }
  lt::file_storage many;
  // The loop runs one past the limit, giving 10,001 files of one byte each, the smallest torrent
  // that is too large.
  for (int i = 0; i <= torrent::maxFiles; i++) many.add_file("many/f" + std::to_string(i), 1);
  lt::create_torrent ct(many, 16 << 10, lt::create_torrent::v1_only);
  // The torrent cannot be built without a hash for every piece. Any 20 bytes will do, as the files
  // do not exist and their content is not what is being tested.
  for (lt::piece_index_t p(0); p < ct.end_piece(); ++p) ct.set_hash(p, lt::sha1_hash("01234567890123456789"));
  Json e = Ask("aria2.addTorrent", {base64(testsupport::bencoded(ct.generate()))});
  EXPECT_EQ(e["error"]["message"], "the torrent holds 10001 files, more than the 10000 a download may create");
  EXPECT_EQ(mgr->List().size(), jobs);
  // Only the first torrent's file is in the folder, so refused torrents leave no copy behind on
  // disk.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(JoinPath(state.path(), "torrents")), {}), 1);

  // A magnet link before its metadata: aria2's metadata download.
  const std::string magnet = "magnet:?xt=urn:btih:" + hash + "&dn=mag&tr=http%3A%2F%2F127.0.0.1%3A9%2Fannounce";
  const std::string m = Result("aria2.addUri", {{magnet}, {{"pause", "true"}, {"out", "renamed"}}});
  EXPECT_EQ(mgr->Get(m)->Filename, "");
  s = Result("aria2.tellStatus", {m});
  // Before the metadata has come, only the trackers are known, so name, mode, comment and date are
  // absent rather than blank.
  EXPECT_EQ(s["bittorrent"], Json({{"announceList", {{tracker}}}}));
  EXPECT_EQ(s["infoHash"], hash);
  EXPECT_EQ(s["numPieces"], "0");
  // The one entry stands for the metadata itself: its path is "[METADATA]" and the link's dn name,
  // with no folder in front and a length of zero.
  EXPECT_EQ(s["files"], Json::parse(R"([{"completedLength":"0","index":"1","length":"0","path":"[METADATA]mag",)"
                                    R"("selected":"true","uris":[]}])"));
  EXPECT_EQ(Result("aria2.getVersion")["enabledFeatures"][0], "BitTorrent");
}

}  // namespace
}  // namespace corvel::rpc
