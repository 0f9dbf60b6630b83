/*
 * Builds a table of named handlers that take the call's JSON arguments and return a JSON value or
 * an error. Handlers check argument count and type before reading them, so bad input comes back as
 * an error. Those that reach the window go through one shared set of hooks.
 */
#include "demo_bindings.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace corvel::demo {

shell::Bindings DemoBindings(DemoHooks hooks) {
  // Shared ownership keeps the hooks alive for as long as a handler that captured them exists,
  // after this function has returned.
  auto h = std::make_shared<DemoHooks>(std::move(hooks));
  shell::Bindings b;
  b["Hello"] = [](const Json&) -> Result<Json> {
    return Json{{"greeting", "Hello from C++: the page and the program are talking"}, {"version", CORVEL_VERSION}};
  };
  b["Add"] = [](const Json& args) -> Result<Json> {
    if (args.size() != 2 || !args[0].is_number() || !args[1].is_number())
      return Error::New("Add needs two numbers");
    // Two integers are added as int64_t, since double loses exactness above 2^53; 2 and 0.5 take
    // the double path and give 2.5.
    if (args[0].is_number_integer() && args[1].is_number_integer())
      return Json(args[0].get<int64_t>() + args[1].get<int64_t>());
    return Json(args[0].get<double>() + args[1].get<double>());
  };
  b["Echo"] = [](const Json& args) -> Result<Json> { return args; };
  b["Fail"] = [](const Json& args) -> Result<Json> {
    if (args.empty() || !args[0].is_string()) return Error::New("Fail needs the error text");
    return Error::New(args[0].get<std::string>());
  };
  b["Sleep"] = [](const Json& args) -> Result<Json> {
    if (args.empty() || !args[0].is_number_integer()) return Error::New("Sleep needs a number of milliseconds");
    // The reply is the clamped time: -5 returns 0 at once, 60000 waits and returns 10000.
    int64_t ms = std::clamp<int64_t>(args[0].get<int64_t>(), 0, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return Json(ms);
  };
  b["EmitEvents"] = [h](const Json& args) -> Result<Json> {
    if (args.size() != 2 || !args[0].is_string() || !args[1].is_number_integer())
      return Error::New("EmitEvents needs an event name and a count");
    int64_t count = std::clamp<int64_t>(args[1].get<int64_t>(), 0, 100000);
    // Without an emit hook the loop ends at once, yet the clamped count is still returned.
    for (int64_t i = 0; i < count && h->emit; ++i) h->emit(args[0].get<std::string>(), Json{{"seq", i}, {"of", count}});
    return Json(count);
  };
  b["ShowWindow"] = [h](const Json&) -> Result<Json> {
    if (h->show) h->show();
    return Json(nullptr);
  };
  b["Quit"] = [h](const Json&) -> Result<Json> {
    if (h->quit) h->quit();
    return Json(nullptr);
  };
  return b;
}

}  // namespace corvel::demo
