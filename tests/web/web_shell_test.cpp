// WebShell's behaviour outside the browser: start-up errors, quitting with a call under way,
// and the front end's answers for what a browser tab cannot do.
#include "shell/web_shell.h"

#include <curl/curl.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "toy_bindings.h"

namespace corvel::shell {
namespace {

constexpr const char* kPage = "/corvel/test-page";

// Runs a WebShell on a thread of its own; the start address is known once the constructor returns.
class Running {
 public:
  explicit Running(WebShellOptions options = {}, Bindings extra = {}) : shell(std::move(options)) {
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
    std::promise<void> started;
    auto startedFuture = started.get_future();
    WindowOptions window;
    window.assetRoot = kPage;
    window.bindings = ToyBindings(shell);
    for (auto& [name, h] : extra) window.bindings[name] = h;
    window.onStartup = [&started] { started.set_value(); };
    window.onShutdown = [this] { shutdownCalled = true; };
    thread = std::thread([this, window = std::move(window)]() mutable { runError = shell.Run(std::move(window)); });
    startedFuture.wait();
    address = shell.StartAddress();
  }
  ~Running() {
    shell.Quit();
    if (thread.joinable()) thread.join();
  }
  int Port() const { return std::stoi(address.substr(address.rfind(':') + 1)); }

  WebShell shell;
  std::thread thread;
  std::string address;
  Error runError;
  std::atomic<bool> shutdownCalled{false};
};

DialogOptions Titled(std::string title) {
  DialogOptions d;
  d.title = std::move(title);
  return d;
}

WebShellOptions OnPort(int port) {
  WebShellOptions o;
  o.port = port;
  return o;
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A client with a cookie jar that keeps the session's key as the page does: from the address it
// is sent to after the start address, then in a header of every call.
class Client {
 public:
  Client() : h_(curl_easy_init()) {
    curl_easy_setopt(h_, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, Collect);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 60L);
  }
  ~Client() { curl_easy_cleanup(h_); }
  void TimeoutMs(long ms) { curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, ms); }
  long Get(const std::string& url) {
    curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    return Perform(url, nullptr);
  }
  long Call(int port, const std::string& name, const std::string& args) {
    std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port);
    curl_slist* headers = curl_slist_append(nullptr, origin.c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, ("X-Corvel-Session: " + key).c_str());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, args.c_str());
    long status = Perform("http://127.0.0.1:" + std::to_string(port) + "/call/" + name, headers);
    curl_slist_free_all(headers);
    return status;
  }
  std::string body, headers, key;
  CURLcode code = CURLE_OK;

 private:
  long Perform(const std::string& url, curl_slist* list) {
    body.clear();
    headers.clear();
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
    code = curl_easy_perform(h_);
    if (auto at = headers.find("#corvel-session="); at != std::string::npos) {
      key = headers.substr(at + 16, 32);
    }
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  CURL* h_;
};

TEST(WebShell, StartAddressCarriesATokenThatWorksOnce) {
  Running r;
  ASSERT_TRUE(r.address.starts_with("http://127.0.0.1:")) << r.address;
  auto token = r.address.substr(r.address.find("/?token=") + 8);
  EXPECT_EQ(token.size(), 32u);  // 128 bits in hex
  Client first, second;
  EXPECT_EQ(first.Get(r.address), 200);
  EXPECT_NE(first.body.find("Echo answered"), std::string::npos);
  EXPECT_EQ(second.Get(r.address), 403);
  EXPECT_EQ(first.Call(r.Port(), "Sum", "[1,2,3.5]"), 200);
  EXPECT_EQ(first.body, R"({"result":6.5})");
  // The cookie alone (which the browser also hands to other servers on this host) opens no call.
  const std::string key = first.key;
  ASSERT_EQ(key.size(), 32u);
  first.key = "";
  EXPECT_EQ(first.Call(r.Port(), "Sum", "[1]"), 403);
  first.key = std::string(32, '0');
  EXPECT_EQ(first.Call(r.Port(), "Sum", "[1]"), 403);
  first.key = key;
  EXPECT_EQ(first.Call(r.Port(), "Sum", "[1]"), 200);
}

TEST(WebShell, RunFailsWhenItCannotStart) {
  Running busy;
  WebShell second(OnPort(busy.Port()));
  WindowOptions window;
  window.assetRoot = kPage;
  Error err = second.Run(window);
  EXPECT_EQ(err.message().rfind("couldn't listen on 127.0.0.1:" + std::to_string(busy.Port()) + ": ", 0), 0u)
      << err.message();

  window.assetRoot = "/corvel/nowhere";
  EXPECT_EQ(WebShell().Run(window).message(), "the page is missing: no index.html under \"/corvel/nowhere\"");
}

TEST(WebShell, QuitWhileACallIsUnderWayAnswersItFirst) {
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  Bindings extra;
  extra["Hold"] = [&](const Json&) -> Result<Json> {
    entered.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finished = true;
    return Json("late");
  };
  auto r = std::make_unique<Running>(WebShellOptions{}, std::move(extra));
  Client c;
  ASSERT_EQ(c.Get(r->address), 200);
  std::thread caller([&] { c.Call(r->Port(), "Hold", "[]"); });
  entered.get_future().wait();
  r->shell.Quit();
  r->thread.join();
  EXPECT_TRUE(finished);  // Run waited for the handler
  EXPECT_TRUE(r->shutdownCalled);
  EXPECT_FALSE(r->runError) << r->runError.message();
  caller.join();
  EXPECT_EQ(c.body, R"({"result":"late"})");
}

// Without a responder the page is the picker: the asking thread waits for the page's typed answer
// ("shell.answerPick"), a second answer to the same question changes nothing, and Quit answers a
// question still open "cancelled" instead of leaving its thread waiting for ever.
TEST(WebShell, DialogsWaitForThePagesPicker) {
  auto r = std::make_unique<Running>();
  Client c;
  ASSERT_EQ(c.Get(r->address), 200);
  auto asked = std::async(std::launch::async, [&] { return r->shell.ChooseSaveFile(Titled("Export links")); });
  // The question's id is 1; answers before it is asked are dropped, so answer until it is taken.
  while (asked.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    ASSERT_EQ(c.Call(r->Port(), "shell.answerPick", R"([1, "/tmp/links.txt"])"), 200);
    EXPECT_EQ(c.body, R"({"result":null})");
  }
  auto answer = asked.get();
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(*answer, "/tmp/links.txt");
  EXPECT_EQ(c.Call(r->Port(), "shell.answerPick", R"(["1"])"), 200);
  EXPECT_EQ(c.body, R"({"error":"shell.answerPick needs an id and a path"})");

  auto waiting = std::async(std::launch::async, [&] { return r->shell.ChooseFolder(Titled("Choose download folder")); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  r->shell.Quit();
  auto cancelled = waiting.get();
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(*cancelled, "");
  r.reset();
}

TEST(WebShell, AnAnswerForAClientThatLeftIsDropped) {
  std::atomic<bool> finished{false};
  Bindings extra;
  extra["Hold"] = [&](const Json&) -> Result<Json> {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    finished = true;
    return Json("late");
  };
  Running r(WebShellOptions{}, std::move(extra));
  Client c;
  ASSERT_EQ(c.Get(r.address), 200);
  c.TimeoutMs(100);
  c.Call(r.Port(), "Hold", "[]");
  EXPECT_EQ(c.code, CURLE_OPERATION_TIMEDOUT);
  while (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  c.TimeoutMs(60000);
  EXPECT_EQ(c.Call(r.Port(), "Echo", "[1]"), 200);  // the server carries on (criticals are fatal here)
  EXPECT_EQ(c.body, R"({"result":[1]})");
}

TEST(WebShell, WhatABrowserTabCannotDo) {
  WebShell product;
  EXPECT_EQ(product.InitNotifications().message(), "notifications are unavailable in the web front end");
  EXPECT_EQ(product.Notify("1", "t", "b").message(), "notifications are unavailable in the web front end");
  EXPECT_TRUE(product.SetClipboardText("x"));  // the page writes the clipboard itself
  auto cancelled = product.ChooseFolder(Titled("Choose download folder"));
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(*cancelled, "");  // not running: there is no page whose picker could answer

  std::vector<DialogKind> asked;
  WebShellOptions options;
  options.dialogs = [&](DialogKind k, const DialogOptions& o) -> Result<std::string> {
    asked.push_back(k);
    if (o.title == "fail") return Error::New("no picker");
    return "/picked/" + o.title;
  };
  WebShell scripted(options);
  EXPECT_EQ(*scripted.ChooseOpenFile(Titled("a")), "/picked/a");
  EXPECT_EQ(*scripted.ChooseSaveFile(Titled("b")), "/picked/b");
  EXPECT_EQ(scripted.ChooseFolder(Titled("fail")).error().message(), "no picker");
  EXPECT_EQ(asked, (std::vector<DialogKind>{DialogKind::openFile, DialogKind::saveFile, DialogKind::folder}));
}

}  // namespace
}  // namespace corvel::shell
