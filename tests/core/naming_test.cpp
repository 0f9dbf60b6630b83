#include "core/naming.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"

using namespace corvel;
using namespace corvel::core;

TEST(Naming, DeriveFilename) {
  struct Case { std::string cd, url, want; };
  const std::vector<Case> cases = {
      // The extended value wins over the plain one, in whichever order they come.
      {"attachment; filename=a.zip; filename*=UTF-8''%C3%A4.zip", "http://h/x", "\xC3\xA4.zip"},
      {"attachment; filename*=utf-8''%C3%A4.zip; filename=\"a.zip\"", "http://h/x", "\xC3\xA4.zip"},
      {"attachment; filename*=iso-8859-1'en'%E4.zip", "http://h/x", "\xC3\xA4.zip"},
      {"attachment; filename=\"quoted \\\"name\\\".pdf\"", "http://h/x", "quoted _name_.pdf"},
      {"inline; filename=report.pdf;", "http://h/x", "report.pdf"},
      // RFC 2231 continuations.
      {"attachment; filename*0=\"long\"; filename*1=\"name.txt\"", "http://h/x", "longname.txt"},
      {"attachment; filename*0*=UTF-8''%C3%A4; filename*1=\"b.txt\"", "http://h/x", "\xC3\xA4" "b.txt"},
      // Garbled headers give no name; the link decides.
      {"attachment; filename=\"unterminated", "http://h/dir/file.iso", "file.iso"},
      {"attachment; filename=a; filename=b", "http://h/dir/file.iso", "file.iso"},
      {";;;", "http://h/dir/file.iso", "file.iso"},
      {"attachment; filename*=bogus-charset''x.zip", "http://h/y.bin", "y.bin"},
      {"attachment; filename*=UTF-8''%zz.zip", "http://h/y.bin", "y.bin"},
      {"attachment; filename=\"\"", "http://h/y.bin", "y.bin"},
      {"", "http://h/files/", "files"},
      {"", "http://h/", "download"},
      {"", "http://h", "download"},
      {"", "http://h///", "download"},
      {"", "http://h/a%20b%3F.pdf?x=1#frag", "a b_.pdf"},
      {"", "http://h/dir/a%2Fb.txt", "b.txt"},
      {"", "not a url at all", "download"},
      {"attachment; filename=\"../../etc/passwd\"", "http://h/x", ".._.._etc_passwd"},
      {"attachment; filename=../../etc/passwd", "http://h/x", "x"},  // "/" ends a token: unparsable
  };
  for (const auto& c : cases) EXPECT_EQ(deriveFilename(c.cd, c.url), c.want) << c.cd << " | " << c.url;
}

TEST(Naming, SanitizeFilename) {
  struct Case { std::string in, want; };
  const std::vector<Case> cases = {
      {"report: v2?.pdf", "report_ v2_.pdf"},
      {"notes. . ..", "notes"},
      {"...", "download"},
      {"", "download"},
      {"a\tb\x01<c>|d*e\"f\\g/h", "a_b__c__d_e_f_g_h"},
      {"NUL", "_NUL"},
      {"nul.txt", "_nul.txt"},
      {"con", "_con"},
      {"CON.tar.gz", "CON.tar.gz"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"lpt9.bin", "_lpt9.bin"},
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeFilename(c.in), c.want) << c.in;
}

TEST(Naming, SanitizeCutsLongNamesAtCharacterBoundaries) {
  std::string longAscii = std::string(246, 'a') + ".mp4";
  EXPECT_EQ(sanitizeFilename(longAscii), std::string(196, 'a') + ".mp4");

  // 125 two-byte characters: the cut must not split one.
  std::string twoByte;
  for (int i = 0; i < 125; i++) twoByte += "\xC3\xA4";
  std::string got = sanitizeFilename(twoByte + ".mp4");
  EXPECT_LE(got.size(), 200u);
  EXPECT_EQ(got.substr(got.size() - 4), ".mp4");
  EXPECT_EQ(got, std::string(twoByte.substr(0, 196)) + ".mp4");

  // Three-byte characters where 196 is not a boundary.
  std::string threeByte;
  for (int i = 0; i < 90; i++) threeByte += "\xE2\x82\xAC";
  got = sanitizeFilename(threeByte + ".mp4");
  EXPECT_EQ(got, threeByte.substr(0, 195) + ".mp4");

  // An extension longer than the limit still gives at most 200 bytes.
  got = sanitizeFilename("x." + std::string(300, 'e'));
  EXPECT_EQ(got.size(), 200u);

  // A cut that ends in a space or a dot drops them, as for any other name.
  EXPECT_EQ(sanitizeFilename("x." + std::string(197, 'e') + " tail"), "x." + std::string(197, 'e'));
  EXPECT_EQ(sanitizeFilename("x." + std::string(196, 'e') + "   tail"), "x." + std::string(196, 'e'));

  // A cut that drops the last dot can leave a device name as the stem: it is prefixed too.
  got = sanitizeFilename("CON." + std::string(246, 'a') + "." + std::string(249, 'b'));
  EXPECT_EQ(got, "_CO." + std::string(196, 'a'));
  EXPECT_EQ(sanitizeFilename(got), got);
}

TEST(Naming, FullExtAndCategory) {
  struct Case { std::string name, ext, category; };
  const std::vector<Case> cases = {
      {"archive.TAR.gz", ".TAR.gz", "archive"},
      {"data.tar.zst", ".tar.zst", "archive"},
      {"backup.tar.zst", ".tar.zst", "archive"},
      {"Movie.MKV", ".MKV", "video"},
      {"README", "", "other"},
      {"photo.jpeg", ".jpeg", "image"},
      {"clip.ts", ".ts", "video"},
      {"song.opus", ".opus", "audio"},
      {"setup.exe", ".exe", "program"},
      {"doc.md", ".md", "document"},
      {"weird.", ".", "other"},
      {"x.tar", ".tar", "archive"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fullExt(c.name), c.ext) << c.name;
    EXPECT_EQ(CategoryOf(c.name), c.category) << c.name;
  }
  EXPECT_EQ(Folder("audio"), "Music");
  EXPECT_EQ(Folder("image"), "Images");
  EXPECT_EQ(Folder("video"), "Video");
  EXPECT_EQ(Folder("archive"), "Compressed");
  EXPECT_EQ(Folder("program"), "Programs");
  EXPECT_EQ(Folder("document"), "Documents");
  EXPECT_EQ(Folder("other"), "General");
  EXPECT_EQ(Folder("bogus"), "General");
}

TEST(Naming, UniqueFilename) {
  TempDir dir;
  dir.Write("setup.exe", "x");
  dir.Write("setup (1).exe", "x");
  dir.Write("data.tar.gz", "x");
  EXPECT_EQ(uniqueFilename(dir.path(), "setup.exe"), "setup (2).exe");
  EXPECT_EQ(uniqueFilename(dir.path(), "data.tar.gz"), "data (1).tar.gz");
  EXPECT_EQ(uniqueFilename(dir.path(), "fresh.bin"), "fresh.bin");
  // A dangling symbolic link is taken too: writing through it would land elsewhere.
  ASSERT_EQ(symlink("/nonexistent/target", (dir.path() + "/link.bin").c_str()), 0);
  EXPECT_EQ(uniqueFilename(dir.path(), "link.bin"), "link (1).bin");
  // A folder that cannot be examined does not hang.
  std::string file = dir.Write("plain", "x");
  EXPECT_FALSE(uniqueFilename(file, "a.bin").empty());
}
