#include "core/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "core/probe.h"
#include "core/transport.h"
#include "support/http_server.h"
#include "support/proxies.h"
#include "support/tempdir.h"

namespace corvel::core {
namespace {

// Desktop settings fed straight to the selector; counts how often they are read.
class FakeDesktop : public DesktopProxySource {
 public:
  explicit FakeDesktop(std::optional<DesktopProxy> v = std::nullopt) : value_(std::move(v)) {}
  std::optional<DesktopProxy> Read() override {
    ++reads;
    std::lock_guard lock(mu_);
    return value_;
  }
  void Set(std::optional<DesktopProxy> v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }
  std::atomic<int> reads{0};

 private:
  std::mutex mu_;
  std::optional<DesktopProxy> value_;
};

DesktopProxy manual(DesktopProxy::Server http, DesktopProxy::Server https = {},
                    DesktopProxy::Server socks = {}, std::vector<std::string> ignore = {}) {
  DesktopProxy d;
  d.mode = "manual";
  d.http = std::move(http);
  d.https = std::move(https);
  d.socks = std::move(socks);
  d.ignoreHosts = std::move(ignore);
  return d;
}

using Env = std::map<std::string, std::string>;
ProxySelector::Getenv fakeEnv(Env env) {
  return [env = std::move(env)](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

ProxySelector selector(std::optional<DesktopProxy> desktop, Env env = {}) {
  return ProxySelector(std::make_shared<FakeDesktop>(std::move(desktop)), Clock::now, fakeEnv(env));
}

TEST(SetProxy, ManualAddressesAreCheckedAndStoredForLibcurl) {
  struct Case {
    const char* address;
    const char* want;  // the proxy for every request, or the error text
    bool ok;
  } cases[] = {
      {"proxyhost:3128", "http://proxyhost:3128", true},
      {"  socks5h://127.0.0.1:1080 \t", "socks5h://127.0.0.1:1080", true},
      {"HTTPS://Proxy.Example:443/ignored/path", "https://Proxy.Example:443", true},
      {"socks5://[::1]:1080", "socks5://[::1]:1080", true},
      {"http://p", "http://p", true},
      // Credentials reach libcurl percent-encoded; a password may hold "@" and ":".
      {"socks5://bob:p@ss:wörd@h:1080", "socks5://bob:p%40ss%3Aw%C3%B6rd@h:1080", true},
      {"http://user%40corp:pa%25ss@h:8080", "http://user%40corp:pa%25ss@h:8080", true},
      {"http://onlyuser@h:8080", "http://onlyuser@h:8080", true},
      {"ftp://proxyhost:21", R"(proxy must be http, https or socks5, not "ftp")", false},
      {"socks4://h:1080", R"(proxy must be http, https or socks5, not "socks4")", false},
      {"", R"(invalid proxy address "http://")", false},
      {"   ", R"(invalid proxy address "http://")", false},
      {"http://:3128", R"(invalid proxy address "http://:3128")", false},
      {"bad host:3128", R"(invalid proxy address "http://bad host:3128")", false},
      {"http://h:99999", R"(invalid proxy address "http://h:99999")", false},
      {"http://u:%zz@h:1", R"(invalid proxy address "http://u:xxxxx@h:1")", false},
      // The password never appears in a message.
      {"http://user:secret@bad host:1", R"(invalid proxy address "http://user:xxxxx@bad host:1")", false},
      {"http://user:se/cret@h:1", R"(invalid proxy address "http://user:xxxxx@h:1")", false},
      {"http://user:se#cret@h:1", R"(invalid proxy address "http://user:xxxxx@h:1")", false},
      {"user:se?cr/et@h:1", R"(invalid proxy address "http://user:xxxxx@h:1")", false},
      {"ftp://user:secret@h:21", R"(proxy must be http, https or socks5, not "ftp")", false},
  };
  for (const auto& c : cases) {
    auto sel = selector(std::nullopt);
    Error err = sel.SetProxy("manual", c.address);
    if (c.ok) {
      EXPECT_FALSE(err) << c.address << ": " << err.message();
      EXPECT_EQ(sel.proxyFunc("http://example.com/file"), c.want) << c.address;
      EXPECT_EQ(sel.proxyFunc("https://example.com/file"), c.want) << c.address;
    } else {
      ASSERT_TRUE(err) << c.address;
      EXPECT_EQ(err.message(), c.want) << c.address;
    }
  }
}

TEST(SetProxy, ErrorLeavesTheSettingInForce) {
  auto sel = selector(std::nullopt);
  ASSERT_FALSE(sel.SetProxy("manual", "good:3128"));
  EXPECT_TRUE(sel.SetProxy("manual", "ftp://bad:21"));
  EXPECT_TRUE(sel.SetProxy("manual", ""));
  EXPECT_EQ(sel.proxyFunc("http://example.com/"), "http://good:3128");
}

TEST(ProxyFunc, ModeDecidesBetweenDirectSystemAndManual) {
  DesktopProxy sys = manual({"sysproxy", 8080});
  struct Case {
    std::optional<std::pair<const char*, const char*>> set;  // mode, address; none: never set
    const char* want;
  } cases[] = {
      {std::nullopt, "http://sysproxy:8080"},
      {std::pair{"system", "ignored:1"}, "http://sysproxy:8080"},
      {std::pair{"none", ""}, ""},
      {std::pair{"manual", "manualproxy:3128"}, "http://manualproxy:3128"},
      {std::pair{"Manual", "manualproxy:3128"}, ""},  // mode words are exact; others mean direct
      {std::pair{"other", ""}, ""},
      {std::pair{"none", "ftp://not-looked-at"}, ""},
  };
  for (const auto& c : cases) {
    auto sel = selector(sys, {{"HTTP_PROXY", "http://envproxy:1"}});
    if (c.set) {
      ASSERT_FALSE(sel.SetProxy(c.set->first, c.set->second));
    }
    EXPECT_EQ(sel.proxyFunc("http://example.com/a"), c.want) << (c.set ? c.set->first : "unset");
  }
}

TEST(ProxyFunc, NoneAfterSystemGoesDirectOnTheNextRequest) {
  auto sel = selector(manual({"sysproxy", 8080}));
  EXPECT_EQ(sel.proxyFunc("http://example.com/"), "http://sysproxy:8080");
  ASSERT_FALSE(sel.SetProxy("none", ""));
  EXPECT_EQ(sel.proxyFunc("http://example.com/"), "");
}

TEST(SystemProxy, ServerMapAndBypassList) {
  struct Case {
    const char* name;
    std::optional<DesktopProxy> desktop;
    const char* url;
    const char* want;
  } cases[] = {
      {"per scheme: https", manual({"p1", 80}, {"p2", 443}), "https://example.com/", "http://p2:443"},
      {"per scheme: http", manual({"p1", 80}, {"p2", 443}), "http://example.com/", "http://p1:80"},
      {"http serves https too", manual({"p3", 8080}), "https://example.com/", "http://p3:8080"},
      {"only https set", manual({}, {"p2", 443}), "http://example.com/", ""},
      {"socks alone", manual({}, {}, {"s", 1080}), "https://example.com/", "socks5://s:1080"},
      {"http before socks", manual({"p1", 80}, {}, {"s", 1080}), "http://example.com/", "http://p1:80"},
      {"no port", manual({"p1", 0}), "http://example.com/", "http://p1"},
      {"host with a scheme", manual({"socks5h://p1", 1080}), "http://example.com/", "socks5h://p1:1080"},
      {"IPv6 proxy", manual({"::1", 3128}), "http://example.com/", "http://[::1]:3128"},
      {"unparsable proxy goes direct", manual({"bad host", 1}), "http://example.com/", ""},
      {"mode none", [] { auto d = manual({"p1", 80}); d.mode = "none"; return d; }(), "http://example.com/", ""},
      {"mode auto", [] { auto d = manual({"p1", 80}); d.mode = "auto"; return d; }(), "http://example.com/", ""},
      {"no schema", std::nullopt, "http://example.com/", ""},
      {"blank host", manual({"  ", 80}), "http://example.com/", ""},
      // Bypass: wildcards and <local> (a name without a dot).
      {"bypass wildcard", manual({"p", 1}, {}, {}, {"*.corp.lan", "<local>"}), "http://a.corp.lan/", ""},
      {"bypass local", manual({"p", 1}, {}, {}, {"*.corp.lan", "<local>"}), "http://intranet/", ""},
      {"bypass local, any case and port", manual({"p", 1}, {}, {}, {" <LOCAL> "}), "http://INTRANET:8080/x", ""},
      {"not bypassed", manual({"p", 1}, {}, {}, {"*.corp.lan", "<local>"}), "http://files.lan/", "http://p:1"},
      {"exact entry", manual({"p", 1}, {}, {}, {"Files.LAN"}), "http://files.lan/", ""},
      {"leading dot covers subdomains", manual({"p", 1}, {}, {}, {".example.com"}), "http://www.example.com/", ""},
      {"leading dot not the domain", manual({"p", 1}, {}, {}, {".example.com"}), "http://example.com/", "http://p:1"},
      // GNOME's default list keeps loopback direct.
      {"default list: 127.x", manual({"p", 1}, {}, {}, {"localhost", "127.0.0.0/8", "::1"}), "http://127.0.0.5:80/", ""},
      {"default list: ::1", manual({"p", 1}, {}, {}, {"localhost", "127.0.0.0/8", "::1"}), "http://[::1]:80/", ""},
      {"default list: localhost", manual({"p", 1}, {}, {}, {"localhost", "127.0.0.0/8", "::1"}), "http://localhost:80/", ""},
      {"network /24", manual({"p", 1}, {}, {}, {"192.168.1.0/24"}), "http://192.168.1.7/", ""},
      {"outside network /24", manual({"p", 1}, {}, {}, {"192.168.1.0/24"}), "http://192.168.2.7/", "http://p:1"},
  };
  for (const auto& c : cases) {
    auto sel = selector(c.desktop);
    EXPECT_EQ(sel.proxyFunc(c.url), c.want) << c.name;
  }
}

TEST(SystemProxy, SettingsAreReadAgainAfterThirtySeconds) {
  auto desktop = std::make_shared<FakeDesktop>(manual({"old", 1}));
  Clock::time_point now{};  // the clock's very beginning: the first request must still read
  ProxySelector sel(desktop, [&] { return now; }, fakeEnv({}));

  EXPECT_EQ(sel.proxyFunc("http://example.com/"), "http://old:1");
  desktop->Set(manual({"new", 2}));
  now += std::chrono::seconds(30);
  EXPECT_EQ(sel.proxyFunc("http://example.com/"), "http://old:1");
  EXPECT_EQ(desktop->reads, 1);
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(sel.proxyFunc("http://example.com/"), "http://new:2");
  EXPECT_EQ(desktop->reads, 2);

  desktop->Set(std::nullopt);  // proxy switched off
  sel.loadWindowsProxy();
  EXPECT_EQ(sel.proxyFunc("http://example.com/"), "");

  auto other = std::make_shared<FakeDesktop>(manual({"other", 3}));
  sel.SetSource(other);
  EXPECT_EQ(sel.proxyFunc("http://example.com/"), "http://other:3");
}

TEST(SystemProxy, ConcurrentRequestsShareOneRead) {
  struct SlowDesktop : FakeDesktop {
    using FakeDesktop::FakeDesktop;
    std::optional<DesktopProxy> Read() override {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return FakeDesktop::Read();
    }
  };
  auto desktop = std::make_shared<SlowDesktop>(manual({"p", 1}));
  ProxySelector sel(desktop, Clock::now, fakeEnv({}));
  std::vector<std::thread> threads;
  std::atomic<int> proxied{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { proxied += sel.proxyFunc("http://example.com/") == "http://p:1"; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(proxied, 8);
  EXPECT_EQ(desktop->reads, 1);
}

TEST(EnvProxy, UsedWhenTheSystemNamesNone) {
  struct Case {
    const char* name;
    Env env;
    const char* url;
    const char* want;
  } cases[] = {
      {"http", {{"HTTP_PROXY", "envp:3128"}}, "http://example.com/", "http://envp:3128"},
      {"https needs HTTPS_PROXY", {{"HTTP_PROXY", "envp:3128"}}, "https://example.com/", ""},
      {"https", {{"HTTPS_PROXY", "https://sp:443"}}, "https://example.com/", "https://sp:443"},
      {"lower case", {{"https_proxy", "socks5h://s:1080"}}, "https://example.com/", "socks5h://s:1080"},
      {"upper case first", {{"HTTP_PROXY", "up:1"}, {"http_proxy", "low:2"}}, "http://example.com/", "http://up:1"},
      {"credentials encoded", {{"HTTP_PROXY", "http://u:p@ss@envp:1"}}, "http://example.com/", "http://u:p%40ss@envp:1"},
      {"unknown scheme", {{"HTTP_PROXY", "ftp://envp:21"}}, "http://example.com/", ""},
      {"unparsable", {{"HTTP_PROXY", "bad host:1"}}, "http://example.com/", ""},
      // Loopback is never proxied this way.
      {"127.0.0.1", {{"HTTP_PROXY", "envp:1"}}, "http://127.0.0.1:8080/", ""},
      {"127.9.9.9", {{"HTTP_PROXY", "envp:1"}}, "http://127.9.9.9/", ""},
      {"::1", {{"HTTP_PROXY", "envp:1"}}, "http://[::1]:8080/", ""},
      {"localhost", {{"HTTP_PROXY", "envp:1"}}, "http://LocalHost:8080/", ""},
      {"sub.localhost", {{"HTTP_PROXY", "envp:1"}}, "http://a.localhost/", ""},
      {"128.0.0.1 is not loopback", {{"HTTP_PROXY", "envp:1"}}, "http://128.0.0.1/", "http://envp:1"},
      // NO_PROXY by the usual convention.
      {"no_proxy domain", {{"HTTP_PROXY", "envp:1"}, {"NO_PROXY", "example.com"}}, "http://example.com/", ""},
      {"no_proxy subdomain", {{"HTTP_PROXY", "envp:1"}, {"NO_PROXY", "example.com"}}, "http://a.example.com/", ""},
      {"no_proxy suffix only", {{"HTTP_PROXY", "envp:1"}, {"NO_PROXY", "example.com"}}, "http://notexample.com/", "http://envp:1"},
      {"no_proxy dot", {{"HTTP_PROXY", "envp:1"}, {"no_proxy", ".example.com"}}, "http://example.com/", "http://envp:1"},
      {"no_proxy list", {{"HTTP_PROXY", "envp:1"}, {"NO_PROXY", "a.org, Example.COM"}}, "http://example.com/", ""},
      {"no_proxy star", {{"HTTP_PROXY", "envp:1"}, {"NO_PROXY", "*"}}, "http://example.com/", ""},
      {"no_proxy network", {{"HTTP_PROXY", "envp:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.1.2.3/", ""},
      {"no_proxy outside network", {{"HTTP_PROXY", "envp:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://11.1.2.3/", "http://envp:1"},
      {"no_proxy port", {{"HTTP_PROXY", "envp:1"}, {"NO_PROXY", "example.com:8080"}}, "http://example.com:8080/", ""},
      {"no_proxy other port", {{"HTTP_PROXY", "envp:1"}, {"NO_PROXY", "example.com:8080"}}, "http://example.com/", "http://envp:1"},
      {"no_proxy default port", {{"HTTP_PROXY", "envp:1"}, {"NO_PROXY", "example.com:80"}}, "http://example.com/", ""},
  };
  for (const auto& c : cases) {
    auto sel = selector(std::nullopt, c.env);
    EXPECT_EQ(sel.proxyFunc(c.url), c.want) << c.name;
  }
}

TEST(EnvProxy, SystemProxyComesFirst) {
  auto sel = selector(manual({"sysp", 1}), {{"HTTP_PROXY", "envp:2"}});
  EXPECT_EQ(sel.proxyFunc("http://example.com/"), "http://sysp:1");
  auto none = selector(manual({"sysp", 1}), {{"HTTP_PROXY", "envp:2"}});
  ASSERT_FALSE(none.SetProxy("none", ""));
  EXPECT_EQ(none.proxyFunc("http://example.com/"), "");
}

TEST(MatchWildcard, Table) {
  struct Case {
    const char* pattern;
    const char* host;
    bool match;
  } cases[] = {
      {"exact", "exact", true},         {"exact", "exactly", false},
      {"*.corp.lan", "a.corp.lan", true}, {"*.corp.lan", "corp.lan", false},
      {"*.corp.lan", "a.corp.lan.evil", false}, {"a*c", "abc", true},
      {"a*c", "ac", true},              {"a*c", "abcd", false},
      {"a*", "anything", true},         {"a*", "b", false},
      {"*", "", true},                  {"a*b*c", "axxbyyc", true},
      {"a*b*c", "acb", false},          {"ab*ba", "aba", false},  // pieces may not overlap
      {"*b*", "abc", true},             {"10.*", "10.0.0.1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matchWildcard(c.pattern, c.host), c.match) << c.pattern << " ~ " << c.host;
}

TEST(GSettingsListing, ParsesTheKeysTheProxyNeeds) {
  auto d = parseGSettingsListing(R"(org.gnome.system.proxy autoconfig-url ''
org.gnome.system.proxy ignore-hosts ['localhost', '*.corp.lan', "it's", 'tab\there', '\u00e9']
org.gnome.system.proxy mode 'manual'
org.gnome.system.proxy use-same-proxy true
org.gnome.system.proxy.ftp host 'ftp-proxy'
org.gnome.system.proxy.ftp port 21
org.gnome.system.proxy.http authentication-password 'secret'
org.gnome.system.proxy.http host 'p1'
org.gnome.system.proxy.http port 80
org.gnome.system.proxy.https host 'p2'
org.gnome.system.proxy.https port 443
org.gnome.system.proxy.socks host ''
org.gnome.system.proxy.socks port 0
)");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mode, "manual");
  EXPECT_EQ(d->http.host, "p1");
  EXPECT_EQ(d->http.port, 80);
  EXPECT_EQ(d->https.host, "p2");
  EXPECT_EQ(d->https.port, 443);
  EXPECT_EQ(d->socks.host, "");
  EXPECT_EQ(d->ignoreHosts, (std::vector<std::string>{"localhost", "*.corp.lan", "it's", "tab\there", "é"}));
}

TEST(GSettingsListing, EmptyListAndBrokenOutput) {
  auto d = parseGSettingsListing("org.gnome.system.proxy ignore-hosts @as []\norg.gnome.system.proxy mode 'none'\n");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->ignoreHosts.empty());
  EXPECT_EQ(d->mode, "none");
  for (const char* broken : {"", "org.gnome.system.proxy ignore-hosts []\n",  // no mode
                             "org.gnome.system.proxy mode manual\n",
                             "org.gnome.system.proxy mode 'manual\n",
                             "org.gnome.system.proxy mode 'manual'\norg.gnome.system.proxy ignore-hosts ['a'\n",
                             "org.gnome.system.proxy mode 'manual'\norg.gnome.system.proxy.http port 70000\n"})
    EXPECT_FALSE(parseGSettingsListing(broken)) << broken;
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(GSettingsSource, ReadsTheDesktopSettingsThroughGsettings) {
  TempDir dir;
  // GLib's key-file backend keeps the settings in a file under XDG_CONFIG_HOME.
  dir.Write("config/glib-2.0/settings/keyfile",
            "[system/proxy]\nmode='manual'\nignore-hosts=['*.corp.lan', '<local>']\n"
            "[system/proxy/http]\nhost='p1'\nport=3128\n"
            "[system/proxy/socks]\nhost='s'\nport=1080\n");
  ScopedEnv env;
  env.Set("GSETTINGS_BACKEND", "keyfile");
  env.Set("XDG_CONFIG_HOME", dir.path() + "/config");
  auto d = GSettingsProxySource()->Read();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mode, "manual");
  EXPECT_EQ(d->http.host, "p1");
  EXPECT_EQ(d->http.port, 3128);
  EXPECT_EQ(d->socks.host, "s");
  EXPECT_EQ(d->ignoreHosts, (std::vector<std::string>{"*.corp.lan", "<local>"}));

  ProxySelector sel(GSettingsProxySource(), Clock::now, fakeEnv({}));
  EXPECT_EQ(sel.proxyFunc("https://example.com/"), "http://p1:3128");
  EXPECT_EQ(sel.proxyFunc("https://intranet/"), "");
}

TEST(GSettingsSource, MissingSchemaMeansNoSystemProxy) {
  TempDir dir;
  ScopedEnv env;
  env.Set("XDG_DATA_DIRS", dir.path());  // no compiled schemas there
  env.Set("GSETTINGS_SCHEMA_DIR", dir.path());
  EXPECT_FALSE(GSettingsProxySource()->Read());
  ProxySelector sel(GSettingsProxySource(), Clock::now, fakeEnv({{"HTTP_PROXY", "envp:1"}}));
  EXPECT_EQ(sel.proxyFunc("http://example.com/"), "http://envp:1");
}


// ---- Through real proxies, with the engine's shared HTTP client ----

// Collects one answer.
struct Collect : BodySink {
  int status = 0;
  std::string body;
  bool onResponse(const Response& r) override {
    status = r.status;
    return true;
  }
  bool onBody(const char* data, size_t n) override {
    body.append(data, n);
    return true;
  }
};

struct Fetched {
  Error err;
  int status = 0;
  std::string body;
};

Fetched fetch(const std::string& url) {
  Collect sink;
  Request req;
  req.url = url;
  req.ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  Error err = httpClient().Get(req, sink);
  return {err, sink.status, std::move(sink.body)};
}

// A port nothing listens on (free a moment ago).
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The process-wide proxy setting is put back to "none" and the desktop source to gsettings.
class ThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(SetProxy("none", ""));
    server.AddFile("/file.bin", content);
  }
  void TearDown() override {
    SetProxy("none", "");
    processProxySelector().SetSource(GSettingsProxySource());
  }
  const std::string content = RandomBytes(3 << 20, 42);
  HttpServer server;
};

TEST_F(ThroughProxy, HttpProxyCarriesTheDownload) {
  TinyProxy proxy;
  ASSERT_FALSE(SetProxy("manual", "127.0.0.1:" + std::to_string(proxy.Port())));
  Fetched got = fetch(server.URL("/file.bin"));
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == content) << "body differs";
  auto requests = server.Requests("/file.bin");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].Header("Via").find("tinyproxy"), std::string::npos) << requests[0].Header("Via");
  EXPECT_NE(proxy.Log().find("GET " + server.URL("/file.bin")), std::string::npos) << proxy.Log();
}

TEST_F(ThroughProxy, SocksProxyCarriesTheDownload) {
  for (const char* scheme : {"socks5", "socks5h"}) {
    Microsocks proxy;
    ASSERT_FALSE(SetProxy("manual", proxy.URL(scheme)));
    Fetched got = fetch(server.URL("/file.bin"));
    ASSERT_FALSE(got.err) << scheme << ": " << got.err.message();
    EXPECT_TRUE(got.body == content) << scheme << ": body differs";
    // The same request fails once the proxy is gone: it went through the proxy.
    proxy.Stop();
    Fetched after = fetch(server.URL("/file.bin"));
    EXPECT_TRUE(after.err) << scheme;
  }
}

TEST_F(ThroughProxy, SocksProxyWithUserAndPassword) {
  const std::string password = "p@ss:w0rd ü";  // "@", ":" and non-ASCII reach libcurl encoded
  Microsocks proxy({"bob", password});
  std::string address = "socks5h://bob:" + password + "@127.0.0.1:" + std::to_string(proxy.Port());
  ASSERT_FALSE(SetProxy("manual", address));
  Fetched got = fetch(server.URL("/file.bin"));
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_TRUE(got.body == content) << "body differs";

  ASSERT_FALSE(SetProxy("manual", "socks5h://bob:wrong@127.0.0.1:" + std::to_string(proxy.Port())));
  Fetched refused = fetch(server.URL("/file.bin"));
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.message().find("wrong"), std::string::npos) << refused.err.message();
  EXPECT_EQ(server.RequestCount("/file.bin"), 1);
}

TEST_F(ThroughProxy, ModeNoneGoesDirectEvenWithASystemProxy) {
  TinyProxy proxy;
  DesktopProxy desktop;
  desktop.mode = "manual";
  desktop.http = {"127.0.0.1", proxy.Port()};
  processProxySelector().SetSource(std::make_shared<FakeDesktop>(desktop));

  ASSERT_FALSE(SetProxy("system", ""));
  ASSERT_FALSE(fetch(server.URL("/file.bin")).err);
  ASSERT_FALSE(SetProxy("none", ""));
  Fetched direct = fetch(server.URL("/file.bin"));
  ASSERT_FALSE(direct.err) << direct.err.message();
  EXPECT_TRUE(direct.body == content) << "body differs";

  auto requests = server.Requests("/file.bin");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].HasHeader("Via")) << "the system proxy was not used";
  EXPECT_FALSE(requests[1].HasHeader("Via")) << requests[1].Header("Via");
}

TEST_F(ThroughProxy, UnreachableManualProxyFailsToConnect) {
  for (std::string scheme : {"http", "socks5", "socks5h"}) {
    ASSERT_FALSE(SetProxy("manual", scheme + "://127.0.0.1:" + std::to_string(closedPort())));
    auto probe = DoProbe(server.URL("/file.bin"), {});
    ASSERT_FALSE(probe.ok()) << scheme;
    EXPECT_TRUE(probe.error().message().starts_with("couldn't connect: ")) << probe.error().message();
    EXPECT_FALSE(IsPermanent(probe.error())) << scheme;
  }
  EXPECT_EQ(server.RequestCount(), 0);
}

}  // namespace
}  // namespace corvel::core
