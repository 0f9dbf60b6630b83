#include <gtest/gtest.h>

#include <cstdlib>

#include "update/update.h"

using namespace corvel;
using namespace corvel::update;

TEST(Version, Parse) {
  using Numbers = std::vector<int64_t>;
  struct Case { const char* text; std::optional<Numbers> want; };
  // Outer whitespace goes first, then one lower-case v; each remaining piece must be a whole
  // number. A leading plus is accepted but a minus is not. Pieces must fit in int64_t:
  // 9223372036854775807 is its maximum, and one more is rejected, not wrapped.
  const Case cases[] = {
      {"1.2.0", Numbers{1, 2, 0}},
      {" v1.2 \n", Numbers{1, 2}},
      {"+2.0", Numbers{2, 0}},
      {"9223372036854775807", Numbers{9223372036854775807}},
      {"V1.2.0", std::nullopt},
      {"vv1", std::nullopt},
      {"1.2-beta", std::nullopt},
      {"1..2", std::nullopt},
      {"1.", std::nullopt},
      {"1.-2", std::nullopt},
      {"1. 2", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"dev", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.want) << '"' << c.text << '"';
}

TEST(Version, Compare) {
  struct Case { const char* a; const char* b; int want; };
  const Case cases[] = {
      {"1.1.2", "1.1.2", 0},  {"1.1.2", "1.1.10", -1}, {"1.1.2", "1.1", 1},   {"1.1.2", "1.1.2.0", 0},
      {"1.1.2", "1.0.9", 1},  {"1.9", "1.10", -1},     {"v1.2", "1.2", 0},    {"1.2", "1.2.0.0.1", -1},
      {"2", "10", -1},        {"dev", "9.9", 0},       {"1.0", "dev", 0},     {"", "", 0},
  };
  // Swapping the arguments must flip the sign. Zero also stands for "cannot tell": dev equals both
  // 9.9 and 1.0, so Compare is no ordering to sort unreadable versions by.
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Status, BlockingNeedsForceAndOutdated) {
  for (bool force : {false, true})
    for (bool outdated : {false, true}) {
      Status s;
      s.Force = force;
      s.Outdated = outdated;
      EXPECT_EQ(s.Blocking(), force && outdated) << force << outdated;
    }
}

TEST(Status, JsonKeys) {
  Status s{"1.1.2", "1.2.0", true, "https://get.example/", "hi", true};
  EXPECT_EQ(DumpCompact(ToJson(s)),
            R"({"current":"1.1.2","latest":"1.2.0","force":true,"url":"https://get.example/","message":"hi","outdated":true})");
}

TEST(Check, EndpointIsTheBuiltInHttpsAddressUnlessTheEnvironmentNamesOne) {
  const char* given = std::getenv("CORVEL_UPDATE_URL");
  const std::string saved = given ? given : "";
  ::unsetenv("CORVEL_UPDATE_URL");
  std::string endpoint = defaultCheckOptions().endpoint;
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/api/brisko/update.php")) << endpoint;
  EXPECT_EQ(defaultCheckOptions().limit, std::chrono::seconds(10));
  ::setenv("CORVEL_UPDATE_URL", "", 1);
  EXPECT_EQ(defaultCheckOptions().endpoint, endpoint) << "an empty value names nothing";
  ::setenv("CORVEL_UPDATE_URL", "http://127.0.0.1:9/update", 1);
  EXPECT_EQ(defaultCheckOptions().endpoint, "http://127.0.0.1:9/update");
  if (given) ::setenv("CORVEL_UPDATE_URL", saved.c_str(), 1); else ::unsetenv("CORVEL_UPDATE_URL");
}
