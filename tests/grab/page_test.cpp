#include <gtest/gtest.h>

#include "grab/grab.h"
#include "support/tempdir.h"
#include "support/tls_server.h"

using namespace corvel;
using namespace corvel::grab;

TEST(Page, AddressWithoutSchemeIsFetchedOverVerifiedHttps) {
  TempDir dir;
  TlsServer tls(dir.path(), [](const std::string&) {
    return TlsServer::Answer(200, "OK", "<a href='/a.zip'>a</a>", "text/html");
  });
  // The program trusts only the system's certificates, so the handshake with the test's own
  // certificate must fail: proof that https was used and that the certificate was checked.
  auto got = Page(Context::Background(), "  127.0.0.1:" + std::to_string(tls.Port()) + "/page  ");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().message().starts_with("couldn't load the page: ")) << got.error().message();
  EXPECT_NE(got.error().message().find("certificate"), std::string::npos) << got.error().message();
  EXPECT_GE(tls.Connections(), 1);
  EXPECT_TRUE(tls.Requests().empty());
}

TEST(Page, InvalidAddress) {
  for (const char* address : {"", "   ", "http://", "https:// spaced.example/"}) {
    auto got = Page(Context::Background(), address);
    ASSERT_FALSE(got.ok()) << address;
    EXPECT_EQ(got.error().message(), "invalid address") << '"' << address << '"';
  }
}
