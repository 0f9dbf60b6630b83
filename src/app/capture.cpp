// Links entering the queue: browser requests from the instance socket, the page's add dialog and
// the one-click add of a copied link; and the store of captures waiting for the user's answer.
#include <curl/curl.h>
#include <re2/re2.h>

#include "app/app.h"
#include "base/strings.h"
#include "core/checksum.h"
#include "torrent/intake.h"

namespace corvel::app {

namespace {

// The last path element of a name the browser suggested; both slashes separate elements.
std::string lastElement(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  // With trailing slashes gone, "a\b/c.zip/" yields "c.zip". A name made of slashes alone yields
  // "".
  size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

const RE2& linkPrefix() {
  // Magnet links too: the torrent engine runs them like any other link.
  static const RE2 re("^((https?|ftp)://|magnet:\\?)");
  return re;
}

queue::HeaderValues headersOf(const ipc::Job& request) {
  return request.headers ? *request.headers : queue::HeaderValues{};
}

// A grabbed page's headers as one of its links gets them: the page as Referer and the browser's
// User-Agent for every link, and only the cookies the browser keeps for that link's own host
// (sent as "Cookie@" + host, a name no real header can have).
queue::HeaderValues grabbedHeadersFor(const queue::HeaderValues& page, const std::string& host) {
  queue::HeaderValues out;
  for (const auto& [name, value] : page) {
    const std::string lower = ToLower(name);
    if (lower == "referer" || lower == "user-agent") out[name] = value;
    else if (!host.empty() && lower == "cookie@" + host) out["Cookie"] = value;
  }
  return out;
}

// The lower-case host of a link, or "" when it has none.
std::string hostOf(const std::string& link) {
  // The handle is freed on every return path. The host string is a separate allocation that needs
  // its own curl_free.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, link.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return "";
  }
  std::string out = ToLower(host);
  curl_free(host);
  return out;
}

// A .torrent file on this computer: a path or file:// link whose file is named *.torrent (the
// torrent engine reads any file:// link as one, so the name is checked here).
bool localTorrent(const std::string& link) {
  return torrent::sourceOf(link) == torrent::Source::file && HasSuffixFold(torrent::localPath(link), ".torrent");
}

}  // namespace

std::string App::newPendingId() {
  auto now = opts.now ? opts.now() : std::chrono::system_clock::now();
  // The id is the time in nanoseconds, pushed past the last one if needed. With 100 used last, a
  // clock reading of 100, or of 90 after being set back, gives 101.
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Two captures within one clock step must not share an id (pendMu held).
  if (ns <= lastPendingNs) ns = lastPendingNs + 1;
  lastPendingNs = ns;
  return "p" + std::to_string(ns);
}

Error App::fromBrowser(const ipc::Job& request) {
  const std::string filename = lastElement(request.filename);
  const bool started = shellHandle() != nullptr;
  if (!started && !request.action.empty()) {
    return Error::New("Corvel Download Manager is still starting — try again in a moment");
  }
  if (isBlocked()) {
    ShowWindow();
    return Error::New("Corvel Download Manager needs an update before it can download");
  }
  if (request.action == "grab") {
    grab::Result list = grab::FromURLs(request.links, request.title);
    Json offer = grab::ToJson(list);
    // The page's headers wait, as a capture does, for the links the user picks from the list.
    if (request.headers && !request.headers->empty()) {
      std::lock_guard lk(pendMu);
      std::string id = newPendingId();
      pending[id] = request;
      offer["pendingId"] = id;
    }
    ShowWindow();
    emit("grab:open", offer);
    return {};
  }
  if (request.action == "show") {
    ShowWindow();
    return {};
  }
  settings::Settings s = settings();
  if (s.AskOnCapture && started) {
    ipc::Job kept = request;
    kept.filename = filename;
    kept.action.clear();  // a download: no other word may make it read as the page's own headers
    std::string id;
    {
      std::lock_guard lk(pendMu);
      id = newPendingId();
      pending[id] = std::move(kept);
    }
    ShowWindow();
    Json offer = Json::object();
    offer["id"] = id;
    offer["url"] = request.url;
    offer["filename"] = filename;
    emit("capture:confirm", offer);
    return {};
  }
  queue::AddOptions o;
  o.Dir = request.dir.empty() ? s.DownloadDir : request.dir;
  o.AutoSort = request.dir.empty() ? s.AutoSort : false;
  o.Filename = filename;
  return mgr->AddWith(request.url, headersOf(request), o).error();
}

Result<AddResult> App::AddURLs(const std::vector<std::string>& lines, const AddRequest& request) {
  queue::AddOptions o = request.options;
  if (o.Dir.empty()) o.Dir = settings().DownloadDir;
  if (lines.size() > 1) {  // a name, a checksum, mirrors and a torrent's file choice belong to one link
    o.Filename.clear();
    o.Checksum.clear();
    o.Mirrors.clear();
    o.TorrentSkip.clear();
  }
  // A mistyped checksum is refused now rather than after the whole download.
  if (std::string sum = queue::normalizeChecksum(o.Checksum); !sum.empty()) {
    if (Error e = core::CheckChecksum(sum)) return e;
  }
  // Headers the user typed in the dialog come as a pending entry of action "page" (made and
  // dropped by the binding around this one call, its url naming the capture being confirmed, if
  // any); they go to every link and win over a capture's.
  queue::HeaderValues typed;
  std::string captureId = request.pendingId;
  queue::HeaderValues headers;
  std::string capturedHost;
  bool fromPending = false;
  bool fromGrab = false;
  {
    std::lock_guard lk(pendMu);
    if (auto it = pending.find(request.pendingId); it != pending.end() && it->second.action == "page") {
      typed = headersOf(it->second);
      captureId = it->second.url;
    }
    if (auto it = captureId.empty() ? pending.end() : pending.find(captureId); it != pending.end()) {
      headers = headersOf(it->second);
      capturedHost = hostOf(it->second.url);
      fromPending = true;
      fromGrab = it->second.action == "grab";
    }
  }
  auto capturedFor = [&](const std::string& link) -> queue::HeaderValues {
    if (!fromPending) return {};
    const std::string host = hostOf(link);
    if (fromGrab) return grabbedHeadersFor(headers, host);
    // The browser's cookies and sign-in belong to the captured link's host: links the user typed
    // beside it for other hosts never receive them.
    return !capturedHost.empty() && host == capturedHost ? headers : queue::HeaderValues{};
  };
  auto headersFor = [&](const std::string& link) {
    queue::HeaderValues out = capturedFor(link);
    for (const auto& typedHeader : typed) {
      const std::string& name = typedHeader.first;  // a structured binding cannot be captured in C++20
      // One value per name, whatever letter case the browser and the user wrote it in.
      std::erase_if(out, [&](const auto& kv) { return EqualFold(kv.first, name); });
      out[name] = typedHeader.second;
    }
    return out;
  };

  AddResult result;
  Error firstErr;
  for (const std::string& line : lines) {
    std::string text(TrimSpace(line));
    // A .torrent file on this computer (a path or a file:// link, as a dropped or opened file
    // comes) is taken too; other local files are not links to download.
    if (!RE2::PartialMatch(ToLower(text), linkPrefix()) && !localTorrent(text)) continue;
    if (!request.allowDuplicates && mgr->HasURL(text)) {
      result.duplicates.push_back(text);
      continue;
    }
    auto id = mgr->AddWith(text, headersFor(text), o);
    if (!id.ok()) {
      firstErr = id.error();  // the download list could not be saved: the next lines would not be either
      break;
    }
    ++result.added;
  }

  if (fromPending && result.added > 0) {
    std::lock_guard lk(pendMu);
    pending.erase(captureId);
  }
  if (result.added == 0 && result.duplicates.empty() && !firstErr) {
    return Error::New("no http(s) or ftp links found");
  }
  if (firstErr) return firstErr;
  return result;
}

Result<std::string> App::AddURL(const std::string& url) {
  settings::Settings s = settings();
  queue::AddOptions o;
  o.Dir = s.DownloadDir;
  o.AutoSort = s.AutoSort;
  return mgr->AddWith(url, {}, o);
}

void App::DiscardPending(const std::string& pendingId) {
  std::lock_guard lk(pendMu);
  // Erasing an unknown or already used id does nothing.
  pending.erase(pendingId);
}

Result<AddRequest> AddRequestFromJson(const Json& j) {
  AddRequest r;
  if (j.is_null()) return r;
  if (!j.is_object()) return Error::New("the add request must be an object");
  auto o = queue::AddOptionsFromJson(j);
  if (!o.ok()) return o.error();
  r.options = *o;
  // A missing key and a null both keep the default, false here and an empty id below.
  if (auto it = j.find("allowDuplicates"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Error::New("add options: field \"allowDuplicates\": want true or false");
    r.allowDuplicates = it->get<bool>();
  }
  if (auto it = j.find("pendingId"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Error::New("add options: field \"pendingId\": want a string");
    r.pendingId = it->get<std::string>();
  }
  return r;
}

Json ToJson(const AddResult& r) {
  Json j = Json::object();
  j["added"] = r.added;
  j["duplicates"] = r.duplicates.empty() ? Json(nullptr) : Json(r.duplicates);
  return j;
}

}  // namespace corvel::app
