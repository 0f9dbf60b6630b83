// Frames read from the instance socket: requests and replies.
#include <string>

#include "fuzz.h"
#include "ipc/pipe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel;
  fuzz::MemFile in(fuzz::text(data, size));
  auto ctx = Context::Background();
  if (auto job = ipc::readMessage(in.fd(), ctx); job.ok()) {
    // What was accepted survives its own encoding.
    auto again = ipc::DecodeJob(ipc::EncodeJob(*job));
    fuzz::require(again.ok() && *again == *job, "a decoded request encodes and decodes to itself");
  }
  in.Rewind();
  (void)ipc::readReply(in.fd(), ctx);
  in.Rewind();
  if (auto frame = ipc::readFrame(in.fd(), ctx); frame.ok())
    fuzz::require(frame->size() <= ipc::kMaxMessage, "a frame within the limit");
  return 0;
}
