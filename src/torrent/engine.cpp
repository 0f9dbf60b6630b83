#include <sys/stat.h>
#include <sys/statvfs.h>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "core/hls_download.h"
#include "core/limit.h"
#include "core/naming.h"
#include "core/worker.h"
#include "torrent/torrent.h"

namespace corvel::torrent {

namespace {

using namespace std::chrono_literals;

constexpr auto tickEvery = 250ms;
// Saving resume data and taking a torrent out of the session are answered by libtorrent's own
// threads within milliseconds; this only bounds a wait on a session that is going down.
constexpr auto answerWait = 20s;
const char* const gettingMetadata = "getting metadata";

std::atomic<int64_t> checkpointNanos{std::chrono::nanoseconds(5s).count()};
std::atomic<int> fileChecks{0};

struct Gen;

// One torrent in the session, and what its alerts told.
struct Entry {
  std::string jobID;
  std::shared_ptr<Gen> gen;
  lt::torrent_handle h;
  std::string resumePath;  // "" while fetching metadata: nothing is saved then

  std::mutex mu;
  std::condition_variable cv;
  bool metadata = false, removed = false, removing = false;
  int resumeAsked = 0, resumeAnswered = 0;
  std::string failure;
  std::vector<int> skip;
  // Seeding, after the run ended "done" (or again at the program's start).
  bool seeding = false;
  int64_t size = 0;
  int64_t savedUpload = -1;  // all_time_upload in the latest resume data asked for while seeding
  Clock::time_point savedAt;
  int leaveWhenAnswered = 0;  // the save whose answer takes the torrent out of the session
  std::string seedingMark;    // its path
};

// One session and the thread that reads its alerts. Ends (the session destroyed, so nothing
// listens any more) once no torrent is left in it.
struct Gen {
  std::unique_ptr<lt::session> ses;
  std::atomic<bool> stop{false};
};

struct State {
  std::mutex mu;
  std::condition_variable gensEnded;
  int liveGens = 0;
  std::string stateDir;
  settings::Settings s;
  std::string loopback;
  std::shared_ptr<Gen> gen;
  std::map<std::string, std::shared_ptr<Entry>> entries;  // by job id
  int64_t totalRate = 0;
  // Jobs forgotten: nothing of theirs is written any more (filesMu, held across each write).
  std::mutex filesMu;
  std::set<std::string> forgotten;
};

// Never destroyed: alert threads may still end while the program exits.
State& state() {
  static State* s = new State;
  return *s;
}

// libtorrent's calls on a handle throw once its torrent has left the session.
template <class F>
bool guarded(F&& f) {
  try {
    f();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

int clampRate(int64_t bytesPerSecond) {
  if (bytesPerSecond <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(bytesPerSecond, std::numeric_limits<int>::max()));
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

lt::settings_pack packOf(const State& st) {
  const settings::Settings& s = st.s;
  const bool loopback = !st.loopback.empty();
  lt::settings_pack p;
  using sp = lt::settings_pack;
  p.set_str(sp::listen_interfaces, loopback ? st.loopback
                                            : Sprintf("0.0.0.0:%d,[::]:%d", s.TorrentPort, s.TorrentPort));
  p.set_bool(sp::enable_dht, !loopback && s.Dht);
  p.set_bool(sp::enable_lsd, !loopback);
  p.set_bool(sp::enable_upnp, !loopback);
  p.set_bool(sp::enable_natpmp, !loopback);
  p.set_int(sp::alert_mask, lt::alert_category::error | lt::alert_category::status | lt::alert_category::storage);
  const int policy = s.Encryption == "required" ? sp::pe_forced
                     : s.Encryption == "disabled" ? sp::pe_disabled
                                                  : sp::pe_enabled;
  p.set_int(sp::in_enc_policy, policy);
  p.set_int(sp::out_enc_policy, policy);
  p.set_int(sp::upload_rate_limit, clampRate(s.UploadLimitKB * 1024));
  p.set_int(sp::download_rate_limit, clampRate(core::speedLimiter.rate()));
  p.set_int(sp::stop_tracker_timeout, 1);
  // Connections we open are TCP (uTP still answers peers that use it): uTP's delay-based control
  // held one fast peer to a few MB/s.
  p.set_bool(sp::enable_outgoing_utp, false);
  p.set_str(sp::user_agent, "Corvel");
  p.set_str(sp::peer_fingerprint, "-CV1120-");
  // Loopback tests run several sessions on one address.
  p.set_bool(sp::allow_multiple_connections_per_ip, loopback);
  return p;
}

std::shared_ptr<Entry> findLocked(State& st, const lt::torrent_handle& h) {
  for (auto& [id, e] : st.entries)
    if (e->h == h) return e;
  return nullptr;
}

std::shared_ptr<Entry> find(const lt::torrent_handle& h) {
  State& st = state();
  std::lock_guard lk(st.mu);
  return findLocked(st, h);
}

std::shared_ptr<Entry> findJob(const std::string& jobID) {
  State& st = state();
  std::lock_guard lk(st.mu);
  auto it = st.entries.find(jobID);
  return it == st.entries.end() ? nullptr : it->second;
}

std::string torrentsDir(const std::string& stateDir) { return JoinPath(stateDir, "torrents"); }
std::string resumeFile(const std::string& stateDir, const std::string& jobID) {
  return JoinPath(torrentsDir(stateDir), jobID + ".resume");
}
// Exists while the job's torrent owes seeding.
std::string seedingMark(const std::string& stateDir, const std::string& jobID) {
  return JoinPath(torrentsDir(stateDir), jobID + ".seeding");
}

// Every write of a job's resume data or seeding mark goes through here: once the job is
// forgotten, a run still ending writes nothing (Forget deletes what was there).
void keepFile(const std::string& jobID, const std::string& path, std::string_view data) {
  State& st = state();
  std::lock_guard lk(st.filesMu);
  if (st.forgotten.count(jobID)) return;
  // A failed write is tried again at the next checkpoint.
  (void)WriteFileAtomic(path, data, 0600);
}

void keepResume(const std::string& jobID, const std::string& path, const lt::add_torrent_params& atp) {
  std::vector<char> buf = lt::write_resume_data_buf(atp);
  keepFile(jobID, path, std::string_view(buf.data(), buf.size()));
}

// With st.mu held: the session ends once the last torrent has left it.
void retireIfEmptyLocked(State& st) {
  if (!st.entries.empty() || !st.gen) return;
  st.gen->stop = true;
  st.gen = nullptr;
}

void removeFromSession(const std::shared_ptr<Entry>& e);

void resumeAnswered(const std::shared_ptr<Entry>& e) {
  bool leave;
  {
    std::lock_guard lk(e->mu);
    e->resumeAnswered++;
    leave = e->leaveWhenAnswered > 0 && e->resumeAnswered >= e->leaveWhenAnswered;
    e->cv.notify_all();
  }
  if (leave) removeFromSession(e);
}

void onAlert(State& st, lt::alert* a) {
  if (auto* r = lt::alert_cast<lt::save_resume_data_alert>(a)) {
    auto e = find(r->handle);
    if (!e) return;
    if (!e->resumePath.empty()) keepResume(e->jobID, e->resumePath, r->params);
    resumeAnswered(e);
  } else if (auto* f = lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
    if (auto e = find(f->handle)) resumeAnswered(e);
  } else if (auto* m = lt::alert_cast<lt::metadata_received_alert>(a)) {
    if (auto e = find(m->handle)) {
      std::lock_guard lk(e->mu);
      e->metadata = true;
      e->cv.notify_all();
    }
  } else if (auto* t = lt::alert_cast<lt::torrent_error_alert>(a)) {
    if (auto e = find(t->handle)) {
      std::lock_guard lk(e->mu);
      std::string file = t->filename();
      e->failure = file.empty() ? t->error.message() : Sprintf("%s: %s", file, t->error.message());
    }
  } else if (auto* fe = lt::alert_cast<lt::file_error_alert>(a)) {
    if (auto e = find(fe->handle)) {
      std::lock_guard lk(e->mu);
      e->failure = Sprintf("%s %s: %s", lt::operation_name(fe->op), fe->filename(), fe->error.message());
    }
  } else if (auto* sc = lt::alert_cast<lt::state_changed_alert>(a)) {
    if (sc->state == lt::torrent_status::checking_files) fileChecks++;
  } else if (auto* rm = lt::alert_cast<lt::torrent_removed_alert>(a)) {
    std::shared_ptr<Entry> e;
    {
      std::lock_guard lk(st.mu);
      e = findLocked(st, rm->handle);
      if (e) {
        st.entries.erase(e->jobID);
        retireIfEmptyLocked(st);
      }
    }
    if (e) {
      std::lock_guard lk(e->mu);
      e->removed = true;
      e->cv.notify_all();
    }
  }
}

void removeFromSession(const std::shared_ptr<Entry>& e) {
  {
    std::lock_guard lk(e->mu);
    if (e->removing) return;
    e->removing = true;
  }
  if (!guarded([&] { e->gen->ses->remove_torrent(e->h); })) {
    // Already gone from the session: only our list still has it.
    State& st = state();
    {
      std::lock_guard lk(st.mu);
      auto it = st.entries.find(e->jobID);
      if (it != st.entries.end() && it->second == e) st.entries.erase(it);
      retireIfEmptyLocked(st);
    }
    std::lock_guard lk(e->mu);
    e->removed = true;
    e->cv.notify_all();
  }
}

// Asks for resume data and waits for it to be written (or for the answer that nothing changed).
void saveResume(const std::shared_ptr<Entry>& e, lt::resume_data_flags_t flags, bool wait) {
  int asked;
  {
    std::lock_guard lk(e->mu);
    asked = ++e->resumeAsked;
  }
  if (!guarded([&] { e->h.save_resume_data(flags); })) {
    std::lock_guard lk(e->mu);
    e->resumeAnswered++;
    return;
  }
  if (!wait) return;
  std::unique_lock lk(e->mu);
  e->cv.wait_for(lk, answerWait, [&] { return e->resumeAnswered >= asked || e->removed; });
}

// Ends a torrent's seeding for good: its mark goes at once, and it leaves the session once
// its resume data holds the last figures (uploaded, time seeded) for the drawer and the remote
// control. False when it was not seeding.
bool endSeeding(const std::shared_ptr<Entry>& e) {
  int asked;
  {
    std::lock_guard lk(e->mu);
    if (!e->seeding) return false;
    e->seeding = false;
    asked = ++e->resumeAsked;
    e->leaveWhenAnswered = asked;
  }
  std::error_code ec;
  std::filesystem::remove(e->seedingMark, ec);
  if (!guarded([&] { e->h.save_resume_data(lt::torrent_handle::save_info_dict); })) removeFromSession(e);
  return true;
}

// Once a second: the total speed limit as the engine's setting says it now; for each seeding
// torrent, the end of its seeding once it reached its ratio or time, and its checkpoint.
void tick(State& st, Gen& gen) {
  std::vector<std::shared_ptr<Entry>> seeding;
  int64_t ratioPercent, minutes;
  {
    std::lock_guard lk(st.mu);
    const int64_t rate = core::speedLimiter.rate();
    if (rate != st.totalRate) {
      st.totalRate = rate;
      lt::settings_pack p;
      p.set_int(lt::settings_pack::download_rate_limit, clampRate(rate));
      gen.ses->apply_settings(std::move(p));
    }
    for (auto& [id, e] : st.entries) {
      std::lock_guard ek(e->mu);
      if (e->seeding) seeding.push_back(e);
    }
    ratioPercent = st.s.SeedRatioPercent;
    minutes = st.s.SeedMinutes;
  }
  const auto checkpointEvery = std::chrono::nanoseconds(checkpointNanos.load());
  for (auto& e : seeding) {
    lt::torrent_status ts;
    if (!guarded([&] { ts = e->h.status({}); })) continue;
    if (ts.state == lt::torrent_status::checking_resume_data || ts.state == lt::torrent_status::checking_files)
      continue;
    bool failed;
    {
      std::lock_guard lk(e->mu);
      failed = !e->failure.empty();
    }
    // Both limits count every run: libtorrent keeps the upload and the time finished in the
    // resume data. A torrent whose files were changed or lost since has nothing to seed from.
    const bool ratioReached = ts.all_time_upload * 100 >= ratioPercent * std::max<int64_t>(e->size, 1);
    const bool timeUp = minutes > 0 && ts.finished_duration >= std::chrono::minutes(minutes);
    if (ratioReached || timeUp || failed || !ts.is_finished) {
      endSeeding(e);
      continue;
    }
    // A checkpoint when something went out, and now and then for the time seeded.
    const auto now = Clock::now();
    const bool sent = ts.all_time_upload != e->savedUpload;
    if (now - e->savedAt >= (sent ? checkpointEvery : std::max<Clock::duration>(checkpointEvery, 60s))) {
      e->savedUpload = ts.all_time_upload;
      e->savedAt = now;
      saveResume(e, lt::torrent_handle::save_info_dict, false);
    }
  }
}

void alertLoop(std::shared_ptr<Gen> gen) {
  State& st = state();
  std::vector<lt::alert*> alerts;
  auto nextTick = Clock::now();
  while (!gen->stop) {
    gen->ses->wait_for_alert(tickEvery);
    gen->ses->pop_alerts(&alerts);
    for (lt::alert* a : alerts) onAlert(st, a);
    if (Clock::now() >= nextTick) {
      tick(st, *gen);
      nextTick = Clock::now() + 1s;
    }
  }
  gen->ses.reset();  // closes every socket; waits at most stop_tracker_timeout for trackers
  std::lock_guard lk(st.mu);
  st.liveGens--;
  st.gensEnded.notify_all();
}

// With st.mu held: the session, made when the first torrent comes.
std::shared_ptr<Gen> sessionLocked(State& st) {
  if (st.gen) return st.gen;
  auto gen = std::make_shared<Gen>();
  lt::session_params params(packOf(st));
  // Plain reads and writes instead of mapping the files: as fast here, less processor time, and
  // the program's memory does not grow by the size of the files it writes.
  params.disk_io_constructor = lt::posix_disk_io_constructor;
  gen->ses = std::make_unique<lt::session>(std::move(params));
  st.totalRate = core::speedLimiter.rate();
  // The limits hold for peers on the local network as well (libtorrent exempts them otherwise).
  lt::ip_filter classes;
  const std::uint32_t global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
  classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
  classes.add_rule(lt::make_address("::"), lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global);
  gen->ses->set_peer_class_filter(classes);
  st.gen = gen;
  st.liveGens++;
  std::thread(alertLoop, gen).detach();
  return gen;
}

Result<std::shared_ptr<Entry>> addToSession(const lt::add_torrent_params& atp, const std::string& jobID,
                                            const std::string& resumePath, const std::vector<int>& skip) {
  State& st = state();
  auto e = std::make_shared<Entry>();
  e->jobID = jobID;
  e->resumePath = resumePath;
  e->skip = skip;
  std::lock_guard lk(st.mu);
  if (st.entries.count(jobID)) return Error::New("this download's torrent is still being taken out of the session");
  e->gen = sessionLocked(st);
  lt::error_code ec;
  e->h = e->gen->ses->add_torrent(atp, ec);
  if (ec) {
    retireIfEmptyLocked(st);
    if (ec == lt::errors::duplicate_torrent)
      return Permanent(Error::New("another download in the list has this torrent already: remove one of them"));
    return Errorf("couldn't start the torrent: %s", ec.message());
  }
  st.entries[jobID] = e;
  return e;
}

void removeAndWait(const std::shared_ptr<Entry>& e) {
  removeFromSession(e);
  std::unique_lock lk(e->mu);
  e->cv.wait_for(lk, answerWait, [&] { return e->removed; });
}

Error makeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("couldn't create the folder %s: %s", dir, ec.message());
  return {};
}

// The torrent the job's link names.
Result<lt::add_torrent_params> loadSource(const Context& ctx, const core::Job& job) {
  switch (sourceOf(job.URL)) {
    case Source::magnet:
      return parseMagnet(job.URL);
    case Source::file: {
      const std::string path = localPath(job.URL);
      struct stat sb {};
      if (::stat(path.c_str(), &sb) != 0)
        return Permanent(Errorf("couldn't read the torrent file: %w — check that it is still there",
                                SysError("open", path, errno)));
      if (sb.st_size > maxTorrentFile) return tooLargeError();
      auto bytes = ReadFile(path);
      if (!bytes) return Permanent(Errorf("couldn't read the torrent file: %w", bytes.error()));
      auto ti = parseTorrentFile(*bytes);
      if (!ti) return ti.error();
      lt::add_torrent_params p;
      p.ti = *ti;
      return p;
    }
    case Source::web: {
      auto got = core::fetchSmall(ctx, job.URL, job.Headers, job.URL);
      if (!got) return Errorf("couldn't fetch the torrent file: %w", got.error());
      auto ti = parseTorrentFile(got->body);
      if (!ti) return ti.error();
      lt::add_torrent_params p;
      p.ti = *ti;
      return p;
    }
    case Source::none:
      break;
  }
  return Permanent(Errorf("%q is not a magnet link or a .torrent file", job.URL));
}

// The resume data of an earlier run of this job, when it can be read and is for its torrent.
std::optional<lt::add_torrent_params> readResume(const std::string& path, const core::Job& job) {
  auto bytes = ReadFile(path);
  if (!bytes) return std::nullopt;
  lt::error_code ec;
  lt::load_torrent_limits limits;
  limits.max_buffer_size = static_cast<int>(maxTorrentFile) * 2;
  lt::add_torrent_params p =
      lt::read_resume_data(lt::span<char const>(bytes->data(), static_cast<long>(bytes->size())), ec, limits);
  if (ec || !p.ti) return std::nullopt;
  if (!job.InfoHash.empty() && hashText(p.ti->info_hashes()) != job.InfoHash) return std::nullopt;
  return p;
}

void report(core::ProgressQueue* progress, const core::Job& job) {
  if (!progress) return;
  core::Progress p;
  p.JobID = job.ID;
  p.Done = job.Done;
  p.Speed = job.Speed;
  p.Size = job.Size;
  p.Conns = job.Conns;
  p.Fields = core::FieldsOf(job);
  progress->Offer(std::move(p));
}

lt::torrent_flags_t baseFlags(const State& st) {
  return st.s.PeerExchange ? lt::torrent_flags_t{} : lt::torrent_flags::disable_pex;
}

struct Snapshot {
  std::string stateDir;
  settings::Settings s;
};

Snapshot snapshot() {
  State& st = state();
  std::lock_guard lk(st.mu);
  return {st.stateDir, st.s};
}

// A magnet link's metadata, fetched from its peers into a private folder (nothing of the
// torrent's own paths is used before they are planned) and kept in the resume data.
Error fetchMetadata(const Context& ctx, core::Job& job, core::ProgressQueue* progress, lt::add_torrent_params& atp,
                    const std::string& resumePath) {
  const Snapshot snap = snapshot();
  const std::string metaDir = JoinPath(torrentsDir(snap.stateDir), job.ID + ".metadata");
  if (Error e = makeDirs(metaDir)) return e;
  lt::add_torrent_params meta = atp;
  std::error_code absErr;
  meta.save_path = std::filesystem::absolute(metaDir, absErr).string();
  meta.flags = (meta.flags & ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed)) |
               lt::torrent_flags::upload_mode;
  if (!snap.s.PeerExchange) meta.flags |= lt::torrent_flags::disable_pex;
  meta.max_connections = static_cast<int>(snap.s.MaxPeers);
  auto added = addToSession(meta, job.ID, "", {});
  if (!added) return added.error();
  auto e = *added;
  job.StatusText = gettingMetadata;
  Error result;
  for (;;) {
    lt::torrent_status ts;
    guarded([&] { ts = e->h.status({}); });
    job.Conns = ts.num_peers;
    report(progress, job);
    std::unique_lock lk(e->mu);
    e->cv.wait_for(lk, tickEvery, [&] { return e->metadata || !e->failure.empty() || e->removed || ctx.Done(); });
    if (ctx.Done()) {
      result = ctx.Err();
      break;
    }
    if (!e->failure.empty()) {
      result = Errorf("couldn't get the torrent's metadata: %s", e->failure);
      break;
    }
    if (e->metadata) {
      lk.unlock();
      std::shared_ptr<const lt::torrent_info> ti;
      guarded([&] { ti = e->h.torrent_file(); });
      if (!ti) {
        result = Error::New("the torrent's metadata was lost: try again");
        break;
      }
      atp.ti = std::make_shared<lt::torrent_info>(*ti);
      break;
    }
  }
  removeAndWait(e);
  std::error_code ec;
  std::filesystem::remove_all(metaDir, ec);
  job.StatusText.clear();
  job.Conns = 0;
  if (result) return result;
  // Kept at once: a later run needs no peer to know the torrent.
  keepResume(job.ID, resumePath, atp);
  return {};
}

Error checkRoom(const std::string& dir, int64_t need) {
  struct statvfs vs {};
  if (::statvfs(dir.c_str(), &vs) != 0) return {};
  const auto freeBytes = static_cast<int64_t>(std::min<unsigned long long>(
      static_cast<unsigned long long>(vs.f_bavail) * vs.f_frsize, std::numeric_limits<int64_t>::max()));
  if (need <= freeBytes) return {};
  return Permanent(Errorf("the torrent needs %d bytes in %s, which has %d free: %w — make room there or choose "
                          "another folder",
                          need, dir, freeBytes, core::errDiskFull));
}

std::vector<lt::download_priority_t> prioritiesOf(size_t files, const std::vector<int>& skip) {
  std::vector<lt::download_priority_t> prio(files, lt::default_priority);
  for (int i : skip)
    if (i >= 0 && static_cast<size_t>(i) < prio.size()) prio[static_cast<size_t>(i)] = lt::dont_download;
  return prio;
}

std::string bitfieldHex(const lt::typed_bitfield<lt::piece_index_t>& bits) {
  std::string raw;
  const int n = bits.size();
  raw.resize(static_cast<size_t>((n + 7) / 8), '\0');
  for (int i = 0; i < n; i++)
    if (bits.get_bit(lt::piece_index_t(i))) raw[static_cast<size_t>(i / 8)] |= static_cast<char>(0x80 >> (i % 8));
  return lt::aux::to_hex(raw);
}

bool isMultiFile(const lt::torrent_info& ti) {
  return ti.num_files() > 1 || ti.files().file_path(lt::file_index_t(0)).find('/') != std::string::npos;
}

TorrentInfo infoOf(const lt::add_torrent_params& atp, const std::string& top, const std::vector<int>& skip) {
  TorrentInfo out;
  out.Trackers = atp.trackers;
  if (!atp.ti) {
    out.InfoHash = hashText(atp.info_hashes);
    out.Name = atp.name;
    return out;
  }
  const lt::torrent_info& ti = *atp.ti;
  out.InfoHash = hashText(ti.info_hashes());
  out.Name = ti.name();
  out.HasMetadata = true;
  out.MultiFile = isMultiFile(ti);
  out.Comment = ti.comment();
  out.CreationDate = static_cast<int64_t>(ti.creation_date());
  out.PieceLength = ti.piece_length();
  out.Pieces = ti.num_pieces();
  out.Size = ti.total_size();
  for (const auto& t : ti.trackers())
    if (std::find(out.Trackers.begin(), out.Trackers.end(), t.url) == out.Trackers.end()) out.Trackers.push_back(t.url);
  auto plan = planFiles(ti.files(), top);
  if (!plan) return out;
  for (size_t i = 0; i < plan->paths.size(); i++) {
    if (plan->paths[i].empty()) continue;
    const bool skipped = std::find(skip.begin(), skip.end(), static_cast<int>(i)) != skip.end();
    out.Files.push_back(FileInfo{static_cast<int>(i), plan->paths[i], plan->sizes[i], 0, !skipped});
  }
  return out;
}

// The name in the job's folder that an earlier run planned: the first element of its paths.
std::string topOf(const lt::add_torrent_params& atp) {
  std::string path;
  if (!atp.renamed_files.empty()) {
    path = atp.renamed_files.begin()->second;
  } else {
    auto plan = planFiles(atp.ti->files(), "");
    if (!plan) return "";
    return plan->top;
  }
  return path.substr(0, path.find('/'));
}

// A tracker's state over every address we announce from and both kinds of hash: working when one
// announce went through, else updating while one is under way, else the error of one that failed.
TrackerInfo trackerOf(const lt::announce_entry& t) {
  TrackerInfo out;
  out.URL = t.url;
  out.State = trackerNotContacted;
  bool working = false, updating = false;
  lt::time_point32 next = lt::time_point32::max();
  for (const auto& ep : t.endpoints) {
    if (!ep.enabled) continue;
    for (const auto& ih : ep.info_hashes) {
      if (ih.next_announce > lt::time_point32::min()) next = std::min(next, ih.next_announce);
      if (ih.updating) updating = true;
      if (ih.fails == 0 && ih.start_sent) working = true;
      if (ih.fails > 0 && out.Message.empty()) {
        out.Message = ih.last_error ? ih.last_error.message() : ih.message;
        if (ih.last_error && !ih.message.empty()) out.Message += ": " + ih.message;
      }
    }
  }
  if (working) {
    out.State = trackerWorking;
    out.Message.clear();
  } else if (updating) {
    out.State = trackerUpdating;
    out.Message.clear();
  } else if (!out.Message.empty()) {
    out.State = trackerError;
  }
  if (next != lt::time_point32::max()) {
    const auto in = std::chrono::duration_cast<std::chrono::milliseconds>(next - lt::clock_type::now());
    out.NextAnnounce = nowMillis() + std::max<int64_t>(in.count(), 0);
  }
  return out;
}

// A finished torrent in the session goes on uploading: marked as owing seeding until it ends.
void startSeeding(const std::shared_ptr<Entry>& e, const std::string& stateDir, int64_t size) {
  const std::string mark = seedingMark(stateDir, e->jobID);
  keepFile(e->jobID, mark, "");
  std::lock_guard lk(e->mu);
  e->seeding = true;
  e->seedingMark = mark;
  e->size = size;
  e->savedUpload = -1;
  e->savedAt = Clock::now();
}

// A .torrent file the remote control keeps for a download: STATE/torrents/HASH.torrent.
bool storedByUs(const std::string& stateDir, const std::string& link) {
  if (stateDir.empty() || sourceOf(link) != Source::file) return false;
  std::error_code ec;
  const auto dir = std::filesystem::absolute(torrentsDir(stateDir), ec).lexically_normal();
  const auto file = std::filesystem::absolute(localPath(link), ec).lexically_normal();
  return file.parent_path() == dir && file.extension() == ".torrent";
}

}  // namespace

void Configure(const std::string& stateDir, const settings::Settings& s) {
  State& st = state();
  std::lock_guard lk(st.mu);
  st.stateDir = stateDir;
  st.s = s;
  if (!st.gen) return;
  st.gen->ses->apply_settings(packOf(st));
  // What each torrent holds of its own.
  for (auto& [id, e] : st.entries) {
    guarded([&] {
      e->h.set_max_connections(static_cast<int>(s.MaxPeers));
      if (s.PeerExchange) e->h.unset_flags(lt::torrent_flags::disable_pex);
      else e->h.set_flags(lt::torrent_flags::disable_pex);
    });
  }
}

Error Download(const Context& ctx, core::Job& job, core::ProgressQueue* progress) {
  job.Kind = std::string(kindTorrent);
  job.Resumable = true;
  const Snapshot snap = snapshot();
  if (snap.stateDir.empty()) return Error::New("torrents are not set up in this program");
  {
    // A run that starts uncancelled is of a job in the list: one forgotten before under this id
    // (corvel-get names its jobs by their links) is back. A cancelled one may already be
    // removed: it writes nothing.
    State& st = state();
    std::lock_guard lk(st.filesMu);
    if (ctx.Done()) return ctx.Err();
    st.forgotten.erase(job.ID);
  }
  if (Error e = makeDirs(torrentsDir(snap.stateDir))) return e;
  const std::string resumePath = resumeFile(snap.stateDir, job.ID);

  // A run of this job that is still seeding gives way to this one, which seeds in its turn.
  if (auto old = findJob(job.ID)) removeAndWait(old);
  std::error_code markErr;
  std::filesystem::remove(seedingMark(snap.stateDir, job.ID), markErr);

  lt::add_torrent_params atp;
  const bool resumed = [&] {
    auto r = readResume(resumePath, job);
    if (r) atp = std::move(*r);
    return r.has_value();
  }();
  if (!resumed) {
    auto src = loadSource(ctx, job);
    if (!src) return src.error();
    atp = std::move(*src);
    if (!job.InfoHash.empty() && hashText(atp.ti ? atp.ti->info_hashes() : atp.info_hashes) != job.InfoHash)
      return Permanent(Error::New("the link now gives another torrent than the one this download began with: add "
                                  "it as a new download"));
    if (!atp.ti) {
      if (ctx.Done()) return ctx.Err();
      if (Error e = fetchMetadata(ctx, job, progress, atp, resumePath)) return e;
    }
  }

  // A run that lost its record's name (corvel-get's next run) takes it from the resume data.
  if (job.Filename.empty() && resumed) job.Filename = topOf(atp);
  auto plan = planFiles(atp.ti->files(), job.Filename);
  if (!plan) return plan.error();
  if (job.Filename.empty()) {
    // A fresh name in the folder: nothing there already (a link above all) is written through.
    plan->top = core::uniqueFilename(job.Dir, plan->top);
    plan = planFiles(atp.ti->files(), plan->top);
    if (!plan) return plan.error();
  } else {
    const std::string top = JoinPath(job.Dir, plan->top);
    struct stat sb {};
    if (::lstat(top.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode))
      return Permanent(Errorf("%s is a symbolic link, which a torrent never writes through: move it away", top));
  }
  job.Filename = plan->top;
  job.InfoHash = hashText(atp.ti->info_hashes());
  job.Size = selectedSize(*plan, job.TorrentSkip);
  job.StatusText.clear();
  if (Error e = makeDirs(job.Dir)) return e;
  if (!resumed) {
    if (Error e = checkRoom(job.Dir, job.Size)) return e;
  }

  const lt::file_storage& fs = atp.ti->files();
  // libtorrent wants a full path; a relative folder (corvel-get's ".") is the current one's.
  std::error_code absErr;
  atp.save_path = std::filesystem::absolute(job.Dir, absErr).string();
  atp.renamed_files.clear();
  for (lt::file_index_t i : fs.file_range()) {
    const std::string& path = plan->paths[static_cast<size_t>(static_cast<int>(i))];
    if (!path.empty() && path != fs.file_path(i)) atp.renamed_files[i] = path;
  }
  atp.file_priorities = prioritiesOf(plan->paths.size(), job.TorrentSkip);
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed | lt::torrent_flags::upload_mode |
                 lt::torrent_flags::seed_mode | lt::torrent_flags::disable_pex);
  {
    State& st = state();
    std::lock_guard lk(st.mu);
    atp.flags |= baseFlags(st);
  }
  atp.max_connections = static_cast<int>(snap.s.MaxPeers);
  auto control = core::ControlOf(job);
  int ownRate = clampRate(control->Rate.rate());
  atp.download_limit = ownRate > 0 ? ownRate : -1;

  if (!resumed) {
    // The names are fixed from the start: a run that dies before its first checkpoint is taken
    // up by the next one under the same names (its pieces checked, as nothing vouches for them).
    keepResume(job.ID, resumePath, atp);
  }
  auto added = addToSession(atp, job.ID, resumePath, job.TorrentSkip);
  if (!added) return added.error();
  auto e = *added;

  const auto checkpointEvery = std::chrono::nanoseconds(checkpointNanos.load());
  auto nextCheckpoint = Clock::now() + checkpointEvery;
  for (;;) {
    if (ctx.Done()) {
      guarded([&] { e->h.pause(); });
      saveResume(e, lt::torrent_handle::save_info_dict, true);
      removeAndWait(e);
      job.Speed = 0;
      job.Conns = 0;
      return ctx.Err();
    }
    std::string failure;
    std::vector<int> skip;
    {
      std::lock_guard lk(e->mu);
      failure = e->failure;
      skip = e->skip;
    }
    lt::torrent_status ts;
    if (failure.empty() && !guarded([&] { ts = e->h.status({}); }))
      failure = "the torrent left the session";
    if (!failure.empty()) {
      guarded([&] { e->h.pause(); });
      saveResume(e, lt::torrent_handle::save_info_dict, true);
      removeAndWait(e);
      return Errorf("torrent: %s", failure);
    }
    if (const int want = clampRate(control->Rate.rate()); want != ownRate) {
      ownRate = want;
      guarded([&] { e->h.set_download_limit(want > 0 ? want : -1); });
    }
    job.TorrentSkip = skip;
    job.Size = selectedSize(*plan, skip);
    job.Speed = ts.download_payload_rate;
    job.Conns = ts.num_peers;
    // Until the resume data is taken in, libtorrent counts nothing done yet.
    const bool takingResume = ts.state == lt::torrent_status::checking_resume_data;
    const bool checking = takingResume || ts.state == lt::torrent_status::checking_files;
    if (!takingResume) job.Done = std::min(ts.total_wanted_done, job.Size);
    if (ts.is_finished && !checking && ts.has_metadata) break;
    if (!takingResume) report(progress, job);
    if (Clock::now() >= nextCheckpoint) {
      saveResume(e, lt::torrent_handle::save_info_dict | lt::torrent_handle::only_if_modified, false);
      nextCheckpoint = Clock::now() + checkpointEvery;
    }
    std::unique_lock lk(e->mu);
    e->cv.wait_for(lk, tickEvery, [&] { return ctx.Done() || !e->failure.empty(); });
  }

  saveResume(e, lt::torrent_handle::save_info_dict | lt::torrent_handle::flush_disk_cache, true);
  job.Done = job.Size;
  job.Speed = 0;
  job.Conns = 0;
  job.Status = std::string(core::StatusDone);
  job.FinishedAt = nowMillis();
  report(progress, job);
  if (snap.s.SeedRatioPercent <= 0) {
    removeFromSession(e);
  } else {
    startSeeding(e, snap.stateDir, job.Size);
  }
  return {};
}

Error StopSeeding(const std::string& jobID) {
  auto e = findJob(jobID);
  if (!e || !endSeeding(e)) return Error::New("this download is not seeding");
  return {};
}

void Forget(const std::string& jobID) {
  State& st = state();
  {
    std::lock_guard lk(st.filesMu);
    st.forgotten.insert(jobID);
  }
  if (auto e = findJob(jobID)) removeAndWait(e);
  const std::string stateDir = snapshot().stateDir;
  if (stateDir.empty()) return;
  std::error_code ec;
  std::filesystem::remove(resumeFile(stateDir, jobID), ec);
  std::filesystem::remove(seedingMark(stateDir, jobID), ec);
  std::filesystem::remove_all(JoinPath(torrentsDir(stateDir), jobID + ".metadata"), ec);
}

void Removed(const core::Job& job, bool withFiles, bool sourceInUse) {
  const std::string stateDir = snapshot().stateDir;
  if (withFiles) {
    // libtorrent lets go of the files first; the resume data says what was planned.
    {
      State& st = state();
      std::lock_guard lk(st.filesMu);
      st.forgotten.insert(job.ID);
    }
    if (auto e = findJob(job.ID)) removeAndWait(e);
    if (auto atp = readResume(resumeFile(stateDir, job.ID), job)) {
      if (auto plan = planFiles(atp->ti->files(), job.Filename.empty() ? topOf(*atp) : job.Filename))
        removeWritten(job.Dir, *plan);
    }
  }
  Forget(job.ID);
  if (!sourceInUse && storedByUs(stateDir, job.URL)) {
    std::error_code ec;
    std::filesystem::remove(localPath(job.URL), ec);
  }
}

Error SeedAgain(const core::Job& job) {
  const Snapshot snap = snapshot();
  if (snap.stateDir.empty()) return {};
  const std::string mark = seedingMark(snap.stateDir, job.ID);
  std::error_code ec;
  if (!std::filesystem::exists(mark, ec)) return {};
  auto atp = readResume(resumeFile(snap.stateDir, job.ID), job);
  if (!atp || snap.s.SeedRatioPercent <= 0) {
    std::filesystem::remove(mark, ec);  // nothing to seed from, or seeding is off now
    return {};
  }
  if (findJob(job.ID)) return {};
  // Only uploads: a seeding torrent never downloads behind the queue's back, even when its
  // files changed since (it stops seeding then).
  atp->flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed | lt::torrent_flags::seed_mode |
                  lt::torrent_flags::disable_pex);
  atp->flags |= lt::torrent_flags::upload_mode;
  {
    State& st = state();
    std::lock_guard lk(st.mu);
    atp->flags |= baseFlags(st);
  }
  atp->max_connections = static_cast<int>(snap.s.MaxPeers);
  auto added = addToSession(*atp, job.ID, resumeFile(snap.stateDir, job.ID), job.TorrentSkip);
  if (!added) return added.error();
  startSeeding(*added, snap.stateDir, job.Size);
  return {};
}

std::optional<int64_t> SelectedSize(const core::Job& job, const std::vector<int>& skip) {
  const std::string stateDir = snapshot().stateDir;
  if (stateDir.empty()) return std::nullopt;
  auto atp = readResume(resumeFile(stateDir, job.ID), job);
  if (!atp) return std::nullopt;
  auto plan = planFiles(atp->ti->files(), job.Filename.empty() ? topOf(*atp) : job.Filename);
  if (!plan) return std::nullopt;
  return selectedSize(*plan, skip);
}

Error SetSkippedFiles(const std::string& jobID, const std::vector<int>& skip) {
  auto e = findJob(jobID);
  if (!e) return Error::New("this download's torrent is not running: the choice applies when it starts");
  std::shared_ptr<const lt::torrent_info> ti;
  guarded([&] { ti = e->h.torrent_file(); });
  if (!ti) return Error::New("the torrent's metadata is not there yet: choose the files once it is");
  for (int i : skip)
    if (i < 0 || i >= ti->num_files())
      return Errorf("the torrent has no file number %d: it has %d files", i, ti->num_files());
  {
    std::lock_guard lk(e->mu);
    // A finished job does not download again behind the queue's back.
    if (e->seeding) return Error::New("this download is finished and seeding: resume it to fetch other files");
    e->skip = skip;
  }
  if (!guarded([&] { e->h.prioritize_files(prioritiesOf(static_cast<size_t>(ti->num_files()), skip)); }))
    return Error::New("this download's torrent is not running: the choice applies when it starts");
  return {};
}

void Shutdown() {
  State& st = state();
  std::vector<std::shared_ptr<Entry>> all;
  {
    std::lock_guard lk(st.mu);
    for (auto& [id, e] : st.entries) all.push_back(e);
  }
  for (auto& e : all) {
    guarded([&] { e->h.pause(); });
    if (!e->resumePath.empty()) saveResume(e, lt::torrent_handle::save_info_dict, true);
    removeAndWait(e);
  }
  std::unique_lock lk(st.mu);
  retireIfEmptyLocked(st);
  st.gensEnded.wait_for(lk, answerWait, [&] { return st.liveGens == 0; });
}

Result<TorrentInfo> Inspect(const Context& ctx, const std::string& link) {
  core::Job job;
  job.URL = link;
  auto atp = loadSource(ctx, job);
  if (!atp) return atp.error();
  if (atp->ti) {
    auto plan = planFiles(atp->ti->files(), "");
    if (!plan) return plan.error();
  }
  return infoOf(*atp, "", {});
}

std::optional<TorrentInfo> SavedInfo(const core::Job& job) {
  const std::string stateDir = snapshot().stateDir;
  if (stateDir.empty()) return std::nullopt;
  auto atp = readResume(resumeFile(stateDir, job.ID), job);
  if (!atp) return std::nullopt;
  return infoOf(*atp, job.Filename.empty() ? topOf(*atp) : job.Filename, job.TorrentSkip);
}

std::optional<TorrentStatus> StatusOf(const std::string& jobID) {
  auto e = findJob(jobID);
  if (!e) return std::nullopt;
  TorrentStatus out;
  lt::torrent_status ts;
  std::shared_ptr<const lt::torrent_info> ti;
  std::vector<std::int64_t> done;
  std::vector<lt::download_priority_t> prio;
  std::vector<lt::announce_entry> trackers;
  if (!guarded([&] {
        ts = e->h.status(lt::torrent_handle::query_pieces | lt::torrent_handle::query_name);
        ti = e->h.torrent_file();
        if (ti) {
          done = e->h.file_progress();
          prio = e->h.get_file_priorities();
        }
        trackers = e->h.trackers();
      }))
    return std::nullopt;
  {
    std::lock_guard lk(e->mu);
    out.Seeding = e->seeding;
  }
  out.InfoHash = hashText(ts.info_hashes);
  out.Name = ts.name;
  out.MultiFile = ti && isMultiFile(*ti);
  out.Uploaded = ts.all_time_upload;
  out.UploadSpeed = ts.upload_payload_rate;
  out.DownloadSpeed = ts.download_payload_rate;
  out.Peers = ts.num_peers;
  out.Seeds = ts.num_seeds;
  out.Bitfield = bitfieldHex(ts.pieces);
  for (const auto& t : trackers) {
    out.Trackers.push_back(t.url);
    out.TrackerStates.push_back(trackerOf(t));
  }
  if (ti) {
    out.PieceLength = ti->piece_length();
    out.Pieces = ti->num_pieces();
    const lt::file_storage& fs = ti->files();
    for (lt::file_index_t i : fs.file_range()) {
      if (fs.file_flags(i) & lt::file_storage::flag_pad_file) continue;
      const auto k = static_cast<size_t>(static_cast<int>(i));
      out.Files.push_back(FileInfo{static_cast<int>(i), fs.file_path(i), fs.file_size(i),
                                   k < done.size() ? done[k] : 0, k >= prio.size() || prio[k] != lt::dont_download});
    }
  }
  return out;
}

std::vector<PeerInfo> PeersOf(const std::string& jobID) {
  std::vector<PeerInfo> out;
  auto e = findJob(jobID);
  if (!e) return out;
  std::vector<lt::peer_info> peers;
  if (!guarded([&] { e->h.get_peer_info(peers); })) return out;
  for (const auto& p : peers) {
    PeerInfo info;
    info.IP = p.ip.address().to_string();
    info.Port = p.ip.port();
    info.PeerID = lt::aux::to_hex(p.pid);
    info.AmChoking = static_cast<bool>(p.flags & lt::peer_info::choked);
    info.PeerChoking = static_cast<bool>(p.flags & lt::peer_info::remote_choked);
    info.Client = p.client;
    info.DownSpeed = p.payload_down_speed;
    info.UpSpeed = p.payload_up_speed;
    info.Progress = p.progress;
    info.Seed = static_cast<bool>(p.flags & lt::peer_info::seed);
    info.Bitfield = bitfieldHex(p.pieces);
    out.push_back(std::move(info));
  }
  return out;
}

bool SessionRunning() {
  State& st = state();
  std::lock_guard lk(st.mu);
  return st.liveGens > 0;
}

void ListenOnly(const std::string& listenInterface) {
  State& st = state();
  std::lock_guard lk(st.mu);
  st.loopback = listenInterface;
}

void setCheckpointPeriodForTest(Clock::duration d) {
  checkpointNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

int fileChecksForTest() { return fileChecks.load(); }

std::optional<lt::settings_pack> sessionSettingsForTest() {
  State& st = state();
  std::lock_guard lk(st.mu);
  if (!st.gen) return std::nullopt;
  return st.gen->ses->get_settings();
}

std::optional<lt::torrent_handle> handleForTest(const std::string& jobID) {
  auto e = findJob(jobID);
  if (!e) return std::nullopt;
  return e->h;
}

}  // namespace corvel::torrent
