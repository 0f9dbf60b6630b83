// Content-Range values of 206 answers.
#include <string>

#include "core/probe.h"
#include "core/worker.h"
#include "fuzz.h"

// Feeds one input to both the full parser and the start-only parser and aborts when an accepted
// value breaks a property; a rejected value passes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel::core;
  std::string_view value = fuzz::text(data, size);
  contentRange parts;
  if (parseContentRange(value, parts)) {
    auto digits = [](const std::string& s) {
      return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    };
    fuzz::require(digits(parts.start) && digits(parts.end), "start and end are numbers");
    fuzz::require(parts.total == "*" || digits(parts.total), "total is a number or *");
  }
  // Starting from -1 makes the check fail if the parser reports success without storing a start.
  int64_t start = -1;
  if (parseContentRangeStart(value, start)) fuzz::require(start >= 0, "a start that is not negative");
  return 0;
}
