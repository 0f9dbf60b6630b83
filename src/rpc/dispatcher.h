// Remote control in aria2's JSON-RPC dialect, with no transport: takes a request (or a batch) as
// JSON and answers it as aria2 would, over the application object and its queue. Downloads are
// named by gids (16 hex digits): a job id of that form is its own gid, any other id maps to a
// fixed hash of it, so gids survive restarts. Numbers travel as decimal strings.
//
// Authorisation is aria2's: when a secret is set, every aria2.* call carries "token:SECRET" as its
// first parameter (each inner call of system.multicall carries its own); the system.* methods
// need none. Tokens are checked against the keyed hash in the settings; a token that passed is
// remembered (as its SHA-256) so clients that poll do not pay an older, slow hash on every call.
// A wrong token ends the checks of its request (the rest of a batch is refused unchecked), and
// from the second on, an address's wrong tokens are answered late, later after each one (the
// transport holds the answer back for the delay Handle gives it); a right token is answered at
// once, so that a client with the right secret is never locked out by another's guesses.
//
// Without a secret, every program on this machine may call: then downloads go only into the
// download folder or folders below it, and a request that may not change anything (the
// transport says when) is refused every method that would.
//
// Notifications (aria2.onDownloadStart, …Pause, …Stop, …Complete, …Error, and
// aria2.onBtDownloadComplete before …Complete of a torrent) are made from the queue's job reports
// and handed to every subscriber.
//
// Torrents: aria2.addTorrent keeps the uploaded .torrent in the state folder's "torrents" folder
// and adds it as a download of its own; aria2.addUri takes magnet links. A magnet link is one
// download from its metadata to its files (aria2 shows a metadata download followed by another).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/json.h"
#include "core/job.h"
#include "queue/manager.h"

namespace corvel::rpc {

// aria2's status words: "active", "waiting", "paused", "complete", "error", "removed".
std::string StatusWord(const core::Status& status);
// The job's gid: the id itself when it is 16 lower-case hex digits, else 16 hex digits of its SHA-256.
std::string GidOf(const std::string& jobID);

// A download's own options, as aria2's names give them.
struct JobOptions {
  std::optional<int64_t> split, perServer;    // "split", "max-connection-per-server": 1 to 32
  std::optional<int64_t> limit;               // "max-download-limit": bytes per second, 0 = none
  std::optional<queue::HeaderValues> header;  // "header": every request header but the two below
  std::optional<std::string> userAgent, referer;  // "user-agent", "referer"
  bool headers() const { return header || userAgent || referer; }
};
// The download's own options of an aria2 option object (other names are skipped); a value out of
// range, or of a form aria2 does not take, is aria2's option error.
Result<JobOptions> ReadJobOptions(const Json& options);
// aria2's "select-file" of a torrent of `files` files: file numbers from 1 and ranges of them
// ("1-3,7"). Answers the files not chosen, as the torrent's indexes (from 0), in order; a number
// the torrent does not have, or text of another form, is aria2's option error.
Result<std::vector<int>> SkippedFiles(const Json& selectFile, int files);
// The connections aria2 would open for them, min(split, max-connection-per-server × servers), at
// most 32; none when neither is given.
std::optional<int> ConnectionsOf(const JobOptions& options, int64_t servers);

struct DispatcherOptions {
  // aria2.shutdown / aria2.forceShutdown: quit the program (after the answer is sent).
  std::function<void()> shutdown;
  // Removed downloads kept for tellStopped until their result is removed (aria2's
  // --max-download-result); the oldest go first.
  size_t keptResults = 1000;
  // The state folder, whose "torrents" folder keeps the torrents that aria2.addTorrent uploads;
  // empty = queue::StateDir().
  std::string stateDir;
};

// Who sent a request, as the transport knows it.
struct Caller {
  std::string address;    // failed tokens are counted per address
  bool mayChange = true;  // false: only methods that change nothing are answered
};

// Text of one request, or a batch, parsed within the limits for outside input.
Result<Json> ParseRequest(std::string_view text);
// The request of a GET /jsonrpc?method=M&id=I&params=P (P: base64 of the JSON parameter list);
// each part may be null (absent).
Json RequestFromQuery(const char* method, const char* id, const char* params);
// One request's parts: the id to echo, the method and its parameter list (absent or null: empty).
struct Envelope {
  Json id;
  std::string method;
  Json params;
};
// The parts of one request object; "Invalid Request." when it has no method or its parameters
// are not a list.
Result<Envelope> ReadEnvelope(const Json& request);
// Whether method changes nothing: it only reads downloads, options or facts.
bool ReadOnlyMethod(const std::string& method);

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  using Subscriber = std::function<void(const Json& notification)>;

  static std::shared_ptr<Dispatcher> New(std::shared_ptr<app::App> app, std::shared_ptr<queue::Manager> manager,
                                         DispatcherOptions options = {});
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // One request object or a batch (array); the answer, or null when nothing is to be sent back
  // (an empty batch answers an empty array, as aria2 does).
  // delay, when given, receives how long the answer is to be held back (zero: none).
  Json Handle(const Json& request, const Caller& caller = {}, std::chrono::milliseconds* delay = nullptr);
  // The same for request text: text that is not JSON answers aria2's parse error.
  Json Answer(std::string_view text, const Caller& caller = {}, std::chrono::milliseconds* delay = nullptr);
  // Answer as compact text, "" for nothing.
  std::string HandleText(std::string_view text, const Caller& caller = {}, std::chrono::milliseconds* delay = nullptr);

  // Notifications are sent to fn on the task that reported the job's change; fn must not block.
  int Subscribe(Subscriber fn);
  void Unsubscribe(int id);

  // Called with every job the queue reports (installed by New).
  void onJob(const core::Job& job);

 private:
  struct Call;
  struct Request;  // one request (or batch) as it is answered: its caller, whether a token failed
  Dispatcher(std::shared_ptr<app::App> app, std::shared_ptr<queue::Manager> manager, DispatcherOptions options);
  Json handleOne(const Json& request, Request& r);
  // The result of one method call, or the error as aria2 writes it: {"code", "message"}.
  Result<Json> invoke(const std::string& method, Json params, Request& r);
  Result<Json> run(const std::string& method, Call& call);
  bool authorised(Json& params, Request& r);
  void notify(const std::string& method, const std::string& gid);

  // Lookups by gid; the errors are aria2's.
  Result<core::Job> job(const std::string& gid) const;
  Result<Json> status(const std::string& gid, const Json& keys) const;
  Json statusOf(const core::Job& job, const Json& keys) const;
  // One page of aria2's "active", "waiting" or "stopped" list (see tellList for offset and num).
  std::vector<core::Job> listed(std::string_view which, int64_t offset, int64_t num) const;
  std::vector<core::Job> stoppedPage(int64_t offset, int64_t num) const;
  // The options of a new download (addUri, addTorrent) for its link; selectFile receives
  // aria2's "select-file" when given.
  struct NewDownload {
    queue::AddOptions options;
    queue::HeaderValues headers;
    std::optional<Json> selectFile;
  };
  Result<NewDownload> newDownload(const Json& options, const std::string& url,
                                  const std::vector<std::string>& mirrors) const;
  Result<Json> added(const std::string& id, const Json& position);

  // The methods, by aria2's names.
  Result<Json> addUri(Call& c);
  Result<Json> addTorrent(Call& c);
  Result<Json> getPeers(Call& c);
  Result<Json> pause(Call& c);
  Result<Json> unpause(Call& c);
  Result<Json> remove(Call& c);
  Result<Json> tellList(Call& c, std::string_view which);
  Result<Json> getServers(Call& c);
  Result<Json> changePosition(Call& c);
  Result<Json> changeUri(Call& c);
  Result<Json> removeDownloadResult(Call& c);
  Result<Json> purgeDownloadResult();
  Result<Json> getGlobalStat();
  Result<Json> getGlobalOption();
  Result<Json> changeGlobalOption(Call& c);
  Result<Json> getOption(Call& c);
  Result<Json> changeOption(Call& c);
  Result<Json> multicall(Call& c);

  const std::shared_ptr<app::App> app_;
  const std::shared_ptr<queue::Manager> mgr_;
  const DispatcherOptions opts_;
  const std::string sessionID_;
  int watchID_ = 0;

  // Never held across a call into the application or the queue (they report back into onJob).
  mutable std::mutex mu_;
  std::map<std::string, std::string> lastWord_;  // gid → the status word last seen
  std::vector<core::Job> removed_;               // removed downloads, oldest first
  std::map<std::string, int64_t> stoppedAt_;     // gid → when it stopped in this run (ms)
  std::string knownHash_;                        // the stored secret the cache below belongs to
  std::vector<std::string> passedTokens_;        // SHA-256 of tokens that matched it
  struct Failures {
    int count = 0;
    std::chrono::steady_clock::time_point last;
  };
  std::map<std::string, Failures> failures_;  // by address
  std::map<int, std::shared_ptr<const Subscriber>> subscribers_;
  int lastSubscriber_ = 0;
};

}  // namespace corvel::rpc
