/*
 * Runs real nginx processes through the test helper and checks that they serve files, ranges and
 * errors, pace a transfer, and disappear when their object is destroyed. Fetch makes one libcurl
 * request on a fresh handle and collects head and body as raw text, which the tests search or
 * compare.
 */
#include "support/nginx.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "support/http_server.h"

using namespace corvel;
using namespace std::chrono_literals;

namespace {

struct Answer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers, body;
};

Answer Fetch(const std::string& url, const std::string& range = "") {
  Answer a;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  // CURLOPT_RANGE takes the bare range, such as "1000-1999"; libcurl adds "bytes=" itself.
  if (!range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  // One callback serves head and body, since each is given its own string as target.
  auto append = +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  };
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &a.headers);
  a.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_cleanup(h);
  return a;
}

}  // namespace

TEST(Nginx, ServesRangesWithETagAndStops) {
  const std::string content = RandomBytes(300000, 5);
  // Declared outside the block so that both can be checked after the server is destroyed. Signal 0
  // delivers nothing and fails once the process is gone; it would still succeed for one that
  // exited but was not reaped.
  pid_t pid;
  std::string root;
  {
    NginxServer nginx;
    root = nginx.Root();
    pid = nginx.Pid();
    nginx.AddFile("dir/f.bin", content);

    Answer whole = Fetch(nginx.URL("/dir/f.bin"));
    ASSERT_EQ(whole.code, CURLE_OK) << nginx.ErrorLog();
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == content);
    EXPECT_NE(whole.headers.find("ETag: \""), std::string::npos);
    EXPECT_NE(whole.headers.find("Accept-Ranges: bytes"), std::string::npos);

    Answer part = Fetch(nginx.URL("/dir/f.bin"), "1000-1999");
    ASSERT_EQ(part.code, CURLE_OK);
    EXPECT_EQ(part.status, 206);
    EXPECT_NE(part.headers.find("Content-Range: bytes 1000-1999/300000"), std::string::npos);
    // Both ends of a range are included, so 1000-1999 is 1000 bytes.
    EXPECT_TRUE(part.body == content.substr(1000, 1000));

    EXPECT_EQ(Fetch(nginx.URL("/dir/f.bin"), "400000-").status, 416);
    EXPECT_EQ(Fetch(nginx.URL("/missing")).status, 404);
  }
  // Stopped and reaped; its temporary folder is gone.
  EXPECT_NE(kill(pid, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(Nginx, LimitRatePacesEachConnection) {
  // After the first 100000 bytes, 50000 remain, which take about 0.5 s; the bound of 400 ms leaves
  // some slack.
  NginxServer nginx({.limitRate = 100000});
  nginx.AddFile("f.bin", RandomBytes(150000, 1));
  auto start = std::chrono::steady_clock::now();
  Answer a = Fetch(nginx.URL("/f.bin"));
  ASSERT_EQ(a.code, CURLE_OK) << nginx.ErrorLog();
  EXPECT_EQ(a.body.size(), 150000u);
  // 150000 bytes at 100000 bytes/s: nginx sends the first second's worth at once, then paces.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

TEST(Nginx, TwoInstancesGetTheirOwnPorts) {
  NginxServer a, b;
  EXPECT_NE(a.Port(), b.Port());
  // The same name with different text shows that the two servers do not share a folder.
  a.AddFile("x.txt", "from a");
  b.AddFile("x.txt", "from b");
  EXPECT_EQ(Fetch(a.URL("/x.txt")).body, "from a");
  EXPECT_EQ(Fetch(b.URL("/x.txt")).body, "from b");
}
