/*
 * Runs the Tokenizer over short pieces of HTML and compares its tokens, written in a compact
 * notation, with an expected string. Each test hands a table of rows to check, which sends every
 * row through tokens; that function pulls tokens from a fresh Tokenizer until Next returns false.
 * The tables cover where a tag begins and ends, which markup is skipped, when character references
 * are decoded, and which elements hold raw text.
 */
#include <gtest/gtest.h>

#include "grab/html.h"

using namespace corvel::grab;

namespace {

// The token stream in a compact form: T(text) <name a=v> </name> <name/>.
std::string tokens(std::string_view html) {
  Tokenizer tokenizer(html);
  // One Token serves the whole loop, so Next has to replace its contents each time: an attribute
  // left from an earlier start tag would be printed with the next one.
  Token t;
  std::string out;
  while (tokenizer.Next(t)) {
    switch (t.type) {
      case TokenType::text: out += "T(" + t.data + ")"; break;
      case TokenType::endTag: out += "</" + t.data + ">"; break;
      case TokenType::startTag:
      case TokenType::selfClosingTag:
        // Values are printed without quotes and a missing value as "name=". The expected string is
        // therefore not HTML to read back: href=x/ before the closing bracket stands for the value
        // "x/" in one row and for a self-closing tag with the value "x" in the next.
        out += "<" + t.data;
        for (const auto& a : t.attributes) out += " " + a.name + "=" + a.value;
        out += t.type == TokenType::selfClosingTag ? "/>" : ">";
    }
  }
  return out;
}

struct Case {
  const char* name;
  const char* html;
  const char* want;
};

void check(const std::vector<Case>& cases) {
  // EXPECT rather than ASSERT, so a failing row is reported with its name and the rows after it
  // still run.
  for (const auto& c : cases) EXPECT_EQ(tokens(c.html), c.want) << c.name << ": " << c.html;
}

}  // namespace

TEST(Tokenizer, TagsAndAttributes) {
  // A slash directly after an unquoted value belongs to the value; after a quoted value or a space
  // it makes the tag self-closing. A tag cut off by the end of input gives no token, but the text
  // before it does.
  check({
      {"names lower-cased, values kept", "<A HREF='X.zip' Alt=\"Hi There\">", "<a href=X.zip alt=Hi There>"},
      {"unquoted value keeps a slash", "<a href=x/>", "<a href=x/>"},
      {"self-closing after quoted value", "<a href=\"x\"/>", "<a href=x/>"},
      {"self-closing without attributes", "<br/><img src=a.png />", "<br/><img src=a.png/>"},
      {"attribute without value", "<video controls src=v.mp4>", "<video controls= src=v.mp4>"},
      {"empty unquoted value", "<a href=>x", "<a href=>T(x)"},
      {"first of duplicate attributes wins", "<a href=1 HREF=2>", "<a href=1>"},
      {"white space around =", "<a href = 'x' >", "<a href=x>"},
      {"stray slash is ignored", "<a / href=x>", "<a href=x>"},
      {"end tag attributes dropped", "</A class=x>", "</a>"},
      {"tag cut off by the end", "x<a href='y", "T(x)"},
      {"unquoted value cut off by the end", "x<a href=y", "T(x)"},
  });
}

TEST(Tokenizer, TextAndMarkupThatIsNotATag) {
  // A less-than sign before a space, a digit or the end stays text and does not split it. A
  // skipped comment does split it, so "a" and "b" around one arrive as two text tokens. An
  // unterminated comment swallows the rest of the input.
  check({
      {"lone less-than is text", "1 < 2 <3", "T(1 < 2 <3)"},
      {"text at the end", "a<", "T(a<)"},
      {"end tag opener at the end", "a</", "T(a</)"},
      {"comments skipped", "a<!-- <a href=x> -->b", "T(a)T(b)"},
      {"short comments", "<!-->a<!--->b<!---->c", "T(a)T(b)T(c)"},
      {"comment ended by --!>", "<!-- x --!>y", "T(y)"},
      {"unterminated comment", "a<!-- <a href=x>", "T(a)"},
      {"doctype and processing instruction", "<!DOCTYPE html><?xml v?>x", "T(x)"},
      {"empty end tag dropped", "a</>b", "T(a)T(b)"},
      {"bogus end tag is a comment", "a</ x>b", "T(a)T(b)"},
      {"line breaks normalised", "a\r\nb\rc", "T(a\nb\nc)"},
  });
}

TEST(Tokenizer, CharacterReferences) {
  // Legacy names such as not and copy work without a semicolon in text, so "&notit;" is the sign
  // for not followed by "it;". In an attribute they stay as written before a letter, digit or "=",
  // which keeps queries like ?a=1&copy2 intact. The expected literal is split before "2)" because
  // C++ would otherwise read the 2 as part of the hex escape.
  check({
      {"named and numeric", "&lt;&amp;&#65;&#x42;&eacute;", "T(<&AB\xc3\xa9)"},
      {"legacy name without semicolon in text", "&notit; &copy2", "T(\xc2\xacit; \xc2\xa9" "2)"},
      {"legacy name before letters in an attribute stays", "<a href='?a=1&copy2&notit;'>", "<a href=?a=1&copy2&notit;>"},
      {"legacy name before = in an attribute stays", "<a href='?x&amp=1&lt;'>", "<a href=?x&amp=1<>"},
      {"ampersand escapes in a query", "<a href='x.zip?a=1&amp;b=2'>", "<a href=x.zip?a=1&b=2>"},
      {"windows-1252 and invalid numbers", "&#x80;&#0;&#xD800;", "T(\xe2\x82\xac\xef\xbf\xbd\xef\xbf\xbd)"},
      {"not references", "& &# &#x; &nosuch; AT&T", "T(& &# &#x; &nosuch; AT&T)"},
  });
}

TEST(Tokenizer, RawTextElements) {
  // Raw text runs to an end tag with exactly the element's name, so "scripts" does not close
  // "script". After a comment opener inside a script, a nested script tag makes the first end tag
  // part of the text; without that nested tag the first end tag closes as usual. Title and
  // textarea decode references although tags inside them stay text.
  check({
      {"script text is raw", "<script>if (a<b && c) x='<a href=y>'</script>z",
       "<script>T(if (a<b && c) x='<a href=y>')</script>T(z)"},
      {"end tag any case, with space", "<SCRIPT>x</Script >y", "<script>T(x)</script>T(y)"},
      {"a longer name does not end it", "<script>x</scripts>y</script>", "<script>T(x</scripts>y)</script>"},
      {"escaped script block", "<script><!--<script>x</script>y--></script>z",
       "<script>T(<!--<script>x</script>y-->)</script>T(z)"},
      {"end tag inside a comment that opens no script", "<script><!-- x </script>y",
       "<script>T(<!-- x )</script>T(y)"},
      {"self-closing script is still raw", "<script/><a href=x></script>", "<script/>T(<a href=x>)</script>"},
      {"title decodes references", "<title>A &amp; <b>B</b></title>", "<title>T(A & <b>B</b>)</title>"},
      {"style does not decode", "<style>a&amp;b</style>", "<style>T(a&amp;b)</style>"},
      {"textarea decodes", "<textarea>&lt;a&gt;</textarea>", "<textarea>T(<a>)</textarea>"},
      {"noscript and iframe are raw", "<noscript><a href=x>y</a></noscript><iframe><a></iframe>",
       "<noscript>T(<a href=x>y</a>)</noscript><iframe>T(<a>)</iframe>"},
      {"empty raw text yields no text", "<script></script>", "<script></script>"},
      {"unclosed raw text runs to the end", "<title>abc", "<title>T(abc)"},
      {"plaintext never ends", "<plaintext>a</plaintext><b>", "<plaintext>T(a</plaintext><b>)"},
  });
}
