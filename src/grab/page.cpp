/*
 * Fetches one page for a given address and passes the body, with the URL it finally came from, to
 * Parse. An address without an http or https prefix is trimmed and given https, the link is
 * checked before any request is made, and the body collects in a sink limited by maxPageBytes.
 */
#include <algorithm>

#include "base/strings.h"
#include "core/transport.h"
#include "grab/grab.h"

namespace corvel::grab {

namespace {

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

  core::cappedBodySink sink(maxPageBytes);
  Error err = core::httpClient().Get(req, sink);
  // Without an answer there is no status to report, so this test comes first; a status other than
  // 200 then outranks a body that broke off.
  if (err && !sink.answered) return Errorf("couldn't load the page: %w", err);
  if (sink.status != 200) return Errorf("page returned %s", sink.statusText);
  if (err) return err;  // the body broke off while it was read
  return Parse(sink.body, sink.finalURL);
}

}  // namespace corvel::grab
