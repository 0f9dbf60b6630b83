// The update check: asks the maker's update endpoint which version is the latest, whether the
// update is mandatory, where to get it and what to tell the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace corvel::update {

// The result of a check, handed to the interface as it is.
struct Status {
  std::string Current;  // the running version that was sent
  std::string Latest;   // the endpoint's latest version, trimmed
  bool Force = false;   // updating is mandatory when the running version is older
  std::string URL;      // the update page; empty unless it began with "https://" or "http://"
  std::string Message;  // a text to show the user
  bool Outdated = false;

  // Downloading must stop until the user updates.
  bool Blocking() const { return Force && Outdated; }
};

// {"current","latest","force","url","message","outdated"}.
Json ToJson(const Status& status);

// Asks the update endpoint (a build-time constant, or CORVEL_UPDATE_URL from the environment)
// about the running version current. Ends after 10 seconds at most. On failure the Status is empty and the error says why.
corvel::Result<Status> Check(const Context& ctx, std::string_view current);

// -1 if a is older than b, 1 if newer, 0 if equal or if either is not a version.
int Compare(std::string_view a, std::string_view b);

// The numbers of a version text ("1.2.0", "v1.2"), or nothing when it is not a version.
std::optional<std::vector<int64_t>> parse(std::string_view text);

// The endpoint's JSON reply to a check from version current.
corvel::Result<Status> parseReply(std::string_view body, std::string_view current);

// What Check uses; tests point it elsewhere.
struct CheckOptions {
  std::string endpoint;
  std::chrono::milliseconds limit{10000};
  std::string caFile;  // PEM file of the certificates to trust instead of the system's; "" for the system's
};
CheckOptions defaultCheckOptions();
corvel::Result<Status> check(const Context& ctx, std::string_view current, const CheckOptions& options);

}  // namespace corvel::update
