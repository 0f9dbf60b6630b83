// Remote control in aria2's JSON-RPC dialect, with no transport: takes a request (or a batch) as
// JSON and answers it as aria2 would, over the application object and its queue. Downloads are
// named by gids (16 hex digits): a job id of that form is its own gid, any other id maps to a
// fixed hash of it, so gids survive restarts. Numbers travel as decimal strings.
//
// Authorisation is aria2's: when a secret is set, every aria2.* call carries "token:SECRET" as its
// first parameter (each inner call of system.multicall carries its own); the system.* methods
// need none. Tokens are checked against the salted hash in the settings; a token that passed is
// remembered (as its SHA-256) so clients that poll do not pay the hash on every call.
//
// Notifications (aria2.onDownloadStart, …Pause, …Stop, …Complete, …Error) are made from the
// queue's job reports and handed to every subscriber.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

struct DispatcherOptions {
  // aria2.shutdown / aria2.forceShutdown: quit the program (after the answer is sent).
  std::function<void()> shutdown;
  // Removed downloads kept for tellStopped until their result is removed (aria2's
  // --max-download-result); the oldest go first.
  size_t keptResults = 1000;
};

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
  Json Handle(const Json& request);
  // The same for request text: text that is not JSON answers aria2's parse error.
  std::string HandleText(std::string_view text);

  // Notifications are sent to fn on the task that reported the job's change; fn must not block.
  int Subscribe(Subscriber fn);
  void Unsubscribe(int id);

  // Called with every job the queue reports (installed by New).
  void onJob(const core::Job& job);

 private:
  struct Call;
  Dispatcher(std::shared_ptr<app::App> app, std::shared_ptr<queue::Manager> manager, DispatcherOptions options);
  Json handleOne(const Json& request);
  // The result of one method call, or the error as aria2 writes it: {"code", "message"}.
  Result<Json> invoke(const std::string& method, Json params);
  Result<Json> run(const std::string& method, Call& call);
  bool authorised(Json& params);
  void notify(const std::string& method, const std::string& gid);

  // Lookups by gid; the errors are aria2's.
  Result<core::Job> job(const std::string& gid) const;
  Result<Json> status(const std::string& gid, const Json& keys) const;
  Json statusOf(const core::Job& job, const Json& keys) const;
  std::vector<core::Job> listed(std::string_view which) const;

  // The methods, by aria2's names.
  Result<Json> addUri(Call& c);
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
  std::string knownHash_;                        // the stored secret the cache below belongs to
  std::vector<std::string> passedTokens_;        // SHA-256 of tokens that matched it
  std::map<int, std::shared_ptr<const Subscriber>> subscribers_;
  int lastSubscriber_ = 0;
};

}  // namespace corvel::rpc
