#include "grab/html.h"

#include <gumbo.h>

#include <array>
#include <memory>

namespace corvel::grab {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(char c) { return isAlpha(c) || (c >= '0' && c <= '9'); }
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// What may follow a tag name: white space, "/" or ">".
bool endsTagName(char c) { return isSpace(c) || c == '/' || c == '>'; }

// Longest named reference is 32 characters; a longer run cannot match more.
constexpr size_t maxReferenceRun = 48;

// Elements whose content is text up to their end tag. Title and textarea decode references.
constexpr std::array<std::string_view, 10> rawTextElements = {
    "iframe", "noembed", "noframes", "noscript", "plaintext", "script", "style", "textarea", "title", "xmp"};

const GumboNode* firstNode(const GumboNode* node, bool wantText) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE) return wantText ? node : nullptr;
  const GumboVector* children = nullptr;
  if (node->type == GUMBO_NODE_DOCUMENT) {
    children = &node->v.document.children;
  } else if (node->type == GUMBO_NODE_ELEMENT) {
    if (!wantText && node->v.element.tag == GUMBO_TAG_P) return node;
    children = &node->v.element.children;
  }
  if (!children) return nullptr;
  for (unsigned i = 0; i < children->length; i++)
    if (const GumboNode* found = firstNode(static_cast<const GumboNode*>(children->data[i]), wantText)) return found;
  return nullptr;
}

// Decodes one reference in a tiny document, in text or in an attribute value.
std::string decodeWithGumbo(const std::string& reference, bool attribute) {
  std::string doc = attribute ? "<p a=\"" + reference + "\">" : "<p>" + reference;
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> out(
      gumbo_parse_with_options(&kGumboDefaultOptions, doc.data(), doc.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  const GumboNode* node = firstNode(out->document, !attribute);
  if (!node) return reference;
  if (!attribute) return node->v.text.text;
  const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, "a");
  return a ? a->value : reference;
}

}  // namespace

const std::string& ReferenceDecoder::lookup(const std::string& reference, bool attribute) {
  auto& cache = attribute ? attribute_ : text_;
  auto it = cache.find(reference);
  if (it == cache.end()) it = cache.emplace(reference, decodeWithGumbo(reference, attribute)).first;
  return it->second;
}

void ReferenceDecoder::Append(std::string_view raw, bool decode, bool attribute, std::string& out) {
  const char* special = decode ? "\r&" : "\r";
  size_t i = 0;
  while (i < raw.size()) {
    size_t next = raw.find_first_of(special, i);
    if (next == std::string_view::npos) {
      out.append(raw.substr(i));
      return;
    }
    out.append(raw.substr(i, next - i));
    i = next;
    if (raw[i] == '\r') {
      out += '\n';
      i += (i + 1 < raw.size() && raw[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    // A reference: "&#" digits, "&#x" hex digits, or "&" and a run of letters and digits, with the
    // ";" that ends it; in an attribute an "=" after it decides whether a legacy name counts.
    size_t end = i + 1;
    if (end < raw.size() && raw[end] == '#') {
      end++;
      bool hex = end < raw.size() && (raw[end] == 'x' || raw[end] == 'X');
      if (hex) end++;
      size_t digits = end;
      while (end < raw.size() && (hex ? isHex(raw[end]) : (raw[end] >= '0' && raw[end] <= '9'))) end++;
      if (end == digits) end = i + 1;  // no digits: a plain "&"
    } else {
      while (end < raw.size() && end - i <= maxReferenceRun && isAlnum(raw[end])) end++;
    }
    if (end == i + 1) {
      out += '&';
      i++;
      continue;
    }
    if (end < raw.size() && (raw[end] == ';' || (attribute && raw[end] == '='))) end++;
    out.append(lookup(std::string(raw.substr(i, end - i)), attribute));
    i = end;
  }
}

std::string_view Token::Attr(std::string_view name) const {
  for (const auto& a : attributes)
    if (a.name == name) return a.value;
  return {};
}

// True when the "<" at i starts a tag, an end tag, a comment or a declaration; otherwise it is text.
bool Tokenizer::markupAt(size_t i) const {
  if (i + 1 >= in_.size()) return false;
  char c = in_[i + 1];
  if (isAlpha(c) || c == '!' || c == '?') return true;
  return c == '/' && i + 2 < in_.size();
}

// The name (any case) at i followed by a character that ends a tag name.
bool Tokenizer::tagNameAt(size_t i, std::string_view name) const {
  if (i + name.size() >= in_.size()) return false;
  for (size_t k = 0; k < name.size(); k++)
    if (lower(in_[i + k]) != name[k]) return false;
  return endsTagName(in_[i + name.size()]);
}

bool Tokenizer::endTagAt(size_t i, std::string_view name) const {
  return in_[i] == '<' && i + 1 < in_.size() && in_[i + 1] == '/' && tagNameAt(i + 2, name);
}

// Where the text of the raw-text element rawTag_ ends: at its end tag, or at the end of input.
size_t Tokenizer::rawTextEnd() const {
  if (rawTag_ == "plaintext") return in_.size();
  if (rawTag_ == "script") return scriptEnd();
  for (size_t p = in_.find("</", pos_); p != std::string_view::npos; p = in_.find("</", p + 1))
    if (tagNameAt(p + 2, rawTag_)) return p;
  return in_.size();
}

// Script text ends at "</script", except inside "<!--" ... "-->" after a "<script" there.
size_t Tokenizer::scriptEnd() const {
  enum { plain, escaped, doubleEscaped } state = plain;
  int dashes = 0;
  size_t p = pos_;
  while (p < in_.size()) {
    char c = in_[p];
    if (state == plain) {
      if (c == '<' && endTagAt(p, "script")) return p;
      if (in_.compare(p, 4, "<!--") == 0) {
        state = escaped;
        dashes = 2;
        p += 4;
        continue;
      }
      p++;
      continue;
    }
    if (c == '-') {
      dashes++;
      p++;
      continue;
    }
    if (c == '>' && dashes >= 2) {
      state = plain;
    } else if (c == '<' && state == escaped) {
      if (endTagAt(p, "script")) return p;
      if (tagNameAt(p + 1, "script")) {
        state = doubleEscaped;
        p += 7;
        dashes = 0;
        continue;
      }
    } else if (c == '<' && state == doubleEscaped && endTagAt(p, "script")) {
      state = escaped;
      p += 8;
      dashes = 0;
      continue;
    }
    dashes = 0;
    p++;
  }
  return in_.size();
}

// The end of the comment whose "<!--" ends at p ("-->" or "--!>"; "<!-->" and "<!--->" are empty).
size_t Tokenizer::skipComment(size_t p) const {
  if (in_.compare(p, 1, ">") == 0) return p + 1;
  if (in_.compare(p, 2, "->") == 0) return p + 2;
  for (size_t q = in_.find("--", p); q != std::string_view::npos; q = in_.find("--", q + 1)) {
    if (in_.compare(q + 2, 1, ">") == 0) return q + 3;
    if (in_.compare(q + 2, 2, "!>") == 0) return q + 4;
  }
  return in_.size();
}

bool Tokenizer::Next(Token& token) {
  while (pos_ < in_.size()) {
    if (!rawTag_.empty()) {
      size_t end = rawTextEnd();
      std::string_view text = in_.substr(pos_, end - pos_);
      bool decode = rawTag_ == "title" || rawTag_ == "textarea";
      if (rawTag_ != "plaintext") rawTag_.clear();
      pos_ = end;
      if (text.empty()) continue;
      token.type = TokenType::text;
      token.data.clear();
      token.attributes.clear();
      decoder_.Append(text, decode, false, token.data);
      return true;
    }
    size_t end = pos_;
    while ((end = in_.find('<', end)) != std::string_view::npos && !markupAt(end)) end++;
    if (end == std::string_view::npos) end = in_.size();
    if (end > pos_) {
      token.type = TokenType::text;
      token.data.clear();
      token.attributes.clear();
      decoder_.Append(in_.substr(pos_, end - pos_), true, false, token.data);
      pos_ = end;
      return true;
    }
    if (readMarkup(token)) return true;
  }
  return false;
}

// Reads the markup at pos_ (which markupAt accepted). True when it was a tag to report.
bool Tokenizer::readMarkup(Token& token) {
  char c = in_[pos_ + 1];
  if (isAlpha(c)) return readTag(token, false);
  size_t close;
  if (c == '/' && isAlpha(in_[pos_ + 2])) return readTag(token, true);
  if (c == '/' && in_[pos_ + 2] == '>') {
    close = pos_ + 3;  // "</>" is dropped
  } else if (c == '!' && in_.compare(pos_ + 2, 2, "--") == 0) {
    close = skipComment(pos_ + 4);
  } else {
    // Doctype, processing instruction or bogus comment: up to the next ">".
    close = in_.find('>', pos_ + 2);
    close = close == std::string_view::npos ? in_.size() : close + 1;
  }
  pos_ = close;
  return false;
}

bool Tokenizer::readTag(Token& token, bool end) {
  const size_t n = in_.size();
  size_t p = pos_ + (end ? 2 : 1);
  token.data.clear();
  token.attributes.clear();
  for (; p < n && !endsTagName(in_[p]); p++) token.data += lower(in_[p]);

  bool selfClosing = false, complete = false;
  auto skipSpace = [&] {
    while (p < n && isSpace(in_[p])) p++;
  };
  for (;;) {
    skipSpace();
    if (p >= n) break;
    if (in_[p] == '>') {
      p++;
      complete = true;
      break;
    }
    if (in_[p] == '/') {
      p++;
      if (p < n && in_[p] == '>') {
        selfClosing = complete = true;
        p++;
        break;
      }
      continue;
    }
    // An attribute name runs to white space, "/", ">" or "="; a leading "=" belongs to it.
    size_t nameStart = p++;
    while (p < n && !endsTagName(in_[p]) && in_[p] != '=') p++;
    std::string name(in_.substr(nameStart, p - nameStart));
    for (char& ch : name) ch = lower(ch);
    std::string value;
    skipSpace();
    if (p < n && in_[p] == '=') {
      p++;
      skipSpace();
      if (p >= n) break;
      std::string_view raw;
      if (in_[p] == '"' || in_[p] == '\'') {
        size_t close = in_.find(in_[p], p + 1);
        if (close == std::string_view::npos) break;
        raw = in_.substr(p + 1, close - p - 1);
        p = close + 1;
      } else {
        size_t start = p;
        while (p < n && !isSpace(in_[p]) && in_[p] != '>') p++;
        raw = in_.substr(start, p - start);
      }
      decoder_.Append(raw, true, true, value);
    }
    if (end) continue;
    bool duplicate = false;
    for (const auto& a : token.attributes) duplicate = duplicate || a.name == name;
    if (!duplicate) token.attributes.push_back({std::move(name), std::move(value)});
  }
  if (!complete) {
    // Cut off by the end of the input: the tag is dropped, and so is the rest.
    pos_ = n;
    return false;
  }
  pos_ = p;
  if (end) {
    token.type = TokenType::endTag;
    return true;
  }
  token.type = selfClosing ? TokenType::selfClosingTag : TokenType::startTag;
  for (std::string_view raw : rawTextElements)
    if (token.data == raw) rawTag_ = token.data;
  return true;
}

}  // namespace corvel::grab
