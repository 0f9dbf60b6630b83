// Calls of the web front end's page: POST /call/<name> with a JSON array of arguments. The
// first line is the path, the rest the body.
#include <string>

#include "fuzz.h"
#include "shell/web_shell.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel;
  auto [path, body] = fuzz::splitLine(fuzz::text(data, size));
  if (auto call = shell::DecodeCall(path, body); call.ok()) {
    fuzz::require(call->args.is_array(), "arguments are a list");
    fuzz::require(body.size() <= shell::kMaxRequestBody, "a body within the limit");
    (void)DumpCompact(call->args);
  }
  return 0;
}
