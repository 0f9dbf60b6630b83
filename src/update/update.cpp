/*
 * Asks the update endpoint for the latest version and reports whether the running one is older.
 * Check fills in the default options and calls check, which runs one libcurl transfer under a time
 * limit while the Transfer callbacks collect the status line and a bounded body. A 200 answer goes
 * to parseReply, which validates the JSON fields and uses Compare to set Outdated; other outcomes
 * come back as errors.
 */
#include "update/update.h"

#include <curl/curl.h>

#include <charconv>
#include <cstdlib>
#include <memory>

#include "base/strings.h"

namespace corvel::update {

namespace {

constexpr size_t maxReplyBytes = 65536;

// The reason phrase for a status line that came without one (HTTP/2 sends none).
const char* reasonPhrase(long code) {
  switch (code) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
  }
  return "";
}

// One transfer: the status line of the last answer and at most maxReplyBytes of its body.
struct Transfer {
  std::string statusLine;  // "503 Service Unavailable"
  std::string body;
  bool stoppedEarly = false;  // we ended the transfer ourselves (not 200, or body cap reached)

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    // libcurl passes the header lines of every answer, redirects included, so each new status line
    // replaces the one before and the last answer's remains.
    if (line.substr(0, 5) == "HTTP/") {
      size_t space = line.find(' ');
      t->statusLine = space == std::string_view::npos ? "" : std::string(TrimSpace(line.substr(space + 1)));
    }
    return size * n;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // This cannot wrap below zero, because the body never grows past maxReplyBytes. With 65000
    // bytes held and 1000 arriving, room is 536: those are kept and the transfer stops.
    size_t room = maxReplyBytes - t->body.size();
    if (code != 200 || size * n > room) {
      if (code == 200) t->body.append(data, room);
      t->stoppedEarly = true;
      // Returning less than was offered makes libcurl fail with CURLE_WRITE_ERROR; stoppedEarly
      // lets check tell this deliberate stop from a real failure.
      return 0;  // the rest is not read
    }
    t->body.append(data, size * n);
    return size * n;
  }

  // Must be set before the transfer starts, since onBody asks this handle for the response code.
  CURL* easy = nullptr;
};

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Reads a text or flag member of the reply; absent or null leaves the field alone.
Error readField(const Json& reply, std::string_view key, std::string& out) {
  const Json* v = FindKeyCI(reply, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Errorf("update reply: %q is not a text", key);
  out = v->get<std::string>();
  return {};
}

Error readField(const Json& reply, std::string_view key, bool& out) {
  const Json* v = FindKeyCI(reply, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return Errorf("update reply: %q is not true or false", key);
  out = v->get<bool>();
  return {};
}

}  // namespace

Json ToJson(const Status& s) {
  return Json{{"current", s.Current}, {"latest", s.Latest},     {"force", s.Force},
              {"url", s.URL},         {"message", s.Message}, {"outdated", s.Outdated}};
}

std::optional<std::vector<int64_t>> parse(std::string_view text) {
  text = TrimSpace(text);
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::vector<int64_t> numbers;
  for (const std::string& piece : Split(text, '.')) {
    std::string_view digits = piece;
    // from_chars does not accept a leading plus sign, so it is taken off first.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Each piece must be a whole number: 1.2-beta fails because parsing stops at the dash, and a
    // value too big for int64_t fails through ec. from_chars does accept a minus sign, hence the
    // test of n.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n < 0) return std::nullopt;
    numbers.push_back(n);
  }
  return numbers;
}

// Pieces compare as numbers and missing ones count as 0: 1.10 is newer than 1.9, and 1.2 equals
// 1.2.0. The result is also 0 when either text is not a version, so callers that care must call
// parse first.
int Compare(std::string_view a, std::string_view b) {
  auto va = parse(a), vb = parse(b);
  if (!va || !vb) return 0;
  for (size_t i = 0; i < std::max(va->size(), vb->size()); i++) {
    int64_t x = i < va->size() ? (*va)[i] : 0;
    int64_t y = i < vb->size() ? (*vb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

CheckOptions defaultCheckOptions() {
  CheckOptions options;
  // CORVEL_UPDATE_URL in the environment replaces the built-in endpoint (a mirror, a closed
  // network, or a test that must not reach outside the machine).
  const char* endpoint = std::getenv("CORVEL_UPDATE_URL");
  // A variable that is set but empty counts as not set.
  options.endpoint = endpoint && *endpoint ? endpoint : CORVEL_UPDATE_URL;
  return options;
}

corvel::Result<Status> Check(const Context& ctx, std::string_view current) {
  return check(ctx, current, defaultCheckOptions());
}

corvel::Result<Status> check(const Context& parent, std::string_view current, const CheckOptions& options) {
  // A static local, so libcurl's global setup runs once, on the first check, even when several
  // threads arrive together.
  static CurlInit init;
  Context ctx = parent.WithTimeout(options.limit);
  struct Release {
    Context ctx;
    // Cancels the derived context on every way out. As release is declared first among the guards,
    // this happens after wake, detach and multi are gone.
    ~Release() { ctx.Cancel(); }
  } release{ctx};

  Transfer t;
  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  if (!easy) return Error::New("update check: out of memory");
  t.easy = easy.get();
  for (const std::string& h : {"User-Agent: CorvelDownloadManager/" + std::string(current),
                               std::string("Cache-Control: no-cache"), std::string("Accept:")})
    headers.reset(curl_slist_append(headers.release(), h.c_str()));
  std::string url = options.endpoint + "?v=" + std::string(current);
  char errbuf[CURL_ERROR_SIZE] = "";
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed, so the limit on schemes has to be set for them as well as for the
  // first address.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (!options.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.caFile.c_str());
  // Proxies come from the standard environment variables, as libcurl reads them by default.

  // Run on a multi handle so that cancelling the token wakes the wait at once.
  std::unique_ptr<CURLM, void (*)(CURLM*)> multi(curl_multi_init(), [](CURLM* m) { curl_multi_cleanup(m); });
  curl_multi_add_handle(multi.get(), e);
  struct Detach {
    CURLM* m;
    CURL* e;
    // The handle leaves multi before either is cleaned up, since detach is declared after both and
    // so destroyed first.
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), e};
  // curl_multi_wakeup may be called from another thread while the loop below polls. The callback
  // holds the bare multi pointer, so wake must stay declared after multi.
  CancelRegistration wake = ctx.OnCancel([m = multi.get()] { curl_multi_wakeup(m); });
  int running = 1;
  while (running) {
    // Tested before each round, so a cancel or the time limit returns the context's error, not one
    // from libcurl. A transfer that has just finished leaves the loop without this test.
    if (ctx.Done()) return ctx.Err();
    if (CURLMcode rc = curl_multi_perform(multi.get(), &running); rc != CURLM_OK)
      return Error::New(curl_multi_strerror(rc));
    if (running) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  CURLcode code = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued))
    if (msg->msg == CURLMSG_DONE) code = msg->data.result;
  // A deliberate stop is let through: an answer other than 200 is reported by its status below,
  // and a body cut at the cap goes to parseReply as it is.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.stoppedEarly))
    return Error::New(errbuf[0] ? errbuf : curl_easy_strerror(code));

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    std::string line = t.statusLine;
    // A status line without a phrase is just "404", with no space in it, and becomes "404 Not
    // Found". For a code reasonPhrase does not know, TrimSpace removes the space left at the end.
    if (line.find(' ') == std::string::npos) line = std::to_string(status) + " " + reasonPhrase(status);
    return Errorf("update server answered %s", TrimSpace(line));
  }

  return parseReply(t.body, current);
}

Result<Status> parseReply(std::string_view body, std::string_view current) {
  auto reply = ParseJson(body);
  if (!reply.ok()) return reply.error();
  // A null reply passes here but leaves latest empty, so it ends in the version error below.
  if (!reply->is_object() && !reply->is_null()) return Error::New("update reply: not a JSON object");
  std::string latest, page, message;
  bool force = false;
  if (reply->is_object()) {
    // All four reads run before the loop starts; the first error in this order is the one
    // returned.
    for (Error err : {readField(*reply, "latest", latest), readField(*reply, "force", force),
                      readField(*reply, "url", page), readField(*reply, "message", message)})
      if (err) return err;
  }
  latest = std::string(TrimSpace(latest));
  // Needed before Compare, which would give 0 for an unreadable version and make the program look
  // up to date.
  if (!parse(latest)) return Error::New("update server sent no usable version");
  // A link of another kind is dropped without failing the check; the prefix must be in lower case.
  if (page.rfind("https://", 0) != 0 && page.rfind("http://", 0) != 0) page.clear();

  Status s;
  s.Current = std::string(current);
  s.Latest = latest;
  s.Force = force;
  s.URL = page;
  s.Message = message;
  // With current 1.9 and latest 1.10 this is true. A current version that cannot be parsed gives
  // false, and Force is passed on independently of it.
  s.Outdated = Compare(current, latest) == -1;
  return s;
}

}  // namespace corvel::update
