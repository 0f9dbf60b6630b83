/*
 * Checks the functions that turn playlist text and links into data, using strings held in memory,
 * so no server, file or shared state is involved. Attribute splitting and reference resolution are
 * tested alone first, then through the master and media parsers, whose addresses come out absolute
 * against the playlist's own URL. Most tests loop over a table and print the failing input, so a
 * new case is usually just a new row. Refused playlists are checked for both their exact message
 * and their permanence.
 */
#include <gtest/gtest.h>

#include "core/hls.h"

using namespace corvel;
using namespace corvel::core;

namespace {

// Lets raw IV bytes be compared as readable text: byte 0x0f gives digits[0] and digits[15], so
// "0f". The loop variable is unsigned because a negative char would shift to a negative index.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

TEST(HlsPlaylist, IsHLS) {
  struct Case {
    std::string link, type;
    bool want;
  };
  // Either signal is enough: a known media type, compared without case or parameters, or a path
  // ending in .m3u8. A query or fragment neither counts as the ending nor hides it, and text that
  // is no link fails despite its ending.
  const std::vector<Case> cases = {
      {"https://h/watch?v=1", "application/vnd.apple.mpegurl; charset=UTF-8", true},
      {"https://h/x", "Audio/X-MPEGURL", true},
      {"https://h/live/INDEX.M3U8?token=abc#t=10", "", true},
      {"https://h/a/b.m3u8", "application/octet-stream", true},
      {"https://h/v.m3u8.bak", "", false},
      {"https://h/page?file=v.m3u8", "", false},
      {"https://h/page#v.m3u8", "", false},
      {"https://h/v%2Em3u8", "", true},  // the path is judged decoded
      {"https://h/video.mp4", "video/mp4", false},
      {"not a link.m3u8", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHLS(c.link, c.type), c.want) << c.link << " | " << c.type;
}

// Compares whole maps, so an unexpected extra entry fails a row just as a missing one does.
TEST(HlsPlaylist, ParseAttrs) {
  using M = std::map<std::string, std::string>;
  struct Case {
    std::string text;
    M want;
  };
  // Commas and the equals sign split only outside quotes, and the quotes themselves are dropped.
  // In the first row the comma inside CODECS therefore stays in the value, while the one after it
  // starts RESOLUTION, whose name is stored in upper case.
  const std::vector<Case> cases = {
      {"BANDWIDTH=1280000,CODECS=\"avc1.4d401f,mp4a.40.2\",resolution=1280x720",
       {{"BANDWIDTH", "1280000"}, {"CODECS", "avc1.4d401f,mp4a.40.2"}, {"RESOLUTION", "1280x720"}}},
      // Values keep their case and an equals sign inside them; names are trimmed.
      {" method = AES-128 , URI=\"k?a=b=c\" , iv=0xAb", {{"METHOD", "AES-128"}, {"URI", "k?a=b=c"}, {"IV", "0xAb"}}},
      // A later duplicate replaces the earlier one; a bare word is a name with an empty value.
      {"A=1,a=2,AUTOSELECT", {{"A", "2"}, {"AUTOSELECT", ""}}},
      // Empty names store nothing.
      {",,=x, =y,", {}},
      {"", {}},
      // A quote inside a name opens quotes, so the equals sign after it is ordinary text.
      {"NA\"ME=v,B=1", {{"NAME=V,B=1", ""}}},
      // An unterminated quote swallows the rest, commas included.
      {"URI=\"a,b,C=d", {{"URI", "a,b,C=d"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAttrs(c.text), c.want) << c.text;
}

TEST(HlsPlaylist, ResolveFollowsRfc3986) {
  // The normal and abnormal examples of RFC 3986 section 5.4.
  const std::string base = "http://a/b/c/d;p?q";
  // A relative path replaces what follows the base's last slash, so "../g" starts from /b/c/,
  // drops c/ and gives /b/g. Surplus ".." steps stop at the root. A lone query keeps "d;p", a lone
  // fragment keeps "?q" as well, and dots inside a query are left alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g/x", "http://g/x"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/../h", "http://a/b/c/h"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"https://cdn.example/seg1.ts", "https://cdn.example/seg1.ts"},
      {"  seg1.ts \t", "http://a/b/c/seg1.ts"},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(resolve(base, ref), want) << ref;
}

TEST(HlsPlaylist, ResolveReturnsUnparsableReferenceUnchanged) {
  // Here the base is what can't be parsed. The spaces around the reference survive, unlike in a
  // successful resolve, which trims them.
  EXPECT_EQ(resolve("not a url", " seg.ts "), " seg.ts ");
  // Here the base is fine, but port 99999 is above the highest possible port, 65535.
  EXPECT_EQ(resolve("http://a/b", " http://h:99999/x "), " http://h:99999/x ");
}

TEST(HlsPlaylist, ParseMasterPicksHighestBandwidthFirstListedOnTies) {
  // Every line ends in CRLF, so a carriage return left on an address or attribute would break the
  // comparisons below. The audio and I-frame tags carry their address in an attribute and must not
  // become variants, even though 9000000 would rank high.
  const std::string body =
      "#EXTM3U\r\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",URI=\"audio.m3u8\"\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\r\n"
      "low/index.m3u8\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2000000,CODECS=\"avc1,mp4a\"\r\n"
      "# a comment between the tag and its address\r\n"
      "\r\n"
      "hi-a/index.m3u8\r\n"
      "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=9000000,URI=\"iframes.m3u8\"\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2000000\r\n"
      "https://cdn.example/hi-b.m3u8\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=99999999999999999999\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=junk\r\n"
      "/abs/none.m3u8\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=5000000\r\n";  // no address: no variant
  // The result is sorted by falling bandwidth: the clamped variant, the two at 2000000 in their
  // listed order, then 800000. The trailing 5000000 tag would come second if it were not dropped.
  auto v = parseMaster(body, "https://h/show/master.m3u8?sig=1");
  // Must stop the test on a mismatch, because the lines below index up to v[3].
  ASSERT_EQ(v.size(), 4u);
  // The tag with the huge bandwidth was passed over while looking for its address, so the
  // address after it belongs to the first of the two tags.
  EXPECT_EQ(v[0].URL, "https://h/abs/none.m3u8");
  // The 20-digit number exceeds the 64-bit limit of 9223372036854775807, so it is clamped rather
  // than rejected or wrapped to a negative value that would sort last.
  EXPECT_EQ(v[0].Bandwidth, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(v[1].URL, "https://h/show/hi-a/index.m3u8");
  EXPECT_EQ(v[1].Bandwidth, 2000000);
  EXPECT_EQ(v[2].URL, "https://cdn.example/hi-b.m3u8");
  EXPECT_EQ(v[3].URL, "https://h/show/low/index.m3u8");
  EXPECT_EQ(v[3].Bandwidth, 800000);
}

// Finding no variants is not an error: both a media playlist and plain HTML give an empty list.
// The address seg0.ts is not taken, since it follows a duration tag and not a stream tag.
TEST(HlsPlaylist, ParseMasterOfMediaPlaylistIsEmpty) {
  EXPECT_TRUE(parseMaster("#EXTM3U\n#EXTINF:1,\nseg0.ts\n#EXT-X-ENDLIST\n", "http://h/p.m3u8").empty());
  EXPECT_TRUE(parseMaster("<html>not a playlist</html>", "http://h/p.m3u8").empty());
}

TEST(HlsPlaylist, ParseMediaSegmentsKeysAndMap) {
  // A key tag covers the segments after it until the next key tag: seg100 is clear, seg101 and
  // seg102 use k1, seg103 uses k2, and METHOD=NONE makes seg104 clear again.
  const std::string body =
      "#EXTM3U\n"
      "#EXT-X-VERSION:7\n"
      "#EXT-X-TARGETDURATION:2\n"
      "#EXT-X-MEDIA-SEQUENCE:100\n"
      "#EXT-X-MAP:URI=\"init-old.mp4\"\n"
      "#EXT-X-MAP:URI=\"init.mp4\"\n"
      "#EXTINF:2.0,\n"
      "seg100.m4s\n"
      "#EXT-X-KEY:METHOD=aes-128,URI=\"keys/k1.bin\"\n"
      "#EXTINF:2.0,\n"
      "#EXT-X-PROGRAM-DATE-TIME:2024-01-01T00:00:00Z\n"  // a tag between duration and address
      "\n"
      "seg101.m4s\n"
      "orphan.m4s\n"  // no duration tag: not listed
      "#EXTINF:2.0,\n"
      "seg102.m4s\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k2.bin\",IV=0x000102030405060708090A0B0C0D0E0F\n"
      "#EXTINF:2.0,\n"
      "seg103.m4s\n"
      "#EXT-X-KEY:METHOD=NONE\n"
      "#EXTINF:2.0,\n"
      "https://other.example/seg104.m4s\n"
      "#EXT-X-ENDLIST\n";
  auto m = parseMedia(body, "https://h/v/prog.m3u8");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_TRUE(m->EndList);
  // Of the two map tags the later one wins, and its address is resolved like a segment's.
  EXPECT_EQ(m->InitURL, "https://h/v/init.mp4");
  ASSERT_EQ(m->Segs.size(), 5u);
  const std::vector<std::string> urls = {"https://h/v/seg100.m4s", "https://h/v/seg101.m4s", "https://h/v/seg102.m4s",
                                         "https://h/v/seg103.m4s", "https://other.example/seg104.m4s"};
  for (size_t i = 0; i < urls.size(); i++) {
    EXPECT_EQ(m->Segs[i].URL, urls[i]);
    // Numbers count up from the media sequence over listed segments only. The orphan address uses
    // none up, so seg102 is still number 102.
    EXPECT_EQ(m->Segs[i].Seq, 100 + static_cast<int64_t>(i));
  }
  // A null key marks a clear segment, so code that reads Key must test it first.
  EXPECT_EQ(m->Segs[0].Key, nullptr);
  ASSERT_NE(m->Segs[1].Key, nullptr);
  EXPECT_EQ(m->Segs[1].Key, m->Segs[2].Key);  // one key object for the run it covers
  EXPECT_EQ(m->Segs[1].Key->Method, "AES-128");
  EXPECT_EQ(m->Segs[1].Key->URI, "https://h/v/keys/k1.bin");
  // With no IV attribute the field stays empty, which decryption takes as the signal to derive the
  // IV from the sequence number.
  EXPECT_TRUE(m->Segs[1].Key->IV.empty());
  ASSERT_NE(m->Segs[3].Key, nullptr);
  EXPECT_EQ(m->Segs[3].Key->URI, "https://h/v/k2.bin");
  // The IV is kept as 16 raw bytes, not as the playlist's text, hence the conversion back to hex
  // and the lower-case digits.
  EXPECT_EQ(hex(m->Segs[3].Key->IV), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(m->Segs[4].Key, nullptr);
}

// Without an end marker the playlist counts as live, and without a media sequence tag numbering
// starts at 0.
TEST(HlsPlaylist, ParseMediaLiveAndEdgeSequences) {
  auto live = parseMedia("#EXTM3U\n#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n", "http://h/l.m3u8");
  ASSERT_TRUE(live.ok());
  EXPECT_FALSE(live->EndList);
  EXPECT_EQ(live->Segs[0].Seq, 0);
  EXPECT_EQ(live->Segs[1].Seq, 1);

  // A sequence number too large for 64 bits is clamped; the next one wraps instead of overflowing.
  auto big = parseMedia("#EXT-X-MEDIA-SEQUENCE:99999999999999999999\n#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n",
                        "http://h/l.m3u8");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->Segs[0].Seq, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(big->Segs[1].Seq, std::numeric_limits<int64_t>::min());

  // A number with trailing text is dropped whole: "12abc" gives the default 0, not 12, and the
  // playlist still parses.
  auto junk = parseMedia("#EXT-X-MEDIA-SEQUENCE:12abc\n#EXTINF:1,\na.ts\n", "http://h/l.m3u8");
  ASSERT_TRUE(junk.ok());
  EXPECT_EQ(junk->Segs[0].Seq, 0);
}

TEST(HlsPlaylist, ParseMediaIVForms) {
  struct Case {
    std::string iv;
    bool ok;
  };
  // After the prefixes are removed, exactly 32 hex digits must remain, which is 16 bytes. Short
  // values are not padded with zeros, and a repeated lower-case prefix leaves an "x" that is no
  // digit.
  const std::vector<Case> cases = {
      {"0x00000000000000000000000000000005", true},
      {"0X00000000000000000000000000000005", true},
      {"00000000000000000000000000000005", true},
      {"0x0X00000000000000000000000000000005", true},   // one of each prefix is removed
      {"0x000000000000000000000000000005", false},      // 30 digits
      {"0x0000000000000000000000000000000005", false},  // 17 bytes
      {"0x0000000000000000000000000000000g", false},
      {"0x0x00000000000000000000000000000005", false},
  };
  for (const auto& c : cases) {
    auto m = parseMedia("#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=" + c.iv + "\n#EXTINF:1,\na.ts\n#EXT-X-ENDLIST\n",
                        "http://h/p.m3u8");
    EXPECT_EQ(m.ok(), c.ok) << c.iv;
    if (m.ok()) {
      // All accepted spellings describe the same value, so one expected string serves every
      // successful row.
      EXPECT_EQ(hex(m->Segs[0].Key->IV), "00000000000000000000000000000005") << c.iv;
    } else {
      EXPECT_EQ(m.error().message(), "stream has a malformed encryption IV");
      EXPECT_TRUE(IsPermanent(m.error()));
    }
  }
}

TEST(HlsPlaylist, ParseMediaRefusals) {
  struct Case {
    std::string body, message;
  };
  // An address counts as a segment only after a duration tag, so two bare addresses give the same
  // refusal as an empty body or a sign-in page.
  const std::vector<Case> cases = {
      // The refusal comes at the tag even if no segment uses the key; the method keeps its case.
      {"#EXTINF:1,\na.ts\n#EXT-X-KEY:METHOD=Sample-AES,URI=\"skd://k\"\n#EXT-X-ENDLIST\n",
       "stream is DRM-protected (Sample-AES) and can't be saved"},
      {"#EXT-X-KEY:METHOD=SAMPLE-AES-CTR\n#EXTINF:1,\na.ts\n", "stream is DRM-protected (SAMPLE-AES-CTR) and can't be saved"},
      {"#EXTM3U\n#EXT-X-ENDLIST\n", "playlist has no media segments"},
      {"a.ts\nb.ts\n", "playlist has no media segments"},
      {"<html><body>Sign in</body></html>", "playlist has no media segments"},
      {"", "playlist has no media segments"},
  };
  for (const auto& c : cases) {
    auto m = parseMedia(c.body, "http://h/p.m3u8");
    // Has to be an ASSERT, since error() is read next; a failure here also skips the remaining
    // rows.
    ASSERT_FALSE(m.ok()) << c.body;
    EXPECT_EQ(m.error().message(), c.message);
    EXPECT_TRUE(IsPermanent(m.error()));
  }
}

TEST(HlsPlaylist, BaseName) {
  // The name comes from the last path piece that isn't generic. For
  // /courses/Algebra-1/hls/playlist.m3u8 both "playlist" and "hls" are passed over, leaving
  // "Algebra-1". If nothing is left, the result is "video". Escapes are decoded before cleaning,
  // so %3F%2A becomes "?*" and then "__".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h/My%20Show/index.m3u8", "My Show"},
      {"https://h/courses/Algebra-1/hls/playlist.m3u8?token=x", "Algebra-1"},
      {"https://h/ep7/chunklist_w12345.m3u8", "ep7"},
      {"https://h/master.m3u8", "video"},
      {"https://h/", "video"},
      {"https://h/Trailer.v2.m3u8", "Trailer.v2"},
      {"https://h/a/.m3u8/", "a"},  // a piece that is only an extension is skipped
      {"https://h/x/VIDEO/Stream.M3U8", "x"},
      {"https://h/what%3F%2A/index.m3u8", "what__"},  // made safe
      {"not a url", "video"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(hlsBaseName(url), want) << url;
}
