/*
 * Checks how a Job is written to JSON and read back, how engine reports are folded into it, and
 * how a bounded queue passes those reports between threads. The JSON tests compare exact text, so
 * key order and left-out keys are part of the contract. The folding and merging tests apply
 * several updates to one Job, so each step starts from the state the previous one left.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "core/job.h"

using namespace corvel;
using namespace corvel::core;
using namespace std::chrono_literals;

namespace {
// The zero defaults for size and part counts are what ApplyProgress takes as "not reported", so a
// short call such as report(50, 200) leaves those fields of the record alone.
Progress report(int64_t done, int64_t speed = 0, int64_t size = 0, int conns = 0, int partsDone = 0,
                int partsTotal = 0) {
  Progress p;
  p.JobID = "a";
  p.Done = done;
  p.Speed = speed;
  p.Size = size;
  p.Conns = conns;
  p.PartsDone = partsDone;
  p.PartsTotal = partsTotal;
  return p;
}
}  // namespace

TEST(JobJson, MinimalJobHasFixedKeysInOrderAndOmitsEmptyOnes) {
  Job j;
  j.ID = "a1";
  j.URL = "http://127.0.0.1/f.bin";
  j.Dir = "/d";
  // An unknown size is written as -1, and zero counters such as done and conns are written too;
  // unset fields such as connections, mirrors and error lose their key altogether.
  j.Size = -1;
  j.Status = std::string(StatusQueued);
  j.AddedAt = 1700000000000;
  EXPECT_EQ(DumpCompact(ToJson(j)),
            R"({"id":"a1","url":"http://127.0.0.1/f.bin","headers":null,"dir":"/d","filename":"",)"
            R"("size":-1,"done":0,"speed":0,"status":"queued","addedAt":1700000000000,"conns":0,"resumable":false})");
}

TEST(JobJson, FullJobKeyOrderAndRoundTrip) {
  Job j;
  j.ID = "x";
  j.URL = "u";
  j.ResolvedURL = "r";
  // Cookie is listed before Accept, yet the JSON expected below has Accept first: header names
  // come out sorted, whatever order they were given in.
  j.Headers = {{"Cookie", {"a=b"}}, {"Accept", {"x", "y"}}};
  j.Connections = 4;
  j.SpeedLimit = 65536;
  j.Mirrors = {"http://m1/f", "http://m2/f"};
  j.Dir = "d";
  j.Filename = "f";
  j.Size = 10;
  j.Done = 5;
  j.Speed = 7;
  j.Status = "error";
  j.Error = "boom";
  j.ErrorKind = "server";
  j.AutoSort = true;
  j.Kind = "hls";
  j.PartsDone = 1;
  j.PartsTotal = 2;
  j.Checksum = "sha256:ab";
  j.Verified = "ok";
  j.AddedAt = 3;
  j.FinishedAt = 4;
  j.Segs = {{0, 9}, {10, 19}};
  j.Conns = 2;
  j.Resumable = true;
  j.Retries = 1;
  j.RetryAt = 99;
  Json out = ToJson(j);
  std::vector<std::string> keys;
  // Iteration order is what is under test: "resolvedUrl" has to sit between "url" and "headers",
  // which an object sorted by key would not give.
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "url", "resolvedUrl", "headers", "connections", "speedLimit", "mirrors", "dir", "filename", "size",
                                            "done", "speed", "status", "error", "errorKind", "autoSort", "kind", "partsDone",
                                            "partsTotal", "checksum", "verified", "addedAt", "finishedAt", "segs",
                                            "conns", "resumable", "retries", "retryAt"}));
  EXPECT_EQ(DumpCompact(out["headers"]), R"({"Accept":["x","y"],"Cookie":["a=b"]})");
  EXPECT_EQ(DumpCompact(out["segs"]), R"([{"cur":0,"end":9},{"cur":10,"end":19}])");
  EXPECT_EQ(DumpCompact(out["mirrors"]), R"(["http://m1/f","http://m2/f"])");
  // The round trip goes through indented text, so the reader also meets whitespace. The comparison
  // at the end is on whole Jobs, so a field lost in either direction shows up as long as
  // operator== covers it.
  auto back = JobFromJson(ParseJson(DumpIndented(out)).value());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, j);
}

TEST(JobJson, ReadingIgnoresUnknownKeysAndRejectsWrongTypes) {
  // The unknown "future" object is skipped, and null for headers or segs reads as an empty list,
  // matching the null that ToJson writes for empty headers.
  auto ok = JobFromJson(ParseJson(R"({"id":"a","future":{"x":1},"size":12,"headers":null,"segs":null})").value());
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->ID, "a");
  EXPECT_EQ(ok->Size, 12);
  EXPECT_TRUE(ok->Headers.empty());

  // A record written before the per-download values existed loads with none of them: the
  // settings apply.
  auto old = JobFromJson(ParseJson(R"({"id":"a1","url":"http://127.0.0.1/f.bin","headers":{"Referer":["r"]},)"
                                   R"("dir":"/d","filename":"f.bin","size":10,"done":4,"speed":0,)"
                                   R"("status":"paused","addedAt":1,"segs":[{"cur":4,"end":9}],"conns":0,)"
                                   R"("resumable":true})")
                             .value());
  ASSERT_TRUE(old.ok()) << old.error().message();
  EXPECT_EQ(old->Connections, 0);
  EXPECT_EQ(old->SpeedLimit, 0);
  EXPECT_TRUE(old->Mirrors.empty());
  EXPECT_EQ(old->Done, 4);
  EXPECT_EQ(DumpCompact(ToJson(*old)).find("mirrors"), std::string::npos);

  // Each string is valid JSON, so ParseJson succeeds and the refusal has to come from JobFromJson.
  // The conns value 99999999999 is a whole number but exceeds the 2147483647 that a 32-bit int
  // holds.
  for (const char* bad : {R"({"size":"12"})", R"({"size":1.5})", R"({"headers":{"A":"b"}})",
                          R"({"segs":[{"cur":"x"}]})", R"({"conns":99999999999})", R"([1])",
                          R"({"connections":"4"})", R"({"speedLimit":1.5})", R"({"mirrors":"http://m/f"})",
                          R"({"mirrors":[1]})"}) {
    auto r = JobFromJson(ParseJson(bad).value());
    EXPECT_FALSE(r.ok()) << bad;
  }
}

TEST(JobProgress, FoldingTakesCountersAlwaysAndSizeOrPartsOnlyWhenReported) {
  Job j;
  j.Size = 1000;
  j.PartsDone = 3;
  j.PartsTotal = 9;
  j.Segs = {{1, 2}};
  Progress http = report(50, 200);
  ApplyProgress(j, http);
  EXPECT_EQ(j.Size, 1000);
  EXPECT_EQ(j.PartsDone, 3);
  EXPECT_EQ(j.PartsTotal, 9);
  EXPECT_EQ(j.Done, 50);
  EXPECT_EQ(j.Speed, 200);
  EXPECT_TRUE(j.Segs.empty());  // always taken, even when empty

  Progress stream = report(60, 0, 5000, 4, 4, 10);
  ApplyProgress(j, stream);
  EXPECT_EQ(j.Size, 5000);
  EXPECT_EQ(j.PartsDone, 4);
  EXPECT_EQ(j.PartsTotal, 10);
  EXPECT_EQ(j.Conns, 4);

  // The engine's decisions travel with the report and overwrite the record's.
  Progress named = report(70);
  // The size inside Fields wins even at -1: the report's own Size is 0 and would have left 5000 in
  // place.
  named.Fields = EngineFields{"", "http://cdn/f", "/d/Video", "f (1).mp4", -1, false, false};
  // Set to true first, so the check for false below passes only if the value from Fields was
  // really copied.
  j.AutoSort = true;
  ApplyProgress(j, named);
  EXPECT_EQ(j.Filename, "f (1).mp4");
  EXPECT_EQ(j.Dir, "/d/Video");
  EXPECT_EQ(j.Size, -1);
  EXPECT_FALSE(j.AutoSort);
}

TEST(JobProgress, MergeTakesCompletionOnlyWhenDone) {
  Job live;
  live.Status = "downloading";
  live.Segs = {{5, 9}};
  live.Error = "old";
  Job eng = live;
  eng.Filename = "x.bin";
  eng.Done = 5;
  MergeEngineResult(live, eng);
  EXPECT_EQ(live.Filename, "x.bin");
  EXPECT_EQ(live.Status, "downloading");
  EXPECT_EQ(live.Segs.size(), 1u);

  eng.Status = "done";
  // These changes reach the live record only because Status is now "done"; in the first merge the
  // filename crossed over while the status stayed "downloading".
  eng.Segs.clear();
  eng.FinishedAt = 42;
  MergeEngineResult(live, eng);
  EXPECT_EQ(live.Status, "done");
  EXPECT_TRUE(live.Segs.empty());
  EXPECT_EQ(live.FinishedAt, 42);
  EXPECT_EQ(live.Error, "old");  // the queue's field, not the engine's
}

TEST(ProgressQueueTest, OfferNeverWaitsDropsWhenFullAndDrainsBeforeClosed) {
  ProgressQueue q(4);
  // Reports 0 to 3 fill the four places, and 4 and 5 find none. This thread is also the only
  // reader, so an Offer that waited for room would hang here.
  for (int i = 0; i < 6; i++) q.Offer(report(i));
  Progress p;
  // The deadline is already due, yet a waiting report is handed out before the time is looked at.
  EXPECT_EQ(q.PopUntil(Clock::now(), p), ProgressQueue::Pop::report);
  EXPECT_EQ(p.Done, 0);
  // Closing refuses new reports but keeps the three still queued.
  q.Close();
  EXPECT_FALSE(q.Offer(Progress{}));
  // Starts at 1 for the report popped above; the loop then takes 1, 2 and 3. The final call
  // returns closed and leaves p untouched, so Done still reads 3.
  int n = 1;
  while (q.PopUntil(Clock::now() + 1s, p) == ProgressQueue::Pop::report) n++;
  EXPECT_EQ(n, 4);  // the two that did not fit were dropped
  EXPECT_EQ(p.Done, 3);
  EXPECT_EQ(q.PopUntil(Clock::now() + 1s, p), ProgressQueue::Pop::closed);

  ProgressQueue empty;
  EXPECT_EQ(empty.PopUntil(Clock::now() + 10ms, p), ProgressQueue::Pop::timeout);
  // The offer may land before or during the wait, and both must give a report. The 10 s is only an
  // upper bound.
  std::thread t([&] { empty.Offer(report(9)); });
  EXPECT_EQ(empty.PopUntil(Clock::now() + 10s, p), ProgressQueue::Pop::report);
  EXPECT_EQ(p.Done, 9);
  t.join();
}
