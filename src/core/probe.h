// Probing a link: where it leads, what the file is called, how large it is, whether ranges
// work and which validators identify this version; and refusing web pages where a file was
// wanted.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/transport.h"

namespace corvel::core {

// What probing a link learnt (not persisted).
struct Probe {
  std::string FinalURL;      // address of the answer after all redirects (FTP: the link)
  std::string Filename;      // proposed file name, already made safe
  int64_t Size = -1;         // total size; -1 when unknown
  bool Ranges = false;       // a well-formed partial answer to bytes=0-0 stating the total
  std::string ETag;          // verbatim; may be empty
  std::string LastModified;  // verbatim; may be empty
  std::string ContentType;   // verbatim; may be empty
};

// Asks the server about an HTTP(S) link with a one-byte range request and the job's headers.
// Errors: "invalid link: %w" (permanent), "couldn't connect: %w", "server returned %s"
// (permanent unless 408, 429 or >= 500), the stall message when the server goes silent, and
// the context's error once it is cancelled. A 416 stating a length of 0 is an empty file.
// site, when given, is the link the user added: credentials among the headers go only to its
// host (a mirror on another host is asked without them).
Result<Probe> DoProbe(const Context& ctx, const std::string& url, const Header& jobHeaders,
                      const std::string& site = "");
// What the answer's head to a range request from byte 0 tells, with DoProbe's errors for a
// status that is neither a file nor an empty one.
Result<Probe> ProbeOfAnswer(const Response& r);
// The same, bound to no token (tests, tools).
Result<Probe> DoProbe(const std::string& url, const Header& jobHeaders);

// No error when the answer is acceptable; otherwise a permanent error: the sign-in message, or
// the expired-link message naming wanted (or the probed name when wanted is empty).
Error PageInsteadOfFile(const Probe& p, const std::string& wanted);

// The most body bytes read and discarded after a head so that its connection can be reused;
// a longer body closes the connection instead of being downloaded for nothing.
constexpr int64_t drainLimit = 64 << 10;

// Discards n more body bytes of an answer that only its head was wanted from; drained counts
// them. False once past drainLimit: stop reading and close the connection.
bool drain(int64_t& drained, size_t n);

// The parts of a Content-Range value matching "^bytes (\d+)-(\d+)/(\d+|\*)$".
struct contentRange {
  std::string start, end, total;  // total may be "*"
};
bool parseContentRange(std::string_view value, contentRange& out);

// Host names of large identity providers' sign-in pages (an HTML answer from them is never
// the wanted file): Google accounts, Microsoft online login, Microsoft Live login, the AWS
// console sign-in and Apple ID.
extern const char* const signInHosts[5];

}  // namespace corvel::core
