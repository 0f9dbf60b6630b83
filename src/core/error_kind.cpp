/*
 * Sorts an error into a one-word kind by trying tests from the surest to the loosest, and the
 * first match wins. Known sentinel errors come first, then phrases in the lowercased message, then
 * HTTP status and FTP reply codes, and last the looser connection and answer phrases.
 */
#include "core/error_kind.h"

#include <re2/re2.h>

#include <charconv>

#include "base/strings.h"
#include "core/ftp.h"
#include "core/offline.h"
#include "core/worker.h"

namespace corvel::core {

namespace {

// Matches case-sensitively, so phrases must be lowercase to be found in the lowercased message.
bool has(const std::string& text, std::initializer_list<const char*> phrases) {
  for (const char* p : phrases)
    if (text.find(p) != std::string::npos) return true;
  return false;
}

// The HTTP status an answer was refused with, as the probe, the range worker and the stream
// downloader word it; 0 when the text names none.
int httpStatus(const std::string& text) {
  // Compiled once, on first use; the closing \b rejects longer numbers, so "unexpected status
  // 5031" gives 0.
  static const RE2 pattern(R"((?:server returned|unexpected status) (\d{3})\b)");
  int code = 0;
  return RE2::PartialMatch(text, pattern, &code) ? code : 0;
}

std::string ofStatus(int code) {
  if (code == 404) return "not-found";
  if (code == 401 || code == 403 || code == 410) return "forbidden";
  if (code == 408 || code == 429 || code >= 500) return "server";
  return "";
}

}  // namespace

std::string ErrorKindOf(const Error& e) {
  if (!e) return "";
  if (e.Is(errFileChanged)) return "changed";
  if (e.Is(errDiskFull)) return "disk-full";
  if (e.Is(errLinkStopped)) return "forbidden";
  const std::string text = ToLower(e.message());
  if (has(text, {"no space left on device", "disk quota exceeded", "file too large"})) return "disk-full";
  if (has(text, {"checksum"})) return "checksum";
  if (has(text, {"sign-in page instead of the file", "web page instead of"})) return "forbidden";
  // Read before the timeout phrases, so "server returned 504 gateway timeout" is "server", not
  // "unreachable". A status without a kind, such as 416, ends the search here with "".
  if (int code = httpStatus(text)) return ofStatus(code);
  if (int code = ftpReplyCode(e)) {
    if (code == 550) return "not-found";
    if (code == 530 || code == 532) return "forbidden";
    // Temporary refusals land here too: a 421 reply gives "server", just as 552 does.
    return "server";
  }
  // Answers that lead nowhere are the server's fault, although no file came of the connection.
  if (has(text, {"redirects", "location header", "unsupported protocol"})) return "server";
  if (IsOffline(e) || has(text, {"couldn't connect", "connection refused", "connection reset", "could not resolve",
                                 "timed out", "timeout", "connection stalled"}))
    return "unreachable";
  if (has(text, {"content-range start", "sent no data", "answer ended", "ended the transfer",
                 "conflicting content-length", "answer header was too large", "server sent no answer",
                 "did not send the requested part", "the server sent more than"}))
    return "server";
  return "";
}

}  // namespace corvel::core
