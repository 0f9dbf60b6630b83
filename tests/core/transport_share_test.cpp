// HTTPS through the process-wide client: every connection verifies against one store of trusted
// certificates, read once, whatever the number of pooled handles.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "core/transport.h"
#include "support/tempdir.h"
#include "support/tls_server.h"

using namespace corvel;
using namespace corvel::core;

namespace {

struct collect : BodySink {
  bool onResponse(const Response& r) override {
    status = r.status;
    return true;
  }
  bool onBody(const char* d, size_t n) override {
    body.append(d, n);
    return true;
  }
  int status = 0;
  std::string body;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The trusted bundle is the system's with the test server's certificate added, so each read of
// it costs what reading the real one costs; SSL_CERT_FILE points OpenSSL at it before the first
// TLS connection of the process. An inotify watch counts how often it is opened.
class TransportTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    srv = new TlsServer(dir->path(), [](const std::string&) { return TlsServer::Answer(200, "OK", "hello"); });
    bundle = dir->Write("trusted.pem", readFile("/etc/ssl/certs/ca-certificates.crt") + "\n" + readFile(srv->CertFile()));
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, bundle.c_str(), IN_OPEN | IN_CLOSE), 0);
  }
  static void TearDownTestSuite() {
    close(watch);
    delete srv;
    delete dir;
  }

  // The bundle's opens since the last call, at least: inotify folds an event into an unread
  // identical one, so opens at the same moment may count once; watching closes too keeps
  // opens one after another apart.
  static int opens() {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t got = read(watch, buf, sizeof buf);
      if (got <= 0) return n;
      for (char* p = buf; p < buf + got;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        n += (e->mask & IN_OPEN) != 0;
        p += sizeof(inotify_event) + e->len;
      }
    }
  }

  static Error get(const std::string& url, collect& c) {
    Request req;
    req.url = url;
    return httpClient().Get(req, c);
  }

  static TempDir* dir;
  static TlsServer* srv;
  static std::string bundle;
  static int watch;
};

TempDir* TransportTls::dir = nullptr;
TlsServer* TransportTls::srv = nullptr;
std::string TransportTls::bundle;
int TransportTls::watch = -1;

// The server closes every connection after one answer, so each request below is a new
// connection and a handshake; the concurrent ones also take a pooled handle each.
TEST_F(TransportTls, ManyConnectionsReadTheTrustedCertificatesOnce) {
  opens();
  collect first;
  ASSERT_FALSE(get(srv->URL("/first"), first));
  EXPECT_EQ(first.body, "hello");

  constexpr int n = 8;
  std::vector<std::unique_ptr<collect>> sinks;
  std::vector<Error> errs(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; i++) sinks.push_back(std::make_unique<collect>());
  for (int i = 0; i < n; i++)
    threads.emplace_back([&, i] { errs[i] = get(srv->URL("/f" + std::to_string(i)), *sinks[i]); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < n; i++) {
    EXPECT_FALSE(errs[i]) << errs[i].message();
    EXPECT_EQ(sinks[i]->status, 200);
    EXPECT_EQ(sinks[i]->body, "hello");
  }
  EXPECT_GE(srv->Connections(), n + 1);
  EXPECT_EQ(srv->FailedHandshakes(), 0);
  // At most once for the process (a test before this one in the same process may have read it);
  // a read per handle counts at least twice: the first request's, and the concurrent ones'.
  EXPECT_LE(opens(), 1);
}

TEST_F(TransportTls, AServerOutsideTheTrustedCertificatesIsRefused) {
  TempDir other;
  TlsServer stranger(other.path(), [](const std::string&) { return TlsServer::Answer(200, "OK", "secret"); });
  collect c;
  Error err = get(stranger.URL("/x"), c);
  EXPECT_TRUE(err);
  EXPECT_TRUE(c.body.empty());
  EXPECT_EQ(c.status, 0);
  // The trusted one still answers afterwards.
  collect ok;
  EXPECT_FALSE(get(srv->URL("/after"), ok));
  EXPECT_EQ(ok.body, "hello");
}

}  // namespace
