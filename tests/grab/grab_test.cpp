/*
 * Feeds small HTML strings and address lists to Parse and FromURLs and checks which links come
 * out, in what order, and with what name, extension, category and text. Parse takes the page's own
 * address as its second argument and resolves relative references against it, so the tests vary
 * that argument as well as the HTML. The urls helper reduces a result to its addresses for
 * whole-list comparison, and the remaining fields are checked link by link. The JSON form is
 * compared as exact text, so key order and the null for "no links" count too.
 */
#include <gtest/gtest.h>

#include "grab/grab.h"

using namespace corvel;
using namespace corvel::grab;

namespace {

// The base for most cases: 'a.zip' lands under /media/ and '../files/x' under /files/. The query
// p=1 is not carried over to resolved links.
const char* page = "https://site.example/media/list.html?p=1";

std::vector<std::string> urls(const grab::Result& r) {
  std::vector<std::string> out;
  for (const auto& l : r.Links) out.push_back(l.URL);
  return out;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(Parse, AnchorTextFromNestedElementsAndRelativeAddress) {
  // The text sits in a nested span and comes out without its surrounding white space, unlike the
  // text that a later duplicate supplies in the next test.
  auto r = Parse("<p><a href='../files/setup.exe'><span>  Download\n </span></a></p>", page);
  ASSERT_EQ(r.Links.size(), 1u);
  const Link& l = r.Links[0];
  EXPECT_EQ(l.URL, "https://site.example/files/setup.exe");
  EXPECT_EQ(l.Name, "setup.exe");
  EXPECT_EQ(l.Ext, "exe");
  EXPECT_EQ(l.Category, "program");
  EXPECT_EQ(l.Text, "Download");
}

TEST(Parse, DuplicatesKeepFirstPlaceAndFirstNonEmptyText) {
  // The fragment does not count, so a.zip occurs four times and becomes one link in first place.
  // Its first anchor is empty, so the next non-empty text fills the gap, and "second text" and the
  // alt text then change nothing. b.png already has its alt text, so the later anchor does not
  // replace it.
  auto r = Parse(
      "<a href='a.zip'></a>"
      "<img src='b.png' alt='B picture'>"
      "<a href='a.zip#part2'>  first text </a>"
      "<a href='a.zip'>second text</a>"
      "<img src='a.zip' alt='alt text'>"
      "<a href='b.png'>anchor to b</a>",
      page);
  ASSERT_EQ(urls(r), (Strings{"https://site.example/media/a.zip", "https://site.example/media/b.png"}));
  EXPECT_EQ(r.Links[0].Text, "  first text ");  // as collected, not trimmed
  EXPECT_EQ(r.Links[1].Text, "B picture");
}

TEST(Parse, AnchorLeftOpenIsDroppedAndTextRules) {
  // The second anchor opens before the first is closed, which loses one.zip. Inside two.zip the
  // title's text goes to the page title and the script's text nowhere, leaving "two" + " words".
  // Each title is trimmed before joining: " T1 " and "T2" give "T1T2", not "T1 T2".
  auto r = Parse(
      "<a href='one.zip'>one"
      "<a href='two.zip'>two<title> T1 </title><script>var s='x';</script> words</a>"
      "<a>no address</a>"
      "</a><title>T2</title>",
      page);
  ASSERT_EQ(urls(r), (Strings{"https://site.example/media/two.zip"}));
  EXPECT_EQ(r.Links[0].Text, "two words");
  EXPECT_EQ(r.Title, "T1T2");
}

TEST(Parse, MediaElements) {
  // The poster is a link of its own, placed after the video's src, and the alt text goes to the
  // src link alone. An img without src and the address of an iframe give no link.
  auto r = Parse(
      "<video src='v.webm' poster='poster.jpg' alt='clip'><source src='v.mp4'><track src='subs.vtt'></video>"
      "<audio src='a.mp3'/><embed src='e.pdf'><img alt='no src'><iframe src='frame.zip'></iframe>",
      page);
  ASSERT_EQ(urls(r), (Strings{"https://site.example/media/v.webm", "https://site.example/media/poster.jpg",
                              "https://site.example/media/v.mp4", "https://site.example/media/subs.vtt",
                              "https://site.example/media/a.mp3", "https://site.example/media/e.pdf"}));
  EXPECT_EQ(r.Links[0].Text, "clip");
  EXPECT_EQ(r.Links[1].Text, "");
}

TEST(Parse, DropsWhatCannotBeDownloaded) {
  // What remains needs a scheme that can be downloaded and a host. 'http:nohost.zip' has a scheme,
  // so it is not taken as relative to the page. Neither capitals nor leading spaces let a
  // javascript: address through, and of the upper-case address only the scheme is lower-cased.
  auto r = Parse(
      "<a href='#top'>top</a><a href='javascript:go()'>js</a><a href='mailto:a@b.example'>mail</a>"
      "<a href='data:text/plain,x'>data</a><a href='tel:+123'>call</a><a href='file:///etc/passwd'>file</a>"
      "<a href='http:nohost.zip'>no host</a><a href='http://x/%zz.zip'>bad escape</a><a href='  '>blank</a>"
      "<a href='ftp://files.example/pub/a.iso'>ftp</a><a href='HTTP://UP.example/b.zip'>upper</a>"
      "<a href=' JavaScript:go() '>js2</a>",
      page);
  EXPECT_EQ(urls(r), (Strings{"ftp://files.example/pub/a.iso", "http://UP.example/b.zip"}));
}

TEST(Parse, ScriptLinks) {
  // The script writes its slashes as \/ and the anchor writes & as &amp;, yet both must give one
  // address, so the anchor's text fills the entry that the script made. In clip.mp4a the match
  // stops at the known extension and the last "a" is left out.
  auto r = Parse(
      "<script>"
      "var cfg = {\"hls\":\"https:\\/\\/cdn.example\\/live\\/index.m3u8?token=a1&exp=2\","
      "\"clip\":\"https://cdn.example/v/clip.mp4a\", \"next\":'http://x.example/a.zip/b.zip?x'};"
      "</script>"
      "<a href='https://cdn.example/live/index.m3u8?token=a1&amp;exp=2'>late text</a>",
      page);
  ASSERT_EQ(urls(r), (Strings{"https://cdn.example/live/index.m3u8?token=a1&exp=2",
                              "https://cdn.example/v/clip.mp4",
                              // leftmost-first: the shortest address that ends in an extension
                              "http://x.example/a.zip"}));
  EXPECT_EQ(r.Links[0].Text, "late text");
  EXPECT_EQ(r.Links[0].Ext, "m3u8");
  EXPECT_EQ(r.Links[0].Category, "video");
}

TEST(Parse, PageLikeLinksGoLast) {
  // Addresses ending in .html or .php and those without an extension move behind the files. Both
  // groups keep their page order, and PDF in capitals still counts as a file.
  auto r = Parse(
      "<a href='about.html'>about</a><a href='/folder/'>folder</a><a href='one.zip'>z</a>"
      "<a href='x.php?id=1'>php</a><a href='two.PDF'>p</a><a href='/'>home</a>",
      page);
  EXPECT_EQ(urls(r), (Strings{"https://site.example/media/one.zip", "https://site.example/media/two.PDF",
                              "https://site.example/media/about.html", "https://site.example/folder/",
                              "https://site.example/media/x.php?id=1", "https://site.example/"}));
}

TEST(Parse, NameExtAndCategory) {
  struct Case { const char* href; const char* name; const char* ext; const char* category; };
  // The name is the last path segment, or the host without its port when the path has none. The
  // extension is lower-cased and comes from the path, so "Movie.MKV?x=1.zip" is mkv, and only the
  // last suffix counts, so "tar.gz" is gz.
  const Case cases[] = {
      {"https://h.example/Live/INDEX.M3U8", "INDEX.M3U8", "m3u8", "video"},
      {"https://h.example", "h.example", "", "other"},
      {"https://h.example:8443/", "h.example", "", "other"},
      {"https://h.example/dir.v2/", "dir.v2", "", "other"},  // the name ignores the trailing slash, the extension does not
      {"https://h.example/a/Movie.MKV?x=1.zip", "Movie.MKV", "mkv", "video"},
      {"https://h.example/my%20file.tar.gz", "my file.tar.gz", "gz", "archive"},
      {"https://h.example/100%2525.zip", "100%25.zip", "zip", "archive"},  // decoded once
      {"https://h.example/a%25zz.pdf", "a%zz.pdf", "pdf", "document"},
  };
  for (const auto& c : cases) {
    auto r = Parse(std::string("<a href='") + c.href + "'>x</a>", "");
    ASSERT_EQ(r.Links.size(), 1u) << c.href;
    EXPECT_EQ(r.Links[0].Name, c.name) << c.href;
    EXPECT_EQ(r.Links[0].Ext, c.ext) << c.href;
    EXPECT_EQ(r.Links[0].Category, c.category) << c.href;
  }
}

TEST(Parse, BaseAddress) {
  const char* html = "<a href='rel.zip'>r</a><a href='https://abs.example/x.zip'>a</a>";
  // An empty, malformed or scheme-less base loses the relative link but not the absolute one. The
  // last base is usable although it has no path: rel.zip then resolves to /rel.zip.
  EXPECT_EQ(urls(Parse(html, "")), (Strings{"https://abs.example/x.zip"}));
  EXPECT_EQ(urls(Parse(html, "http://x/%zz/")), (Strings{"https://abs.example/x.zip"}));
  EXPECT_EQ(urls(Parse(html, "site.example/page")), (Strings{"https://abs.example/x.zip"}));
  EXPECT_EQ(urls(Parse(html, "http://b.example")), (Strings{"http://b.example/rel.zip", "https://abs.example/x.zip"}));
}

TEST(Parse, MalformedHtmlKeepsWhatCameBefore) {
  // The second anchor ends inside its quoted value, so it yields nothing, and Parse still returns
  // the title and the first link.
  auto r = Parse("<title>T</title><a href=a.zip>a</a><a href='b.zip", page);
  EXPECT_EQ(urls(r), (Strings{"https://site.example/media/a.zip"}));
  EXPECT_EQ(r.Title, "T");
}

TEST(Parse, JsonShape) {
  auto empty = Parse("<title>\n Nothing &amp; more\n</title><a href='#x'>x</a>", page);
  // With no links the value is null, not an empty array; readers of the JSON must expect both
  // forms.
  EXPECT_EQ(DumpCompact(ToJson(empty)), R"({"title":"Nothing & more","links":null})");

  auto one = Parse("<a href='/f/a.zip'>A</a>", page);
  EXPECT_EQ(DumpCompact(ToJson(one)),
            R"({"title":"","links":[{"url":"https://site.example/f/a.zip","name":"a.zip","ext":"zip",)"
            R"("category":"archive","text":"A"}]})");
}

TEST(FromURLs, KeepsAbsoluteLinksUnchanged) {
  // Relative and mailto addresses are dropped, as there is no base here. Dot segments and the
  // fragment go: /a/./b/../c.zip#frag becomes /a/c.zip. Quotes and angle brackets in the query
  // stay unescaped, and the bare host moves behind the files.
  auto r = FromURLs({"relative/a.zip", "https://h.example/a/./b/../c.zip#frag",
                     "https://h.example/q.zip?a=\"1\"&b=<2>&c='3'", "http://h.example", "mailto:x@y.example",
                     "https://h.example/c.zip"},
                    "Page title");
  EXPECT_EQ(r.Title, "Page title");
  EXPECT_EQ(urls(r), (Strings{"https://h.example/a/c.zip", "https://h.example/q.zip?a=\"1\"&b=<2>&c='3'",
                              "https://h.example/c.zip", "http://h.example"}));
  EXPECT_EQ(DumpCompact(ToJson(FromURLs({}, "t"))), R"({"title":"t","links":null})");
}
