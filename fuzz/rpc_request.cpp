// Requests of aria2's JSON-RPC as any program on this machine (or a web page) may send them: a
// POST body, a batch, or a GET's base64 parameters. Nothing is executed here: the request text
// is parsed and every request's envelope read, as the dispatcher does before any method runs.
#include <string>

#include "fuzz.h"
#include "rpc/dispatcher.h"

namespace {

void envelopes(const corvel::Json& request) {
  using namespace corvel;
  for (const Json& one : request.is_array() ? request : Json::array({request})) {
    auto e = rpc::ReadEnvelope(one);
    // The id is echoed in every answer, the failed ones included.
    (void)DumpCompact(e.ok() ? e->id : one.is_object() && one.contains("id") ? one["id"] : Json(nullptr));
    if (e.ok()) {
      fuzz::require(e->params.is_array(), "parameters are a list");
      (void)rpc::ReadOnlyMethod(e->method);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel;
  const std::string_view in = fuzz::text(data, size);
  if (auto request = rpc::ParseRequest(in); request.ok()) envelopes(*request);
  // The same bytes as a GET: method and id on the first line, the base64 parameters after it.
  auto [head, rest] = fuzz::splitLine(in);
  const std::string method(head), params(rest);
  envelopes(rpc::RequestFromQuery(method.c_str(), method.empty() ? nullptr : method.c_str(), params.c_str()));
  return 0;
}
