// Requests of aria2's JSON-RPC as any program on this machine (or a web page) may send them: a
// POST body, a batch, or a GET's base64 parameters. Nothing is executed here: the request text
// is parsed and every request's envelope read, as the dispatcher does before any method runs,
// and every option object among the parameters is read as a download's own options (and its
// choice of a torrent's files).
#include <string>

#include "fuzz.h"
#include "rpc/dispatcher.h"

namespace {

// What is read is within the ranges a download takes, never clamped into them.
void options(const corvel::Json& given) {
  using namespace corvel;
  auto o = rpc::ReadJobOptions(given);
  if (!o.ok()) return;
  for (const auto& count : {o->split, o->perServer})
    fuzz::require(!count || (*count >= 1 && *count <= 32), "a connection count from 1 to 32");
  fuzz::require(!o->limit || *o->limit >= 0, "a limit of no bytes or more");
  for (int64_t servers : {1, 3, 1000}) {
    auto n = rpc::ConnectionsOf(*o, servers);
    fuzz::require(n.has_value() == (o->split || o->perServer), "connections only when given");
    fuzz::require(!n || (*n >= 1 && *n <= 32), "connections from 1 to 32");
  }
}

// A torrent's files not chosen: indexes of its files, in order, each once.
void selectFile(const corvel::Json& given) {
  using namespace corvel;
  if (!given.is_object() || !given.contains("select-file")) return;
  for (int files : {1, 3, 10000}) {
    auto skip = rpc::SkippedFiles(given["select-file"], files);
    if (!skip.ok()) continue;
    fuzz::require(skip->size() < static_cast<size_t>(files), "at least one file chosen");
    for (size_t i = 0; i < skip->size(); i++) {
      fuzz::require((*skip)[i] >= 0 && (*skip)[i] < files, "an index of the torrent's files");
      fuzz::require(i == 0 || (*skip)[i - 1] < (*skip)[i], "indexes in order, each once");
    }
  }
}

void envelopes(const corvel::Json& request) {
  using namespace corvel;
  for (const Json& one : request.is_array() ? request : Json::array({request})) {
    auto e = rpc::ReadEnvelope(one);
    // The id is echoed in every answer, the failed ones included.
    (void)DumpCompact(e.ok() ? e->id : one.is_object() && one.contains("id") ? one["id"] : Json(nullptr));
    if (e.ok()) {
      fuzz::require(e->params.is_array(), "parameters are a list");
      (void)rpc::ReadOnlyMethod(e->method);
      for (const Json& p : e->params) {
        options(p);
        selectFile(p);
      }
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
