/*
 * Checks the side file that keeps the state of a partial download: its exact JSON and permissions,
 * when it counts as no record, when it still matches the server's file, and how it is adopted and
 * removed. Paths come from MetaPath, which appends ".corveldl" to the target, and everything
 * happens inside a TempDir. LoadMeta has three outcomes that callers must keep apart: an error,
 * success without a value, and success with a Meta.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "core/meta.h"
#include "support/tempdir.h"

using namespace corvel;
using namespace corvel::core;

namespace {
// A failing stat for whatever reason reads as absent, and a symbolic link is followed, so a
// dangling one counts as absent too.
bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}
Meta sample() {
  Meta m;
  m.URL = "http://127.0.0.1/a.bin";
  m.Headers = {{"Cookie", {"k=v"}}};
  m.Size = 300;
  m.ETag = "\"abc\"";
  m.LastModified = "Tue, 15 Dec 2026 04:00:00 GMT";
  // Each entry is start, cur, end, with end inclusive: 0-99, 100-199 and 200-299 cover the 300
  // bytes. The middle one has cur one past its end, which is still valid and must survive saving
  // and loading.
  m.Segments = {{0, 50, 99}, {100, 200, 199}, {200, 250, 299}};
  return m;
}
}  // namespace

TEST(Meta, SavedAsCompactJsonWithEveryKeyAndLoadsBack) {
  TempDir dir;
  std::string path = MetaPath(dir.path() + "/a.bin");
  EXPECT_EQ(path, dir.path() + "/a.bin.corveldl");
  Meta m = sample();
  // Headers and ETag are emptied to show that their keys stay in the file, as null and "", unlike
  // the "complete" key, which is left out when false.
  m.Headers.clear();
  m.ETag.clear();
  // SaveMeta returns an Error that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(SaveMeta(path, m));
  EXPECT_EQ(ReadFile(path).value(),
            R"({"url":"http://127.0.0.1/a.bin","headers":null,"size":300,"etag":"",)"
            R"("last_modified":"Tue, 15 Dec 2026 04:00:00 GMT","segments":[{"start":0,"cur":50,"end":99},)"
            R"({"start":100,"cur":200,"end":199},{"start":200,"cur":250,"end":299}]})");
  EXPECT_FALSE(exists(path + ".tmp"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "request headers readable by others";
  // Also over a temporary file a crash left behind, readable by all.
  ASSERT_FALSE(WriteFileAtomic(path + ".tmp", "{", 0644));
  // The explicit chmod gives the leftover 0644 whatever the umask is. A save that reused that file
  // with its old mode would expose the headers after the rename.
  ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0644), 0);
  ASSERT_FALSE(SaveMeta(path, m));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_FALSE(SaveMeta(path, sample()));
  auto back = LoadMeta(path);
  ASSERT_TRUE(back.ok());
  // The result wraps an optional: ok() says the read worked, has_value() says a record was found.
  // Both are needed before the double dereference.
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, sample());
  EXPECT_FALSE((*back)->Complete);  // a side file without the key is a partial download

  // A finished download's side file says so; the key is left out otherwise.
  Meta done = sample();
  done.Complete = true;
  ASSERT_FALSE(SaveMeta(path, done));
  EXPECT_TRUE(ReadFile(path).value().ends_with(R"(,"complete":true})"));
  EXPECT_EQ(LoadMeta(path).value(), done);
}

TEST(Meta, MissingOrGarbledFileIsNoRecordUnreadableIsAnError) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> absent = {
      {"truncated", R"({"url":"x","size":3)"},
      {"garbage", "\x01\x02not json"},
      {"wrong type", R"({"size":"300","segments":[]})"},
      {"not an object", "[1,2]"},
      // Numbers no run of ours writes: resuming from them would write outside the file.
      {"end past 2^62", R"({"size":-1,"segments":[{"start":0,"cur":0,"end":9223372036854775807}]})"},
      {"negative start", R"({"size":10,"segments":[{"start":-4,"cur":0,"end":9}]})"},
      {"progress past its range", R"({"size":10,"segments":[{"start":0,"cur":12,"end":9}]})"},
      {"size below -1", R"({"size":-2,"segments":[]})"},
  };
  // The name serves as both the file name and the failure message. Each of these must load as ok
  // without a value, just like a file that is missing.
  for (const auto& [name, content] : absent) {
    auto r = LoadMeta(dir.Write(name, content));
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_FALSE(r->has_value()) << name;
  }
  auto missing = LoadMeta(dir.path() + "/nope.corveldl");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // A folder where the file should be cannot be read: that is an error, not "absent".
  std::filesystem::create_directory(dir.path() + "/isdir.corveldl");
  // Treating this as absent would hide a real read failure from the caller.
  EXPECT_FALSE(LoadMeta(dir.path() + "/isdir.corveldl").ok());

  // Unknown keys and any valid JSON layout are accepted.
  auto extra = LoadMeta(dir.Write("extra", "{ \"size\" : 5,\n \"new\": [1], \"segments\": [{\"start\":0,\"cur\":1,\"end\":4}] }"));
  ASSERT_TRUE(extra.ok() && extra->has_value());
  EXPECT_EQ((*extra)->Size, 5);
  EXPECT_EQ((*extra)->Segments.size(), 1u);
}

// A size mismatch refuses at once. If both sides have an ETag, it alone decides; otherwise
// Last-Modified decides when both have one. With nothing left to compare, equal sizes are enough,
// and -1 equals -1.
TEST(Meta, ValidityComparesSizeThenETagThenLastModified) {
  struct Case {
    const char* name;
    int64_t metaSize, probeSize;
    const char *metaTag, *probeTag, *metaLM, *probeLM;
    bool want;
  };
  std::vector<Case> cases = {
      {"size differs", 300, 301, "a", "a", "t", "t", false},
      {"etag equal, last-modified differs", 300, 300, "a", "a", "t1", "t2", true},
      {"etag differs", 300, 300, "a", "b", "t", "t", false},
      {"etags compared byte for byte", 300, 300, "\"a\"", "W/\"a\"", "t", "t", false},
      {"record without etag falls back to last-modified", 300, 300, "", "a", "t1", "t2", false},
      {"probe without etag, same last-modified", 300, 300, "a", "", "t", "t", true},
      {"nothing to compare but size", 300, 300, "", "a", "", "t", true},
      {"last-modified missing on one side", 300, 300, "", "", "t", "", true},
      {"unknown sizes agree", -1, -1, "", "", "", "", true},
  };
  for (const auto& c : cases) {
    Meta m;
    m.Size = c.metaSize;
    m.ETag = c.metaTag;
    m.LastModified = c.metaLM;
    EXPECT_EQ(m.Valid(c.probeSize, c.probeTag, c.probeLM), c.want) << c.name;
  }
}

// The steps share one target and build on each other: the "legacy" text expected in the second
// step was moved there by the first.
TEST(Meta, LegacyAdoptionAndDeletion) {
  TempDir dir;
  std::string target = dir.path() + "/f.iso";
  // Only a legacy file: it moves into place.
  dir.Write("f.iso.brisko", "legacy");
  adoptLegacyMeta(target);
  EXPECT_FALSE(exists(target + ".brisko"));
  EXPECT_EQ(ReadFile(MetaPath(target)).value(), "legacy");
  // Both present: the current one is kept, the legacy one left alone.
  dir.Write("f.iso.brisko", "older");
  adoptLegacyMeta(target);
  EXPECT_EQ(ReadFile(MetaPath(target)).value(), "legacy");
  EXPECT_TRUE(exists(target + ".brisko"));
  // Neither: nothing happens.
  adoptLegacyMeta(dir.path() + "/none");
  EXPECT_FALSE(exists(dir.path() + "/none.corveldl"));

  // A false Error means success, so deleting twice in a row must succeed both times.
  EXPECT_FALSE(DeleteMeta(MetaPath(target)));
  EXPECT_FALSE(exists(MetaPath(target)));
  EXPECT_FALSE(DeleteMeta(MetaPath(target)));  // already gone is fine
}

TEST(Meta, CleanupPartialRemovesEveryPieceAndNeverFails) {
  TempDir dir;
  std::string target = dir.path() + "/v.mp4";
  dir.Write("v.mp4", "x");
  dir.Write("v.mp4.corveldl", "{}");
  dir.Write("v.mp4.brisko", "{}");
  dir.Write("v.mp4.joining", "j");
  // The nested folder makes sure that the removal of ".parts" is recursive; deleting only its
  // files would leave "sub" and the folder behind.
  std::filesystem::create_directories(target + ".parts/sub");
  dir.Write("v.mp4.parts/00001.ts", "p");
  dir.Write("other.bin", "keep");
  CleanupPartial(target);
  // The empty suffix stands for the target itself, which is removed along with its side files.
  for (const char* p : {"", ".corveldl", ".brisko", ".joining", ".parts"}) EXPECT_FALSE(exists(target + p)) << p;
  EXPECT_TRUE(exists(dir.path() + "/other.bin"));
  // Nothing exists under this name, so the call has only to return normally.
  CleanupPartial(dir.path() + "/never-existed.bin");
}
