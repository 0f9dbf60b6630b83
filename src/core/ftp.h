// FTP links: parsing, probing (size, modification time, whether restarting at an offset
// works) and fetching a worker's byte range, each over its own control and data connection.
// The protocol is libcurl's; every operation is one libcurl transfer on a connection that the
// next operation of the same session reuses (no second login). Proxies are never used.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/probe.h"
#include "core/worker.h"

namespace corvel::core {

class ftpConn;

// Where and as whom to fetch an FTP file; a worker with one fetches its ranges over FTP.
class ftpSite final : public ftpSource {
 public:
  std::string Addr;  // host:port (21 when the link names none)
  std::string User;  // "anonymous" unless the link names one
  std::string Pass;  // "anonymous@" unless the link carries one
  std::string Path;  // percent-decoded, used verbatim in FTP commands

  // Connects (15-second limit, bound to ctx) and logs in. Errors: "couldn't connect: %w"
  // (retryable), or the login reply through ftpErr.
  Result<std::unique_ptr<ftpConn>> dial(const Context& ctx) const;

  // One retrieval of [start, end] (REST start, RETR), written into the worker's file.
  attempt streamFTP(Worker& w, const Context& ctx, int64_t start, int64_t end) override;
};

// One logged-in control connection. Closing it (destruction) sends QUIT when the connection
// is still usable.
class ftpConn {
 public:
  ~ftpConn();
  ftpConn(const ftpConn&) = delete;
  ftpConn& operator=(const ftpConn&) = delete;

  struct Impl;
  explicit ftpConn(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The link, lower-cased, begins with "ftp://" (ftps is not recognised).
bool isFTP(std::string_view link);

// Splits an ftp:// link into an ftpSite. Permanent errors: "invalid FTP link",
// "FTP link points at a folder, not a file".
Result<ftpSite> parseFTP(const std::string& link);

// A server's negative reply ("550 No such file."): returned by FTP operations that the server
// refused. Is(errFTPReply) holds for every reply error.
extern const Error errFTPReply;
// The reply code of a reply error (0 when err is none).
int ftpReplyCode(const Error& err);

// A permanent negative reply (code 500 or above) becomes the permanent "FTP server: %s";
// anything else (4xx replies, connection errors) is returned unchanged.
Error ftpErr(const Error& err);

struct FTPProbeResult {
  Probe probe;
  std::shared_ptr<ftpSite> source;
};

// Learns the file's name, size (SIZE), modification time (MDTM) and whether a retrieval
// from an offset works (reading one byte from the last one).
Result<FTPProbeResult> probeFTP(const Context& ctx, const std::string& link);

}  // namespace corvel::core
