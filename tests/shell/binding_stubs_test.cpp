// The page's binding stubs against the binding table: the generated bindings.js lists exactly the
// table's methods, and no page script calls a method the table lacks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "base/json.h"
#include "demo_bindings.h"
#include "shell/binding_stubs.h"
#include "support/loopback.h"

namespace corvel::shell {
namespace {

std::string SourceDir() { return std::getenv("CORVEL_SOURCE_DIR"); }
std::string BinaryDir() { return std::getenv("CORVEL_BINARY_DIR"); }

std::set<std::string> TableNames(const Bindings& b) {
  std::set<std::string> names;
  for (const auto& [name, handler] : b) names.insert(name);
  return names;
}

// The names in a stubs file's `corvel.bind([...]);` line.
std::set<std::string> StubNames(const std::string& script) {
  auto open = script.find("corvel.bind(");
  auto close = script.rfind(");");
  if (open == std::string::npos || close == std::string::npos) return {};
  open += std::string("corvel.bind(").size();
  auto list = ParseJson(script.substr(open, close - open));
  if (!list.ok() || !list->is_array()) return {};
  return list->get<std::set<std::string>>();
}

// The bound methods a page script calls: every `api.Name` (pages call bindings as corvel.api.Name).
std::set<std::string> CalledMethods(const std::string& script) {
  std::set<std::string> names;
  for (size_t at = script.find("api."); at != std::string::npos; at = script.find("api.", at + 1)) {
    bool word = at == 0 || !(std::isalnum(static_cast<unsigned char>(script[at - 1])) || script[at - 1] == '_');
    if (!word) continue;
    size_t end = at + 4;
    while (end < script.size() && (std::isalnum(static_cast<unsigned char>(script[end])) || script[end] == '_')) ++end;
    if (end > at + 4) names.insert(script.substr(at + 4, end - at - 4));
  }
  return names;
}

std::set<std::string> Missing(const std::set<std::string>& wanted, const std::set<std::string>& have) {
  std::set<std::string> out;
  for (const auto& n : wanted)
    if (!have.count(n)) out.insert(n);
  return out;
}

TEST(BindingStubs, GeneratedStubsListExactlyTheTable) {
  const std::string path = BinaryDir() + "/tools/corvel-shell-demo/bindings.js";
  const std::string built = ReadWholeFile(path);
  ASSERT_FALSE(built.empty()) << path << " was not generated";
  const auto table = TableNames(demo::DemoBindings({}));
  EXPECT_EQ(StubNames(built), table) << "bindings.js is out of step with the binding table";
  // A table that grows, or loses a method, changes the stubs.
  auto grown = demo::DemoBindings({});
  grown["Extra"] = [](const Json&) -> Result<Json> { return Json(nullptr); };
  EXPECT_EQ(Missing(TableNames(grown), StubNames(built)), std::set<std::string>{"Extra"});
  EXPECT_EQ(StubNames(BindingStubsScript(grown)), TableNames(grown));
}

TEST(BindingStubs, PagesCallOnlyMethodsOfTheTable) {
  const auto table = TableNames(demo::DemoBindings({}));
  for (const char* page : {"/tools/corvel-shell-demo/page/app.js", "/tests/shell/pages/contract/contract.js"}) {
    const std::string script = ReadWholeFile(SourceDir() + page);
    ASSERT_FALSE(script.empty()) << page;
    EXPECT_FALSE(CalledMethods(script).empty()) << page << " calls no binding: the check would see nothing";
    EXPECT_EQ(Missing(CalledMethods(script), table), std::set<std::string>{}) << page;
  }
}

// The program's page against the stubs written from the application's binding table at build time.
TEST(BindingStubs, TheProgramsPageCallsOnlyMethodsOfTheApplication) {
  const std::string path = BinaryDir() + "/src/bindings.js";
  const auto stubs = StubNames(ReadWholeFile(path));
  ASSERT_EQ(stubs.size(), 46u) << path << " was not generated from the application's table";
  // The page is several modules: every one of them is checked (the runtime shim and the stubs
  // only describe the calls).
  std::set<std::string> called;
  for (const auto& entry : std::filesystem::directory_iterator(SourceDir() + "/frontend")) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".js" || name == "bindings.js" || name == "runtime.js") continue;
    const auto calls = CalledMethods(ReadWholeFile(entry.path().string()));
    EXPECT_EQ(Missing(calls, stubs), std::set<std::string>{}) << entry.path();
    called.insert(calls.begin(), calls.end());
  }
  ASSERT_GT(called.size(), 20u) << "the page's modules call few bindings: the check would see almost nothing";
}

TEST(BindingStubs, CheckSeesCallsOfMissingMethods) {
  struct Case {
    const char* script;
    std::set<std::string> missing;
  } cases[] = {
      {"await api.Add(1, 2); api.Hello();", {}},
      {"const r = await api.AddURLs(links);", {"AddURLs"}},
      {"corvel.api.Nope(); myapi.Other(); api_x.Y();", {"Nope"}},
      {"api.Fail\n(api.Missing)", {"Missing"}},
  };
  const auto table = TableNames(demo::DemoBindings({}));
  for (const auto& c : cases) EXPECT_EQ(Missing(CalledMethods(c.script), table), c.missing) << c.script;
}

}  // namespace
}  // namespace corvel::shell
