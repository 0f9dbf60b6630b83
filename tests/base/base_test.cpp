/*
 * Pins down the base helpers: errors that wrap one another, contexts that cancel and time out,
 * JSON output and lookup, and whole-file writes. Each test builds its own objects and leaves none
 * for the next. The context tests keep each callback registration in a local variable, because its
 * lifetime decides whether the callback can still run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "support/tempdir.h"

using namespace corvel;
using namespace std::chrono_literals;

TEST(Error, WrapKeepsCausesReachableThroughAnyDepth) {
  Error sentinel = Error::Sentinel("range ignored");
  Error inner = Errorf("fetch: %w", sentinel);
  // The permanent mark sits between two wraps, so the checks below must find it from outside and
  // the sentinel from beneath it.
  Error outer = Errorf("segment %d: %w", 3, Permanent(inner));
  EXPECT_EQ(outer.message(), "segment 3: fetch: range ignored");
  EXPECT_TRUE(outer.Is(sentinel));
  EXPECT_TRUE(IsPermanent(outer));
  EXPECT_FALSE(outer.Has(ErrorKind::offline));
  // Same text is not the same error.
  EXPECT_FALSE(outer.Is(Error::New("range ignored")));
  // Permanent keeps the text.
  EXPECT_EQ(Permanent(inner).message(), inner.message());
  // Marking yields a new error; the one passed in stays unmarked.
  EXPECT_FALSE(IsPermanent(inner));
}

TEST(Error, FormatVerbs) {
  struct Case { std::string fmt; std::vector<FmtArg> args; std::string want; };
  // In the %q cases valid UTF-8 passes through unchanged, while the control byte 0x01 and the
  // stray 0xff become \x escapes. A verb without an argument prints a marker instead of failing.
  std::vector<Case> cases = {
      {"%s and %d", {"a", 42}, "a and 42"},
      {"bad %q", {"x\"y\\z\n"}, R"(bad "x\"y\\z\n")"},
      {"%q", {std::string("caf\xc3\xa9\x01\xff")}, "\"caf\xc3\xa9\\x01\\xff\""},
      {"100%%", {}, "100%"},
      {"%v", {int64_t(-1)}, "-1"},
      {"%s", {}, "%!s(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.fmt, c.args), c.want) << c.fmt;
}

TEST(Error, ResultHoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error::New("nope");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  EXPECT_EQ(bad.value_or(3), 3);
}

TEST(Context, CancelPropagatesToChildrenAndRunsCallbacks) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  std::atomic<int> calls = 0;
  auto reg = grandchild.OnCancel([&] { calls++; });
  EXPECT_FALSE(grandchild.Done());
  root.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled));
  // Read right after Cancel with no wait, so the callback must have run before Cancel returned.
  EXPECT_EQ(calls, 1);
  // Registering on a cancelled context runs the callback at once.
  auto late = child.OnCancel([&] { calls++; });
  EXPECT_EQ(calls, 2);
  // Cancelling a child leaves the parent alone.
  Context other = Context::Background().WithCancel();
  Context sub = other.WithCancel();
  sub.Cancel();
  EXPECT_FALSE(other.Done());
}

TEST(Context, DeadlineEndsWaitsAndFiresCallbacks) {
  Context ctx = Context::Background().WithTimeout(50ms);
  std::atomic<bool> fired = false;
  auto reg = ctx.OnCancel([&] { fired = true; });
  auto start = Clock::now();
  EXPECT_FALSE(ctx.Wait(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded));
  // The callback may come slightly later than the end of the wait, so this polls for up to 100 x
  // 10 ms, about one second.
  for (int i = 0; i < 100 && !fired; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired);
  // A child never outlives its parent's deadline.
  Context child = Context::Background().WithTimeout(1h).WithTimeout(2h);
  // The parent's 1 h must win over the child's 2 h; 61 minutes leaves one minute of slack.
  EXPECT_LT(*child.Deadline(), Clock::now() + 61min);
}

TEST(Context, WaitEndsEarlyOnCancelFromAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_FALSE(ctx.Wait(10s));
  t.join();
  // Wait returns true when the full time passes without the context ending.
  EXPECT_TRUE(Context::Background().Wait(1ms));
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  Context ctx = Context::Background().WithCancel();
  bool ran = false;
  { auto reg = ctx.OnCancel([&] { ran = true; }); }
  ctx.Cancel();
  EXPECT_FALSE(ran);
}

TEST(Json, OutputRules) {
  Json j = Json::object();
  j["b"] = 1;
  j["a"] = std::string("bad\xff");
  // Keys keep insertion order, b before a, and the invalid byte 0xff becomes U+FFFD (ef bf bd).
  EXPECT_EQ(DumpCompact(j), "{\"b\":1,\"a\":\"bad\xef\xbf\xbd\"}");
  EXPECT_EQ(DumpIndented(Json::array()), "[]");
  EXPECT_EQ(DumpIndented(Json{{"k", 1}}), "{\n  \"k\": 1\n}");
  EXPECT_FALSE(ParseJson("{nope").ok());
  auto parsed = ParseJson(R"({"MaxConcurrent": 3, "maxconcurrent": 4})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*FindKeyCI(*parsed, "maxconcurrent"), 4);  // exact match wins
  // With no exact match, case is ignored and the earlier key, MaxConcurrent, gives 3.
  EXPECT_EQ(*FindKeyCI(*parsed, "MAXCONCURRENT"), 3);
  EXPECT_EQ(FindKeyCI(*parsed, "other"), nullptr);
}

TEST(Files, AtomicWriteReplacesWholeFile) {
  TempDir dir;
  std::string path = dir.path() + "/state.json";
  // The call returns an error, so false means success.
  ASSERT_FALSE(WriteFileAtomic(path, "first"));
  ASSERT_FALSE(WriteFileAtomic(path, "second"));
  EXPECT_EQ(*ReadFile(path), "second");
  EXPECT_FALSE(ReadFile(path + ".tmp").ok());
  auto missing = ReadFile(dir.path() + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos);
  // Missing parent folders are not created; the write fails.
  EXPECT_TRUE(WriteFileAtomic(dir.path() + "/no/such/dir/x", "x"));
}
