/*
 * Builds a table of named handlers that take JSON arguments and return a JSON result or an error.
 * Some act on the shell, which they hold by reference, so it must outlive the table.
 */
#include "toy_bindings.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace corvel::shell {

Bindings ToyBindings(Shell& shell) {
  // Shared ownership keeps the counter alive after this function returns; it is atomic so that
  // handlers may run on several threads.
  auto calls = std::make_shared<std::atomic<int64_t>>(0);
  // Every handler but CallCount counts itself, so a test can prove a refused request called nothing.
  auto counted = [calls](Handler h) -> Handler {
    return [calls, h](const Json& args) {
      // Counted before the handler runs, so a call that ends in an error counts too.
      ++*calls;
      return h(args);
    };
  };
  Bindings b;
  b["Echo"] = counted([](const Json& args) -> Result<Json> { return args; });
  b["Sum"] = counted([](const Json& args) -> Result<Json> {
    double sum = 0;
    for (const auto& v : args) {
      if (!v.is_number()) return Errorf("not a number: %s", DumpCompact(v));
      sum += v.get<double>();
    }
    return Json(sum);
  });
  b["Fail"] = counted([](const Json& args) -> Result<Json> { return Error::New(args.at(0).get<std::string>()); });
  // Stream(name, count): sends count events {"seq": i} one by one, then answers count.
  b["Stream"] = counted([&shell](const Json& args) -> Result<Json> {
    auto name = args.at(0).get<std::string>();
    int count = args.at(1).get<int>();
    for (int i = 0; i < count; i++) {
      shell.Emit(name, Json{{"seq", i}});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Json(count);
  });
  // Slow(ms, value): holds the calling thread for ms milliseconds, then answers value.
  b["Slow"] = counted([](const Json& args) -> Result<Json> {
    std::this_thread::sleep_for(std::chrono::milliseconds(args.at(0).get<int>()));
    return args.at(1);
  });
  b["ChooseFolder"] = counted([&shell](const Json& args) -> Result<Json> {
    DialogOptions d;
    d.title = args.at(0).get<std::string>();
    auto path = shell.ChooseFolder(d);
    if (!path.ok()) return path.error();
    return Json(*path);
  });
  b["Quit"] = counted([&shell](const Json&) -> Result<Json> {
    shell.Quit();
    return Json(nullptr);
  });
  // Left unwrapped, so reading the count does not change it.
  b["CallCount"] = [calls](const Json&) -> Result<Json> { return Json(calls->load()); };
  return b;
}

}  // namespace corvel::shell
