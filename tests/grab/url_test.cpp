/*
 * Checks how address references are parsed, resolved against a base and written back as text. The
 * resolve helper chains ParseURLRef, Resolve and String, so the first two tables compare plain
 * strings; the other tests call ParseURLRef directly for rejected input and for the host and
 * decoded path.
 */
#include <gtest/gtest.h>

#include "grab/url.h"

using namespace corvel::grab;

namespace {

std::string resolve(std::string_view base, std::string_view ref) {
  auto b = ParseURLRef(base);
  auto r = ParseURLRef(ref);
  // None of the tables expects this text, so a reference that fails to parse shows up as a
  // mismatch instead of reading an empty optional.
  if (!b || !r) return "(invalid)";
  return Resolve(*b, *r).String();
}

}  // namespace

// The examples of RFC 3986 section 5.4, normal and abnormal.
TEST(URLRef, ResolvesReferenceExamples) {
  // The last segment is "d;p", parameters included, and a relative path replaces it: "g" gives
  // /b/c/g. A lone "?y" keeps the path and replaces the query. Surplus ".." steps stop at the
  // root, and dots in a query or fragment are left alone. "http:g" keeps its own scheme and is not
  // merged with the base.
  const std::string base = "http://a/b/c/d;p?q";
  struct Case { const char* ref; const char* want; };
  const Case cases[] = {
      {"g:h", "g:h"}, {"g", "http://a/b/c/g"}, {"./g", "http://a/b/c/g"}, {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"}, {"//g", "http://g"}, {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"}, {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"}, {"g;x", "http://a/b/c/g;x"}, {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"}, {".", "http://a/b/c/"}, {"./", "http://a/b/c/"}, {"..", "http://a/b/"},
      {"../", "http://a/b/"}, {"../g", "http://a/b/g"}, {"../..", "http://a/"}, {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"}, {"../../../../g", "http://a/g"}, {"/./g", "http://a/g"}, {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."}, {".g", "http://a/b/c/.g"}, {"g..", "http://a/b/c/g.."}, {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"}, {"./g/.", "http://a/b/c/g/"}, {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"}, {"g;x=1/./y", "http://a/b/c/g;x=1/y"}, {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"}, {"g?y/../x", "http://a/b/c/g?y/../x"}, {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"}, {"http:g", "http:g"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(base, c.ref), c.want) << c.ref;
}

TEST(URLRef, KeepsAbsoluteAddressesAsWritten) {
  struct Case { const char* in; const char* want; };
  // These are resolved against an empty base, which must itself parse. Dot segments are removed in
  // the path only, so the query q=a/../b survives. Spaces and non-ASCII bytes are percent-encoded,
  // while quotes in a query stay.
  const Case cases[] = {
      {"http://Example.COM", "http://Example.COM"},  // no "/" added, host case kept
      {"HTTPS://x/A.zip", "https://x/A.zip"},        // only the scheme is lower-cased
      {"http://x/a/./b/../c.zip?q=a/../b", "http://x/a/c.zip?q=a/../b"},
      {"http://x/a.zip?q=\"1\"&b=2", "http://x/a.zip?q=\"1\"&b=2"},
      {"http://0x7f.1/", "http://0x7f.1/"},
      {"http://x/a b.zip?c d", "http://x/a%20b.zip?c%20d"},
      {"http://x/\xc3\xa4.zip", "http://x/%C3%A4.zip"},
      {"http://[::1]:8080/a", "http://[::1]:8080/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve("", c.in), c.want) << c.in;
}

TEST(URLRef, RejectsMalformedReferences) {
  // In order: two bad escapes, two control characters, a space in the host, a port with a letter,
  // an empty scheme, a scheme starting with a digit, a space before the colon, an unclosed
  // bracket, and braces in the host.
  for (const char* bad : {"http://x/a%zz", "http://x/a%4", "http://x/\x01", "http://x/\x7f", "http://ho st/",
                          "http://x:8a/", ":foo", "1a:b", "a b:c", "http://[::1/", "http://x{y}/"})
    EXPECT_FALSE(ParseURLRef(bad)) << bad;
}

TEST(URLRef, HostAndDecodedPath) {
  auto u = ParseURLRef("ftp://user:pw@files.example:2121/dir/100%2525%20off+x.zip");
  ASSERT_TRUE(u);
  // The user part and the port are not part of the host.
  EXPECT_EQ(u->host(), "files.example");
  EXPECT_EQ(u->decodedPath(), "/dir/100%25 off+x.zip");  // decoded once; "+" stays
  // An IPv6 host keeps its brackets, so the colons inside it are not taken for the port's.
  EXPECT_EQ(ParseURLRef("http://[::1]:80/")->host(), "[::1]");
}
