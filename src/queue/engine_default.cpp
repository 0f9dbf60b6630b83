#include "queue/manager.h"

namespace corvel::queue {

// The engine used when none is injected.
Engine defaultEngine() {
  return [](const Context&, core::Job&, core::ProgressQueue&) {
    return Permanent(Error::New("no download engine in this build"));
  };
}

}  // namespace corvel::queue
