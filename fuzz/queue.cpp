// queue.json as an earlier run, a crash or the user may have left it.
#include <string>

#include "fuzz.h"
#include "queue/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel;
  auto jobs = queue::parseQueue(fuzz::text(data, size));
  // What is loaded is written and loaded back the same.
  queue::QueueWriter writer;
  auto again = queue::parseQueue(writer.Text(jobs));
  fuzz::require(again == jobs, "a loaded queue is written and loaded back the same");
  return 0;
}
