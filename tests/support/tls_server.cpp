/*
 * Serves HTTPS on loopback with a self-signed certificate made at construction. One thread takes
 * connections one after another: it does the handshake, reads and records one request head, sends
 * what the responder returns and closes. The socket is listening before the thread starts, so
 * clients can connect as soon as the constructor returns. The destructor sets stopping_, shuts the
 * sockets down to wake the thread, and joins it before releasing what it uses.
 */
#include "support/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace corvel {

namespace {

// Makes an OpenSSL free function part of the pointer's type, so the object is also released when
// fail() throws.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void fail(const std::string& what) { throw std::runtime_error("tls server: " + what); }

// A P-256 key and a certificate for 127.0.0.1 and localhost, valid from an hour ago for a day.
std::pair<KeyPtr, CertPtr> makeCertificate() {
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr cert(X509_new());
  if (!key || !cert) fail("cannot make a key");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(time(nullptr)));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same, as the certificate is signed with its own key.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The "hash" extension below is computed from this certificate's public key, so the key must be
  // set already.
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  // CA:TRUE lets a client use the certificate file as its trust anchor. The IP entry is needed
  // because clients match an address against IP names, not DNS ones.
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_subject_key_identifier, "hash"},
      {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
  };
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) fail("cannot add a certificate extension");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) fail("cannot sign the certificate");
  return {std::move(key), std::move(cert)};
}

// Returns false once the connection fails; empty data counts as sent.
bool sendAll(SSL* ssl, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TlsServer::TlsServer(const std::string& folder, Responder respond) : respond_(std::move(respond)) {
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test
  auto [key, cert] = makeCertificate();
  certFile_ = folder + "/tls-server-cert.pem";
  FILE* f = fopen(certFile_.c_str(), "w");
  if (!f || !PEM_write_X509(f, cert.get())) fail("cannot write " + certFile_);
  fclose(f);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The context takes its own references, so key and cert may go when the constructor ends.
  if (!ctx || SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
    fail("cannot set up TLS");
  ctx_ = ctx;

  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 16) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    fail("cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

TlsServer::~TlsServer() {
  stopping_ = true;
  // Wakes a waiting poll() at once on Linux; its 200 ms timeout would otherwise notice the flag.
  shutdown(listenFd_, SHUT_RDWR);
  if (int fd = currentFd_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
  thread_.join();
  // Closed only after the join, so the thread cannot poll a descriptor number that has been
  // reused.
  close(listenFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TlsServer::URL(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> TlsServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::string TlsServer::Answer(int status, const std::string& reason, const std::string& body,
                              const std::string& contentType) {
  // Content-Length counts bytes: the body "hello" gives 5. Connection: close matches the one
  // answer given per connection.
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void TlsServer::serve() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    currentFd_ = fd;
    // The destructor may have read currentFd_ just before it was set; it set stopping_ earlier
    // still, so the connection is cut here instead.
    if (stopping_) shutdown(fd, SHUT_RDWR);
    timeval timeout{10, 0};  // a client that goes quiet cannot hold the server
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    serveOne(fd);
    currentFd_ = -1;
    close(fd);
  }
}

void TlsServer::serveOne(int fd) {
  // Counted before the handshake, so a failed one shows in both counters.
  connections_++;
  std::unique_ptr<SSL, Deleter<SSL, SSL_free>> ssl(SSL_new(static_cast<SSL_CTX*>(ctx_)));
  // SSL_free() does not close a descriptor set this way; serve() does.
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) {
    failedHandshakes_++;
    // OpenSSL's error queue belongs to the thread, so leftovers would confuse error checks on the
    // next connection.
    ERR_clear_error();
    return;
  }
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) {
      ERR_clear_error();
      return;
    }
    head.append(buf, static_cast<size_t>(n));
  }
  // Keeps the line end of the last header and drops the blank line with any body bytes read along
  // with it.
  head.erase(head.find("\r\n\r\n") + 2);
  {
    // The lock ends before respond_ runs, so a responder may call Requests() without deadlock.
    std::lock_guard lk(mu_);
    requests_.push_back(head);
  }
  // SSL_shutdown() sends close_notify, which tells the client that the answer is complete and not
  // cut off.
  if (sendAll(ssl.get(), respond_(head))) SSL_shutdown(ssl.get());
  ERR_clear_error();
}

}  // namespace corvel
