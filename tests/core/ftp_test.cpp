#include "core/ftp.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>

#include "core/checksum.h"
#include "core/download.h"
#include "core/stall.h"
#include "support/engine_delays.h"
#include "support/ftp_server.h"
#include "support/http_server.h"
#include "support/sha256.h"
#include "support/tempdir.h"

using namespace corvel;
using namespace corvel::core;
using namespace std::chrono_literals;

namespace {

using corvel::testsupport::fileSha256;
using corvel::testsupport::sha256;

constexpr int64_t MiB = 1 << 20;

// How many commands in a server's log begin with verb (e.g. "RETR ").
int countCommands(const std::string& log, const std::string& verb) {
  std::istringstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.rfind(verb, 0) == 0;
  return n;
}

TEST(ParseFTP, Links) {
  struct Case {
    std::string link, addr, user, pass, path, err;
  };
  const Case cases[] = {
      {"ftp://host/pub/file.iso", "host:21", "anonymous", "anonymous@", "/pub/file.iso", ""},
      {"FTP://u:p@host:2121/file.iso", "host:2121", "u", "p", "/file.iso", ""},
      {"ftp://u@host/file.iso", "host:21", "u", "anonymous@", "/file.iso", ""},
      {"ftp://a%40b:p%3Aq@host/my%20file.iso", "host:21", "a@b", "p:q", "/my file.iso", ""},
      {"ftp://host/pub/", "", "", "", "", "FTP link points at a folder, not a file"},
      {"ftp://host", "", "", "", "", "FTP link points at a folder, not a file"},
      {"ftp:///file.iso", "", "", "", "", "invalid FTP link"},
      {"ftp://ho st/file", "", "", "", "", "invalid FTP link"},
      // Decoded line breaks would end the FTP command and start another one.
      {"ftp://host/f%0D%0ADELE%20x", "", "", "", "", "invalid FTP link"},
      {"ftp://u%0D%0APASS:x@host/f", "", "", "", "", "invalid FTP link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto s = parseFTP(c.link);
    if (!c.err.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.err);
      EXPECT_TRUE(IsPermanent(s.error()));
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Addr, c.addr);
    EXPECT_EQ(s->User, c.user);
    EXPECT_EQ(s->Pass, c.pass);
    EXPECT_EQ(s->Path, c.path);
  }
}

TEST(IsFTP, SchemeOnly) {
  EXPECT_TRUE(isFTP("ftp://h/f"));
  EXPECT_TRUE(isFTP("FtP://h/f"));
  EXPECT_FALSE(isFTP("ftps://h/f"));
  EXPECT_FALSE(isFTP("http://h/ftp://"));
}

class FtpDownload : public ::testing::Test {
 protected:
  void SetUp() override { SetMaxSegments(0); }
  void TearDown() override { SetMaxSegments(0); }
  EngineDelays delays{20ms};
  Job newJob(const std::string& url) {
    Job j;
    j.ID = "j1";
    j.URL = url;
    j.Dir = dir.path();
    j.Size = -1;
    j.Status = "downloading";
    return j;
  }
  TempDir dir;
};

TEST_F(FtpDownload, AnonymousSeveralWorkersFileIntact) {
  FtpServer ftp;
  std::string data = RandomBytes(3 * MiB + 12345, 3);
  ftp.AddFile("pub/f.bin", data);
  SetMaxSegments(8);
  Job job = newJob(ftp.URL("/pub/f.bin"));
  Error err = Download(Context::Background(), job, nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(job.Kind, "ftp");
  EXPECT_EQ(job.Filename, "f.bin");
  EXPECT_EQ(job.Size, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(job.Resumable);
  EXPECT_EQ(job.Status, "done");
  EXPECT_EQ(fileSha256(dir.path() + "/f.bin"), sha256(data));
  std::string log = ftp.Commands();
  EXPECT_NE(log.find("USER anonymous\n"), std::string::npos) << log;
  EXPECT_NE(log.find("PASS anonymous@\n"), std::string::npos) << log;
  EXPECT_NE(log.find("RETR /pub/f.bin\n"), std::string::npos) << log;
  // The one-byte probe and three ranges, each on a connection of its own that ends with QUIT.
  EXPECT_EQ(countCommands(log, "RETR "), 4) << log;
  EXPECT_EQ(countCommands(log, "USER "), 4) << log;
  EXPECT_NE(log.find("REST " + std::to_string(data.size() - 1) + "\n"), std::string::npos) << log;
  EXPECT_EQ(countCommands(log, "QUIT"), 4) << log;
}

TEST_F(FtpDownload, NamedUserAndPassword) {
  FtpServer ftp({.user = "alice", .password = "s3cret"});
  std::string data = RandomBytes(200000, 4);
  ftp.AddFile("f.bin", data);
  Job job = newJob(ftp.URL("/f.bin", "alice:s3cret@"));
  Error err = Download(Context::Background(), job, nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(fileSha256(dir.path() + "/f.bin"), sha256(data));
  EXPECT_NE(ftp.Commands().find("USER alice\nPASS s3cret\n"), std::string::npos) << ftp.Commands();
}

TEST_F(FtpDownload, RestRefusedGivesOneWorker) {
  FtpServer ftp({.noRest = true});
  std::string data = RandomBytes(3 * MiB, 5);
  ftp.AddFile("f.bin", data);
  SetMaxSegments(8);
  Job job = newJob(ftp.URL("/f.bin"));
  Error err = Download(Context::Background(), job, nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(job.Resumable);
  EXPECT_EQ(fileSha256(dir.path() + "/f.bin"), sha256(data));
  EXPECT_EQ(countCommands(ftp.Commands(), "RETR "), 1) << ftp.Commands();
}

TEST_F(FtpDownload, SizeRefusals) {
  struct Case {
    std::string reply;
    std::string err;  // empty: downloads as one stream of unknown size
  };
  const Case cases[] = {
      {"550 No such file.", "FTP server: 550 No such file."},
      {"501 Bad path.", "FTP server: 501 Bad path."},
      {"450 Try later.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    TempDir out;
    FtpServer ftp({.sizeReply = c.reply});
    std::string data = RandomBytes(300000, 6);
    ftp.AddFile("f.bin", data);
    Job job = newJob(ftp.URL("/f.bin"));
    job.Dir = out.path();
    Error err = Download(Context::Background(), job, nullptr);
    if (!c.err.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.err);
      EXPECT_TRUE(IsPermanent(err));
      EXPECT_EQ(countCommands(ftp.Commands(), "RETR "), 0);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_FALSE(job.Resumable);
    EXPECT_EQ(job.Size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(fileSha256(out.path() + "/f.bin"), sha256(data));
    EXPECT_EQ(countCommands(ftp.Commands(), "RETR "), 1) << ftp.Commands();
  }
}

TEST_F(FtpDownload, WrongPasswordIsPermanentWithoutRetries) {
  FtpServer ftp({.user = "alice", .password = "s3cret"});
  std::string data = RandomBytes(1000, 7);
  ftp.AddFile("f.bin", data);
  Job job = newJob(ftp.URL("/f.bin", "alice:wrong@"));
  Error err = Download(Context::Background(), job, nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsPermanent(err));
  EXPECT_EQ(err.message().rfind("FTP server: 530", 0), 0u) << err.message();

  // A worker whose login is refused gives up at the first attempt.
  auto site = std::make_shared<ftpSite>(parseFTP(ftp.URL("/f.bin", "alice:wrong@")).value());
  std::string target = dir.Write("w.bin", "");
  int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Worker w;
  w.FTP = site;
  w.File = fd;
  w.End.store(999);
  w.SingleStream = true;
  Error werr = w.Run(Context::Background());
  ::close(fd);
  ASSERT_TRUE(werr);
  EXPECT_TRUE(IsPermanent(werr));
  EXPECT_EQ(countCommands(ftp.Commands(), "PASS "), 2) << ftp.Commands();
}

TEST_F(FtpDownload, FolderLinkFailsAtOnce) {
  Job job = newJob("ftp://127.0.0.1:1/pub/");
  Error err = Download(Context::Background(), job, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "FTP link points at a folder, not a file");
  EXPECT_TRUE(IsPermanent(err));
}

TEST_F(FtpDownload, NoServerIsRetryable) {
  // A port bound but not listening refuses connections for as long as the socket is held.
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto r = probeFTP(Context::Background(), "ftp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/f.bin");
  ::close(sock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("couldn't connect: ", 0), 0u) << r.error().message();
  EXPECT_FALSE(IsPermanent(r.error()));
}

TEST_F(FtpDownload, StallThenResume) {
  // Generous: a loaded machine may take over a second to log in and open the data connection.
  setStallTimeoutForTest(3s);
  const int64_t stallAt = 300000;
  FtpServer ftp({.stallAfter = stallAt});
  std::string data = RandomBytes(MiB, 8);
  ftp.AddFile("f.bin", data);
  auto site = std::make_shared<ftpSite>(parseFTP(ftp.URL("/f.bin")).value());
  std::string target = dir.Write("f.bin", "");
  int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Worker w;
  w.FTP = site;
  w.File = fd;
  w.End.store(static_cast<int64_t>(data.size()) - 1);
  w.Total = static_cast<int64_t>(data.size());
  w.SingleStream = true;

  attempt a = w.streamRange(Context::Background(), 0, w.End.load());
  ASSERT_TRUE(a.err);
  EXPECT_EQ(a.err.message(), "connection stalled (no data for 3s)");
  EXPECT_FALSE(a.permanent);
  EXPECT_EQ(w.Cur.load(), stallAt);  // what arrived before the stall is kept

  Error err = w.Run(Context::Background());
  ::close(fd);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(fileSha256(target), sha256(data));
  EXPECT_NE(ftp.Commands().find("REST " + std::to_string(stallAt) + "\n"), std::string::npos) << ftp.Commands();
}

TEST_F(FtpDownload, Vsftpd) {
  VsftpdServer vs;
  std::string data = RandomBytes(2 * MiB + 777, 9);
  vs.AddFile("pub/v.bin", data);
  SetMaxSegments(4);
  Job job = newJob(vs.URL("/pub/v.bin"));
  Error err = Download(Context::Background(), job, nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(job.Resumable);
  EXPECT_EQ(job.Size, static_cast<int64_t>(data.size()));
  EXPECT_FALSE(job.ResolvedURL.empty());
  EXPECT_EQ(fileSha256(dir.path() + "/v.bin"), sha256(data));
}

}  // namespace
