// The binding table: each bound method by name, its JSON arguments checked before anything
// changes, its result in the JSON form the page expects.
#include <algorithm>
#include <climits>

#include "app/app.h"
#include "base/strings.h"
#include "queue/store.h"
#include "torrent/torrent.h"

namespace corvel::app {

namespace {

// The arguments of one call, with messages that name the method and the argument.
class Args {
 public:
  // Keeps a reference to the JSON, not a copy, so an Args must not outlive the call it was made
  // for.
  Args(std::string method, const Json& args) : method_(std::move(method)), args_(args) {}

  // Has to run before the accessors below: they index the list without looking at its size.
  Error count(size_t n) const {
    if (!args_.is_array()) return Errorf("%s: the arguments must be a list", method_);
    if (args_.size() != n) {
      return Errorf("%s: expected %d argument%s, got %d", method_, n, n == 1 ? "" : "s", args_.size());
    }
    return {};
  }
  Result<std::string> text(size_t i) const {
    const Json& v = args_[i];
    if (!v.is_string()) return fail(i, "a string");
    return v.get<std::string>();
  }
  Result<int64_t> integer(size_t i) const {
    const Json& v = args_[i];
    // JSON numbers above INT64_MAX are stored unsigned and would turn negative in the conversion.
    // 9223372036854775808 is therefore refused, and so is 3.0, which is stored as a float.
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
      return v.get<int64_t>();
    }
    return fail(i, "a whole number");
  }
  // A list of strings; null counts as an empty list.
  Result<std::vector<std::string>> texts(size_t i) const {
    const Json& v = args_[i];
    if (v.is_null()) return std::vector<std::string>{};
    // all_of holds for an empty list, so [] passes. One element of another type refuses the whole
    // argument.
    if (!v.is_array() || !std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); })) {
      return fail(i, "a list of strings");
    }
    return v.get<std::vector<std::string>>();
  }
  const Json& operator[](size_t i) const { return args_[i]; }
  Error fail(size_t i, std::string_view what) const {
    // Positions are counted from 1 in messages: index 0 is reported as "argument 1".
    return Errorf("%s: argument %d must be %s", method_, i + 1, what);
  }
  Error wrap(size_t i, const Error& cause) const {
    return Errorf("%s: argument %d: %w", method_, i + 1, cause);
  }

 private:
  std::string method_;
  const Json& args_;
};

// The page's settings record over base: each known key (letter case ignored) must have its
// field's type; unknown keys are ignored.
Result<settings::Settings> settingsFrom(const Args& a, size_t i, const settings::Settings& base) {
  const Json& v = a[i];
  if (!v.is_object()) return a.fail(i, "a settings object");
  // The current settings, written as JSON, serve as the table of known keys and their types, so a
  // field added to ToJson is checked here without a second list.
  const Json shape = settings::ToJson(base);
  for (auto it = v.begin(); it != v.end(); ++it) {
    // A null skips the type check, whatever the type of its field.
    if (it->is_null()) continue;
    for (auto f = shape.begin(); f != shape.end(); ++f) {
      if (!EqualFold(it.key(), f.key())) continue;
      // A field that is neither text nor boolean is taken for a whole number, so 1.5 is refused
      // there. A field of another kind would need its own case.
      bool same = f->is_string()    ? it->is_string()
                  : f->is_boolean() ? it->is_boolean()
                                    : it->is_number_integer();
      if (!same) {
        const char* want = f->is_string() ? "a string" : f->is_boolean() ? "true or false" : "a whole number";
        return a.wrap(i, Errorf("%q must be %s", f.key(), want));
      }
      break;
    }
  }
  // The merge starts from the settings in force, so a partial record changes just what it names.
  // The types were checked above, before anything is merged.
  settings::Settings s = base;
  settings::MergeJson(v, s);
  // The page never sees the secret: a blank one keeps the secret in force, a new one replaces
  // it (hashed when saved), and "rpcSecretSet": false with a blank one removes it.
  if (s.RpcSecret.empty()) {
    // A missing flag, one of another type, or true keeps the current secret. Only an explicit
    // false clears it, so a page that merely sends back a blank field loses nothing.
    const Json* set = FindKeyCI(v, "rpcSecretSet");
    s.RpcSecret = set && set->is_boolean() && !set->get<bool>() ? "" : base.RpcSecret;
  }
  return s;
}

// Request headers as the page sends them: an object of names and text values; null or a missing
// key is none.
Result<queue::HeaderValues> headerValues(const Json& v) {
  queue::HeaderValues out;
  if (v.is_null()) return out;
  if (!v.is_object()) return Errorf("%q must be an object of header names and values", "headers");
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it->is_string()) return Errorf("header %q must have a text value", it.key());
    out[it.key()] = it->get<std::string>();
  }
  return out;
}

// A job's own values to change: each key present is changed, each left out stays as it is.
Result<queue::OptionChange> optionChangeFrom(const Args& a, size_t i) {
  const Json& v = a[i];
  if (!v.is_object()) return a.fail(i, "an object of options");
  queue::OptionChange c;
  auto whole = [&](const char* key) -> Result<std::optional<int64_t>> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::optional<int64_t>{};
    if (!it->is_number_integer()) return a.wrap(i, Errorf("%q must be a whole number", key));
    return std::optional<int64_t>(it->get<int64_t>());
  };
  auto connections = whole("connections");
  if (!connections.ok()) return connections.error();
  if (*connections) {
    // Held within int so that the queue's own range check refuses (and names) a huge value.
    c.Connections = static_cast<int>(std::clamp<int64_t>(**connections, INT_MIN, INT_MAX));
  }
  auto limit = whole("speedLimit");
  if (!limit.ok()) return limit.error();
  c.SpeedLimit = *limit;
  if (auto it = v.find("headers"); it != v.end() && !it->is_null()) {
    auto h = headerValues(*it);
    if (!h.ok()) return a.wrap(i, h.error());
    c.Headers = std::move(*h);
  }
  if (auto it = v.find("mirrors"); it != v.end() && !it->is_null()) {
    if (!it->is_array() || !std::all_of(it->begin(), it->end(), [](const Json& e) { return e.is_string(); })) {
      return a.wrap(i, Errorf("%q must be a list of links", "mirrors"));
    }
    c.Mirrors = it->get<std::vector<std::string>>();
  }
  return c;
}

// The answer of methods that have nothing to return: JSON null.
Json none() { return Json(nullptr); }

// Turns a result into the handler's reply: the error passes through unchanged, a value becomes
// JSON. This suits types that Json can hold directly; others go through their own ToJson in the
// handler.
template <class T>
Result<Json> orError(const Result<T>& r) {
  if (!r.ok()) return r.error();
  return Json(*r);
}

// For calls that report just success or failure; success becomes null.
Result<Json> orError(const Error& e) {
  if (e) return e;
  return none();
}

// On an error the page gets the message alone, and the settings carried beside it are dropped. On
// success they go out through ToPageJson, the form GetSettings uses too.
Result<Json> settingsResult(const App::SettingsResult& r) {
  if (r.err) return r.err;
  return settings::ToPageJson(r.settings);
}

// ---- torrents as the page shows them ----

bool isTorrent(const core::Job& j) { return j.Kind == torrent::kindTorrent || torrent::IsTorrentLink(j.URL); }

Json filesJson(const std::vector<torrent::FileInfo>& files) {
  Json out = Json::array();
  for (const auto& f : files) {
    out.push_back({{"index", f.Index}, {"path", f.Path}, {"size", f.Size}, {"done", f.Done}, {"selected", f.Selected}});
  }
  return out;
}

Json infoJson(const torrent::TorrentInfo& t) {
  return {{"infoHash", t.InfoHash}, {"name", t.Name},         {"hasMetadata", t.HasMetadata},
          {"multiFile", t.MultiFile}, {"size", t.Size},       {"pieceLength", t.PieceLength},
          {"pieces", t.Pieces},     {"files", filesJson(t.Files)}, {"trackers", t.Trackers}};
}

// What a list row shows of a torrent in the session.
Json rowJson(const torrent::TorrentStatus& t) {
  return {{"downSpeed", t.DownloadSpeed}, {"upSpeed", t.UploadSpeed}, {"peers", t.Peers},
          {"seeds", t.Seeds},            {"seeding", t.Seeding},     {"uploaded", t.Uploaded}};
}

// A job as the page gets it: the record, and for a torrent in the session its row's figures.
Json pageJob(const core::Job& j) {
  Json out = core::ToJson(j);
  if (!isTorrent(j)) return out;
  out["kind"] = std::string(torrent::kindTorrent);
  if (auto t = torrent::StatusOf(j.ID)) out["torrent"] = rowJson(*t);
  return out;
}

// Everything the drawer shows of a torrent job: live from the session while it runs or seeds,
// else what its resume data keeps, else (never started) what its .torrent file holds.
Result<Json> torrentDetails(const core::Job& job) {
  if (auto t = torrent::StatusOf(job.ID)) {
    Json peers = Json::array();
    for (const auto& p : torrent::PeersOf(job.ID)) {
      peers.push_back({{"ip", p.IP}, {"port", p.Port}, {"client", p.Client}, {"downSpeed", p.DownSpeed},
                       {"upSpeed", p.UpSpeed}, {"progress", p.Progress}, {"seed", p.Seed}});
    }
    Json out = rowJson(*t);
    out.update({{"live", true}, {"infoHash", t->InfoHash}, {"name", t->Name}, {"multiFile", t->MultiFile},
                {"pieceLength", t->PieceLength}, {"pieces", t->Pieces}, {"bitfield", t->Bitfield},
                {"files", filesJson(t->Files)}, {"trackers", t->Trackers}, {"peerList", peers}});
    Json trackers = Json::array();
    for (const auto& tr : t->TrackerStates) {
      trackers.push_back({{"url", tr.URL}, {"state", tr.State}, {"message", tr.Message},
                          {"nextAnnounce", tr.NextAnnounce}});
    }
    out["trackerStates"] = trackers;
    return out;
  }
  std::optional<torrent::TorrentInfo> info = torrent::SavedInfo(job);
  if (!info && torrent::sourceOf(job.URL) == torrent::Source::file) {
    auto inspected = torrent::Inspect(Context::Background().WithTimeout(std::chrono::seconds(30)), job.URL);
    if (!inspected.ok()) return inspected.error();
    info = std::move(*inspected);
    for (auto& f : info->Files) {
      f.Selected = std::find(job.TorrentSkip.begin(), job.TorrentSkip.end(), f.Index) == job.TorrentSkip.end();
    }
  }
  Json out = info ? infoJson(*info) : Json{{"hasMetadata", false}, {"files", Json::array()}, {"trackers", Json::array()}};
  out["live"] = false;
  return out;
}

}  // namespace

shell::Bindings App::Bindings() {
  shell::Bindings b;
  // Methods without arguments.
  auto plain = [&](const std::string& name, std::function<Result<Json>()> fn) {
    b[name] = [name, fn = std::move(fn)](const Json& args) -> Result<Json> {
      if (Error e = Args(name, args).count(0)) return e;
      return fn();
    };
  };
  // Methods taking one job id.
  auto byID = [&](const std::string& name, std::function<Result<Json>(const std::string&)> fn) {
    b[name] = [name, fn = std::move(fn)](const Json& args) -> Result<Json> {
      Args a(name, args);
      if (Error e = a.count(1)) return e;
      auto id = a.text(0);
      if (!id.ok()) return id.error();
      return fn(*id);
    };
  };

  b["AddURL"] = [this](const Json& args) -> Result<Json> {
    Args a("AddURL", args);
    if (Error e = a.count(1)) return e;
    auto url = a.text(0);
    if (!url.ok()) return url.error();
    return orError(AddURL(*url));
  };
  b["AddURLs"] = [this](const Json& args) -> Result<Json> {
    Args a("AddURLs", args);
    if (Error e = a.count(2)) return e;
    auto lines = a.texts(0);
    if (!lines.ok()) return lines.error();
    auto req = AddRequestFromJson(a[1]);
    if (!req.ok()) return a.wrap(1, req.error());
    auto typed = headerValues(a[1].is_object() ? a[1].value("headers", Json(nullptr)) : Json(nullptr));
    if (!typed.ok()) return a.wrap(1, typed.error());
    if (!typed->empty()) {
      // The dialog's own headers reach AddURLs as a capture's do: in a pending entry of their own
      // (see AddURLs), which names the capture they join, if any.
      ipc::Job own;
      own.action = "page";
      own.url = req->pendingId;
      own.headers = *typed;
      std::lock_guard lk(pendMu);
      req->pendingId = newPendingId();
      pending[req->pendingId] = std::move(own);
    }
    auto r = AddURLs(*lines, *req);
    if (!typed->empty()) {
      std::lock_guard lk(pendMu);
      pending.erase(req->pendingId);
    }
    if (!r.ok()) return r.error();
    return ToJson(*r);
  };
  plain("AppVersion", [] { return Json(kVersion); });
  // A removed torrent leaves the session with what it kept: the queue sees to it.
  byID("Cancel", [this](const std::string& id) { return orError(mgr->Cancel(id)); });
  plain("CancelWhenDone", [this] {
    CancelWhenDone();
    return none();
  });
  b["ChangeURL"] = [this](const Json& args) -> Result<Json> {
    Args a("ChangeURL", args);
    if (Error e = a.count(2)) return e;
    auto id = a.text(0);
    if (!id.ok()) return id.error();
    auto url = a.text(1);
    if (!url.ok()) return url.error();
    return orError(mgr->ChangeURL(*id, *url));
  };
  b["ChangeOptions"] = [this](const Json& args) -> Result<Json> {
    Args a("ChangeOptions", args);
    if (Error e = a.count(2)) return e;
    auto id = a.text(0);
    if (!id.ok()) return id.error();
    auto change = optionChangeFrom(a, 1);
    if (!change.ok()) return change.error();
    if (Error e = mgr->ChangeOptions(*id, *change)) return e;
    // The record as it stands now, so the page shows what was applied without waiting for an event.
    auto job = mgr->Get(*id);
    return job ? pageJob(*job) : none();
  };
  plain("ChooseFolder", [this] { return orError(ChooseFolder()); });
  // The add dialog's "Open .torrent…": the path chosen, "" when the user cancelled.
  plain("ChooseTorrentFile", [this]() -> Result<Json> {
    shell::Shell* s = shellHandle();
    if (!s) return Error::New("the window is not open yet");
    shell::DialogOptions d;
    d.title = "Open a torrent";
    d.filters = {{"Torrent files (*.torrent)", {"*.torrent"}}, {"All files", {"*"}}};
    return orError(s->ChooseOpenFile(d));
  });
  plain("ClearCompleted", [this] {
    mgr->ClearCompleted();
    return none();
  });
  byID("DiscardPending", [this](const std::string& id) {
    DiscardPending(id);
    return none();
  });
  b["ExportList"] = [this](const Json& args) -> Result<Json> {
    Args a("ExportList", args);
    if (Error e = a.count(1)) return e;
    auto ids = a.texts(0);
    if (!ids.ok()) return ids.error();
    return orError(ExportList(*ids));
  };
  plain("GetAppInfo", [this] { return GetAppInfo(); });
  plain("GetSettings", [this] { return settings::ToPageJson(settings()); });
  plain("GetStats", [this] { return queue::ToJson(mgr->Stats()); });
  plain("GetUpdateStatus", [this] { return update::ToJson(GetUpdateStatus()); });
  plain("GetWhenDone", [this] { return Json(GetWhenDone()); });
  byID("GrabLinks", [this](const std::string& address) -> Result<Json> {
    auto r = GrabLinks(address);
    if (!r.ok()) return r.error();
    return grab::ToJson(*r);
  });
  b["HashFile"] = [this](const Json& args) -> Result<Json> {
    Args a("HashFile", args);
    if (Error e = a.count(2)) return e;
    auto id = a.text(0);
    if (!id.ok()) return id.error();
    auto algo = a.text(1);
    if (!algo.ok()) return algo.error();
    return orError(HashFile(*id, *algo));
  };
  plain("HideWindow", [this] {
    HideWindow();
    return none();
  });
  plain("ImportList", [this] { return orError(ImportList()); });
  byID("InspectTorrent", [](const std::string& link) -> Result<Json> {
    // Only what the add dialog would add: a local file is read only when it is named *.torrent.
    const auto source = torrent::sourceOf(link);
    if (source == torrent::Source::none ||
        (source == torrent::Source::file && !HasSuffixFold(torrent::localPath(link), ".torrent"))) {
      return Error::New("not a magnet link or a .torrent file: paste a magnet: link or a .torrent file's address or path");
    }
    auto r = torrent::Inspect(Context::Background().WithTimeout(std::chrono::seconds(60)), link);
    if (!r.ok()) return r.error();
    return infoJson(*r);
  });
  plain("ListJobs", [this] {
    Json list = Json::array();
    for (const core::Job& j : mgr->List()) list.push_back(pageJob(j));
    return list;
  });
  b["Move"] = [this](const Json& args) -> Result<Json> {
    Args a("Move", args);
    if (Error e = a.count(2)) return e;
    auto id = a.text(0);
    if (!id.ok()) return id.error();
    auto direction = a.text(1);
    if (!direction.ok()) return direction.error();
    return orError(mgr->Move(*id, *direction));
  };
  plain("OpenDownloadsFolder", [this] { return orError(OpenDownloadsFolder()); });
  plain("OpenExtensionFolder", [this] { return orError(OpenExtensionFolder()); });
  byID("OpenFile", [this](const std::string& id) { return orError(OpenFile(id)); });
  byID("OpenFolder", [this](const std::string& id) { return orError(OpenFolder(id)); });
  byID("OpenURL", [this](const std::string& url) {
    OpenURL(url);
    return none();
  });
  plain("OpenUpdatePage", [this] {
    OpenUpdatePage();
    return none();
  });
  byID("Pause", [this](const std::string& id) { return orError(mgr->Pause(id)); });
  plain("PauseAll", [this] {
    mgr->PauseAll();
    return none();
  });
  plain("Quit", [this] {
    Quit();
    return none();
  });
  byID("Remove", [this](const std::string& id) {
    mgr->Remove(id);
    return none();
  });
  byID("Restart", [this](const std::string& id) { return orError(mgr->Restart(id)); });
  byID("Resume", [this](const std::string& id) { return orError(mgr->Resume(id)); });
  plain("ResumeAll", [this] {
    mgr->ResumeAll();
    return none();
  });
  b["SaveSettings"] = [this](const Json& args) -> Result<Json> {
    Args a("SaveSettings", args);
    if (Error e = a.count(1)) return e;
    // Keys the page leaves out keep the values in force.
    auto s = settingsFrom(a, 0, settings());
    if (!s.ok()) return s.error();
    return settingsResult(SaveSettings(*s));
  };
  b["SetTorrentFiles"] = [this](const Json& args) -> Result<Json> {
    Args a("SetTorrentFiles", args);
    if (Error e = a.count(2)) return e;
    auto id = a.text(0);
    if (!id.ok()) return id.error();
    const Json& v = a[1];
    if (!v.is_array() || !std::all_of(v.begin(), v.end(), [](const Json& e) {
          return e.is_number_integer() && e.get<int64_t>() >= 0 && e.get<int64_t>() <= INT_MAX;
        })) {
      return a.fail(1, "a list of file numbers");
    }
    // Taken by the running torrent, or kept for the next run of a paused or queued one.
    return orError(mgr->ChangeOptions(*id, {.TorrentSkip = v.get<std::vector<int>>()}));
  };
  b["SetSpeedLimit"] = [this](const Json& args) -> Result<Json> {
    Args a("SetSpeedLimit", args);
    if (Error e = a.count(1)) return e;
    auto kb = a.integer(0);
    if (!kb.ok()) return kb.error();
    return settingsResult(SetSpeedLimit(*kb));
  };
  byID("SetWhenDone", [this](const std::string& action) { return Json(SetWhenDone(action)); });
  plain("ShowWindow", [this] {
    ShowWindow();
    return none();
  });
  byID("StopSeeding", [](const std::string& id) { return orError(torrent::StopSeeding(id)); });
  byID("TorrentDetails", [this](const std::string& id) -> Result<Json> {
    auto job = mgr->Get(id);
    if (!job) return Errorf("no such job: %s", id);
    if (!isTorrent(*job)) return Errorf("%s is not a torrent", id);
    return torrentDetails(*job);
  });
  // The row figures of every torrent in the session, by job id: seeding jobs are "done" and the
  // queue reports nothing more of them, so the page asks for these while any torrent is busy.
  plain("TorrentStats", [this] {
    std::vector<std::string> ids;
    mgr->ForEach([&](const core::Job& j) {
      if (isTorrent(j)) ids.push_back(j.ID);
    });
    Json out = Json::object();
    for (const std::string& id : ids) {
      if (auto t = torrent::StatusOf(id)) out[id] = rowJson(*t);
    }
    return out;
  });
  plain("ToggleSpeedLimit", [this] { return settingsResult(ToggleSpeedLimit()); });
  return b;
}

}  // namespace corvel::app
