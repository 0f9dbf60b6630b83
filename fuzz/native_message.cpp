// Messages of the browser on the native-messaging host's standard input.
#include <string>

#include "fuzz.h"
#include "host/messaging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel;
  fuzz::MemFile in(fuzz::text(data, size));
  if (auto msg = host::readStdinMessage(in.fd()); msg.ok()) {
    fuzz::require(msg->size() <= host::kMaxStdinMessage, "a message within the limit");
    if (auto job = host::decodeRequest(*msg); job.ok()) fuzz::require(job->dir.empty(), "the browser never picks a folder");
  }
  // The body alone, as if framed correctly.
  if (auto job = host::decodeRequest(fuzz::text(data, size)); job.ok())
    fuzz::require(job->dir.empty(), "the browser never picks a folder");
  return 0;
}
