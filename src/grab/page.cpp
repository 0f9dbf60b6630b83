#include <algorithm>

#include "base/strings.h"
#include "core/transport.h"
#include "grab/grab.h"

namespace corvel::grab {

namespace {

// Keeps the first maxPageBytes of a 200 answer's body; any other status ends the transfer.
class PageSink : public core::BodySink {
 public:
  bool onResponse(const core::Response& resp) override {
    answered = true;
    status = resp.status;
    statusText = resp.statusText;
    finalURL = resp.finalURL;
    return status == 200;
  }
  bool onBody(const char* data, size_t n) override {
    size_t room = static_cast<size_t>(maxPageBytes) - body.size();
    body.append(data, std::min(n, room));
    return n < room;  // at the cap the rest is cut off
  }

  bool answered = false;
  int status = 0;
  std::string statusText, finalURL, body;
};

}  // namespace

corvel::Result<Result> Page(const Context& ctx, std::string_view address, const Headers& headers) {
  std::string url = address.starts_with("http://") || address.starts_with("https://")
                        ? std::string(address)
                        : "https://" + std::string(TrimSpace(address));
  if (core::checkLink(url)) return Error::New("invalid address");

  core::Request req;
  req.url = url;
  req.ctx = ctx;
  bool userAgent = false;
  for (const auto& [name, values] : headers) {
    auto& dst = req.header[name];
    dst.insert(dst.end(), values.begin(), values.end());
    userAgent = userAgent || EqualFold(name, "User-Agent");
  }
  if (!userAgent) req.header["User-Agent"] = {core::defaultUserAgent};

  PageSink sink;
  Error err = core::httpClient().Get(req, sink);
  if (err && !sink.answered) return Errorf("couldn't load the page: %w", err);
  if (sink.status != 200) return Errorf("page returned %s", sink.statusText);
  if (err) return err;  // the body broke off while it was read
  return Parse(sink.body, sink.finalURL);
}

}  // namespace corvel::grab
