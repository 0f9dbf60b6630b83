// One call to the program's remote control on 127.0.0.1, for the tests that run the built
// program (header only: they link libcurl, the support library does not).
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/json.h"

namespace corvel::testsupport {

// The call's "result", or null when it failed (no answer, an error, not JSON).
inline Json RpcResult(int port, const std::string& method, Json params = Json::array(), long timeoutSeconds = 10) {
  Json call = {{"jsonrpc", "2.0"}, {"id", "t"}, {"method", method}, {"params", std::move(params)}};
  const std::string body = call.dump();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/jsonrpc";
  std::string answer;
  auto collect = +[](char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  };
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeoutSeconds);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return nullptr;
  Json j = Json::parse(answer, nullptr, false);
  return j.is_object() && j.contains("result") ? j["result"] : Json(nullptr);
}

}  // namespace corvel::testsupport
