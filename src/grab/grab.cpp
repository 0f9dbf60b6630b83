/*
 * Turns the HTML of a page, or a plain list of addresses, into a Result whose links are absolute,
 * free of duplicates and ordered with files ahead of pages. Parse pulls tokens from a Tokenizer in
 * one pass, remembers which title, script or anchor is open, and hands the addresses it meets to a
 * Collector, which resolves, filters and describes them. Finish must come last, since it reorders
 * the list and moves it out. FromURLs writes its addresses as anchors and goes through Parse, so
 * both inputs obey the same rules.
 */
#include "grab/grab.h"

#include <re2/re2.h>

#include <algorithm>
#include <unordered_map>

#include "base/strings.h"
#include "core/naming.h"
#include "grab/html.h"
#include "grab/url.h"

namespace corvel::grab {

namespace {

// Addresses of media and archives written inside scripts, also with JSON-escaped slashes.
const RE2& scriptLinkPattern() {
  static const RE2 pattern(
      R"re(https?:\\?/\\?/[^\s"'<>]+?\.(?:m3u8|mp4|webm|mkv|mp3|m4a|zip|rar|7z|pdf|exe|msi|iso|apk)(?:\?[^\s"'<>]*)?)re");
  return pattern;
}

// Length of the Unicode white-space character that starts s (0 when none).
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  // Reads past the end as 0, which no case below accepts, so a sequence cut short at the end of s
  // is not taken for a space.
  auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  switch (b(0)) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      return 1;
    case 0xC2:  // U+0085, U+00A0
      return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;
    case 0xE2:  // U+2000–U+200A, U+2028, U+2029, U+202F, U+205F
      if (b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) return 3;
      return (b(1) == 0x81 && b(2) == 0x9F) ? 3 : 0;
    case 0xE3:  // U+3000
      return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
  }
  return 0;
}

std::string trimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); n++) {
      // The suffix must be one space character and nothing more: for "x a" the suffix " a" starts
      // with a space of length 1, not 2, so it stays.
      if (leadingSpace(s.substr(s.size() - n)) == n) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return std::string(s);
}

// An address without an extension counts as a page; Finish uses this only for the order and drops
// nothing.
bool pageLike(const Link& link) {
  return link.Ext.empty() || link.Ext == "html" || link.Ext == "htm" || link.Ext == "php" || link.Ext == "aspx";
}

bool hasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Without this a quote in an address would end the href value early, and a part such as "&copy;"
// would be decoded into another character.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// The links of one page in the order found, each address once.
class Collector {
 public:
  // When pageURL does not parse, base_ keeps its empty scheme, and Add then drops relative
  // addresses.
  explicit Collector(std::string_view pageURL) {
    if (auto base = ParseURLRef(pageURL)) base_ = std::move(*base);
  }

  void Add(std::string_view rawAddress, std::string_view text) {
    std::string address(rawAddress);
    for (size_t at = 0; (at = address.find("\\/", at)) != std::string::npos; at++) address.replace(at, 2, "/");
    address = trimSpace(address);
    // A bare fragment would otherwise resolve to the page itself and be listed as a link.
    if (address.empty() || hasPrefix(address, "#") || hasPrefix(address, "javascript:") ||
        hasPrefix(address, "mailto:") || hasPrefix(address, "data:"))
      return;
    auto ref = ParseURLRef(address);
    if (!ref) return;
    if (ref->scheme.empty() && base_.scheme.empty()) return;  // relative, and nothing to resolve it against
    URLRef target = Resolve(ref->scheme.empty() ? base_ : URLRef{}, *ref);
    if (target.scheme != "http" && target.scheme != "https" && target.scheme != "ftp") return;
    std::string host = target.host();
    if (host.empty()) return;  // "http:file.zip" names nothing that can be fetched
    // The fragment goes before the key is made, so "a.zip#x" and "a.zip#y" count as one address.
    target.hasFragment = false;
    target.fragment.clear();
    std::string key = target.String();

    // The stored index is the place the new link takes in links_, so nothing between here and the
    // push_back below may return or add a link. A repeated address only fills in a text still
    // missing, as when a bare image comes before a captioned anchor.
    auto [it, added] = index_.try_emplace(key, links_.size());
    if (!added) {
      Link& known = links_[it->second];
      if (known.Text.empty()) known.Text = std::string(text);
      return;
    }
    Link link;
    // The index holds its own copy of key, so it can be moved from here.
    link.URL = std::move(key);
    std::string path = target.decodedPath();
    std::string_view name = path;
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
    name = name.substr(name.rfind('/') + 1);
    link.Name = (name.empty() || name == ".") ? host : std::string(name);
    size_t dot = path.rfind('.');
    // The dot must lie in the last path element: "/v1.2/file" has a slash after its last dot and
    // gets no extension.
    if (dot != std::string::npos && path.find('/', dot) == std::string::npos) link.Ext = ToLower(path.substr(dot + 1));
    link.Category = link.Ext == "m3u8" ? "video" : core::CategoryOf(link.Name);
    link.Text = trimSpace(text);
    links_.push_back(std::move(link));
  }

  std::vector<Link> Finish() {
    // Stable, so files and pages each keep the order found. The positions in index_ no longer hold
    // afterwards, so Add must not follow.
    std::stable_partition(links_.begin(), links_.end(), [](const Link& l) { return !pageLike(l); });
    return std::move(links_);
  }

 private:
  URLRef base_;
  std::vector<Link> links_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace

Json ToJson(const Link& link) {
  return Json{{"url", link.URL}, {"name", link.Name}, {"ext", link.Ext}, {"category", link.Category}, {"text", link.Text}};
}

Json ToJson(const Result& result) {
  // Stays null when there are no links; the first push_back turns it into an array.
  Json links = nullptr;
  for (const auto& link : result.Links) links.push_back(ToJson(link));
  return Json{{"title", result.Title}, {"links", links}};
}

Result Parse(std::string_view html, std::string_view pageURL) {
  Result result;
  Collector links(pageURL);
  bool inTitle = false, inScript = false;
  // anchor is the href of the open link; it is empty outside one and for an anchor without href,
  // and text is gathered only while it is set.
  std::string anchor, anchorText;

  Tokenizer tokenizer(html);
  Token token;
  while (tokenizer.Next(token)) {
    // For a text token this is the text itself, not a tag name.
    const std::string& name = token.data;
    switch (token.type) {
      case TokenType::startTag:
      case TokenType::selfClosingTag:
        if (name == "a") {
          anchor = token.Attr("href");  // an anchor still open is dropped
          anchorText.clear();
        } else if (name == "img" || name == "audio" || name == "embed" || name == "track" || name == "video" ||
                   name == "source") {
          // A missing attribute reads as empty, and Add ignores an empty address.
          links.Add(token.Attr("src"), token.Attr("alt"));
          if (name == "video") links.Add(token.Attr("poster"), "");
        } else if (name == "title") {
          inTitle = true;
        } else if (name == "script") {
          inScript = true;
        }
        break;
      case TokenType::endTag:
        if (name == "a") {
          // Added at the end tag because only then is the link's text complete.
          if (!anchor.empty()) links.Add(anchor, anchorText);
          anchor.clear();
        } else if (name == "title") {
          inTitle = false;
        } else if (name == "script") {
          inScript = false;
        }
        break;
      case TokenType::text:
        // Title and script are tested before the anchor, so script code inside an open link does
        // not end up in its text.
        if (inTitle) {
          result.Title += trimSpace(name);
        } else if (inScript) {
          re2::StringPiece rest(name), match;
          while (scriptLinkPattern().Match(rest, 0, rest.size(), RE2::UNANCHORED, &match, 1)) {
            links.Add(std::string_view(match.data(), match.size()), "");
            // Goes on just behind the match. A match is never empty, so rest shrinks each time and
            // the loop ends.
            rest.remove_prefix(match.data() + match.size() - rest.data());
          }
        } else if (!anchor.empty()) {
          anchorText += name;
        }
        break;
    }
  }
  result.Links = links.Finish();
  return result;
}

Result FromURLs(const std::vector<std::string>& urls, std::string_view title) {
  std::string html;
  for (const auto& url : urls) html += "<a href=\"" + htmlEscape(url) + "\"></a>";
  // With no page address to resolve against, relative entries are dropped. The anchors are empty,
  // so the links carry no text.
  Result result = Parse(html, "");
  result.Title = std::string(title);
  return result;
}

}  // namespace corvel::grab
