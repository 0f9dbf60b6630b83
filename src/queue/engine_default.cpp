#include "core/download.h"
#include "queue/manager.h"

namespace corvel::queue {

// The engine used when none is injected: the real download driver.
Engine defaultEngine() {
  return [](const Context& ctx, core::Job& job, core::ProgressQueue& progress) {
    return core::Download(ctx, job, &progress);
  };
}

}  // namespace corvel::queue
