#include "core/probe.h"

#include <curl/curl.h>
#include <re2/re2.h>

#include <charconv>
#include <memory>

#include "base/strings.h"
#include "core/naming.h"
#include "core/stall.h"

namespace corvel::core {

const char* const signInHosts[5] = {
    "accounts.google.com",        // Google accounts
    "login.microsoftonline.com",  // Microsoft online (work and school accounts)
    "login.live.com",             // Microsoft Live (personal accounts)
    "signin.aws.amazon.com",      // AWS console sign-in
    "appleid.apple.com",          // Apple ID
};

namespace {

const char* const pageExtensions[] = {"", ".html", ".htm", ".xhtml", ".php", ".asp", ".aspx", ".jsp", ".cgi", ".shtml"};

const char* const signInMessage =
    "the site sent a sign-in page instead of the file: sign in again in your browser, then click the "
    "download link again";

bool parseInt64(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos)
      return false;
  return true;
}

// The lower-cased "type/subtype" of a media type with well-formed parameters; "" otherwise.
std::string mediaType(std::string_view v) {
  auto semi = v.find(';');
  std::string mt = ToLower(TrimSpace(v.substr(0, semi)));
  auto slash = mt.find('/');
  if (slash == std::string::npos || !isToken(std::string_view(mt).substr(0, slash)) ||
      !isToken(std::string_view(mt).substr(slash + 1)))
    return "";
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  while (!(rest = TrimSpace(rest)).empty()) {
    if (rest.front() != ';') return "";
    rest = TrimSpace(rest.substr(1));
    if (rest.empty()) break;  // trailing semicolons are allowed
    auto eq = rest.find('=');
    if (eq == std::string_view::npos || !isToken(TrimSpace(rest.substr(0, eq)))) return "";
    rest = TrimSpace(rest.substr(eq + 1));
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; i++)
        if (rest[i] == '\\') i++;
      if (i >= rest.size()) return "";
      rest = rest.substr(i + 1);
    } else {
      size_t i = 0;
      while (i < rest.size() && rest[i] != ';' && rest[i] != ' ' && rest[i] != '\t') i++;
      if (!isToken(rest.substr(0, i))) return "";
      rest = rest.substr(i);
    }
  }
  return mt;
}

// Host (lower case, without port) and decoded path of an address; false when it does not parse.
bool hostAndPath(const std::string& url, std::string& host, std::string& path) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK)
    return false;
  auto part = [&](CURLUPart p, unsigned flags) {
    char* s = nullptr;
    std::string out;
    if (curl_url_get(u.get(), p, &s, flags) == CURLUE_OK && s) out = s;
    curl_free(s);
    return out;
  };
  host = ToLower(part(CURLUPART_HOST, 0));
  path = part(CURLUPART_PATH, CURLU_URLDECODE);
  return true;
}

// The extension of a name: from the last "." after the last "/" or "\", lower-cased.
std::string nameExtension(std::string_view name) {
  auto sep = name.find_last_of("/\\");
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "";
  return ToLower(name.substr(dot));
}

// Takes the head of the probe's answer and drains the rest of its short body. The stall guard
// runs from the start and is not re-armed by body bytes: a body that trickles in must not hold
// the probe, whose head is all that is needed.
class probeSink : public BodySink {
 public:
  explicit probeSink(const Context& parent) : ctx(parent.WithCancel()), guard(ctx) {}
  bool onResponse(const Response& r) override {
    resp = r;
    got = true;
    return true;
  }
  bool onBody(const char*, size_t n) override { return drain(drained, n); }

  Context ctx;
  stallGuard guard;
  Response resp;
  bool got = false;
  int64_t drained = 0;
};

}  // namespace

bool drain(int64_t& drained, size_t n) {
  drained += static_cast<int64_t>(n);
  return drained <= drainLimit;
}

bool parseContentRange(std::string_view value, contentRange& out) {
  static const RE2 pattern(R"(^bytes (\d+)-(\d+)/(\d+|\*)$)");
  return RE2::FullMatch(value, pattern, &out.start, &out.end, &out.total);
}

Result<Probe> DoProbe(const std::string& url, const Header& jobHeaders) {
  return DoProbe(Context::Background(), url, jobHeaders);
}

Result<Probe> DoProbe(const Context& ctx, const std::string& url, const Header& jobHeaders,
                      const std::string& site) {
  if (Error e = checkLink(url)) return Permanent(Errorf("invalid link: %w", e));
  Request req;
  req.url = url;
  req.site = site;
  applyHeaders(req.header, jobHeaders);
  req.header["Range"] = {"bytes=0-0"};
  probeSink sink(ctx);
  req.ctx = sink.ctx;
  Error err = httpClient().Get(req, sink);
  bool stalled = sink.guard.fired();
  sink.ctx.Cancel();
  if (ctx.Done()) return ctx.Err();
  // Once the head is in, a failure while draining the body does not matter.
  if (!sink.got) {
    // Connected, but the answer was unusable: say what was wrong with it.
    if (err && (err.Is(errHeaderTooLarge) || IsPermanent(err))) return err;
    if (stalled) err = sink.guard.wrap(err ? err : Error::New("no answer"));
    return Errorf("couldn't connect: %w", err ? err : Error::New("no answer"));
  }

  return ProbeOfAnswer(sink.resp);
}

Result<Probe> ProbeOfAnswer(const Response& r) {
  // RFC 9110: the one-byte range of an empty file cannot be satisfied, and the answer says
  // the file's length is 0.
  if (r.status == 416 && TrimSpace(r.get("Content-Range")) == "bytes */0") {
    Probe p;
    p.FinalURL = r.finalURL;
    p.Size = 0;
    p.ETag = std::string(r.get("Etag"));
    p.LastModified = std::string(r.get("Last-Modified"));
    p.Filename = deriveFilename(r.get("Content-Disposition"), p.FinalURL);
    return p;
  }
  if (r.status != 200 && r.status != 206) {
    Error e = Errorf("server returned %s", r.statusText);
    bool retryable = r.status == 408 || r.status == 429 || r.status >= 500;
    return retryable ? e : Permanent(e);
  }
  Probe p;
  p.FinalURL = r.finalURL;
  p.ETag = std::string(r.get("Etag"));
  p.LastModified = std::string(r.get("Last-Modified"));
  p.ContentType = std::string(r.get("Content-Type"));
  contentRange cr;
  int64_t total = 0;
  if (r.status == 206 && parseContentRange(r.get("Content-Range"), cr) && cr.total != "*" &&
      parseInt64(cr.total, total)) {
    p.Size = total;
    p.Ranges = true;
  }
  // The length of a partial answer is the part's, not the file's: only a whole answer tells it.
  int64_t length = 0;
  if (!p.Ranges && r.status == 200 && r.has("Content-Length") && r.get("Transfer-Encoding") != "chunked" &&
      parseInt64(r.get("Content-Length"), length))
    p.Size = length;
  p.Filename = deriveFilename(r.get("Content-Disposition"), p.FinalURL);
  return p;
}

Error PageInsteadOfFile(const Probe& p, const std::string& wanted) {
  std::string mt = mediaType(p.ContentType);
  if (mt != "text/html" && mt != "application/xhtml+xml") return {};
  std::string host, path;
  if (hostAndPath(p.FinalURL, host, path)) {
    static const RE2 signInPath(R"((?i)/(signin|sign-in|login|log-in|auth|sso|oauth2?)(/|$|\?))");
    for (const char* h : signInHosts)
      if (host == h) return Permanent(Error::New(signInMessage));
    if (RE2::PartialMatch(path, signInPath)) return Permanent(Error::New(signInMessage));
  }
  const std::string& name = wanted.empty() ? p.Filename : wanted;
  std::string ext = nameExtension(name);
  for (const char* e : pageExtensions)
    if (ext == e) return {};
  return Permanent(Errorf("the server sent a web page instead of %s: the link may have expired, open it in "
                          "your browser and try again",
                          name));
}

}  // namespace corvel::core
