// A streaming HTML tokenizer: one pass over the text, no document tree. It follows the HTML
// tokenization rules (tags, attributes, comments, raw-text elements such as script and title,
// character references) and yields text and tag tokens in source order; comments, doctypes and
// processing instructions are skipped.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvel::grab {

// Decodes character references ("&amp;", "&#38;", "&notin;", legacy names without ";") by the
// HTML rules for text or for attribute values. The rules and the named-reference table are
// gumbo's; each distinct reference is decoded once and remembered.
class ReferenceDecoder {
 public:
  // Appends raw to out with line breaks normalised (CR LF and CR become LF) and, when decode is
  // set, character references replaced.
  void Append(std::string_view raw, bool decode, bool attribute, std::string& out);

 private:
  const std::string& lookup(const std::string& reference, bool attribute);
  std::unordered_map<std::string, std::string> text_, attribute_;
};

enum class TokenType { text, startTag, endTag, selfClosingTag };

struct Attribute {
  std::string name;   // lower-cased
  std::string value;  // references decoded
};

struct Token {
  TokenType type = TokenType::text;
  std::string data;  // the text, or the lower-cased tag name
  std::vector<Attribute> attributes;

  // The value of the first attribute with this name, or "" when there is none.
  std::string_view Attr(std::string_view name) const;
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view html) : in_(html) {}

  // Fills token with the next token; false at the end of the input. A tag cut off by the end of
  // the input is dropped.
  bool Next(Token& token);

 private:
  bool markupAt(size_t i) const;
  bool tagNameAt(size_t i, std::string_view name) const;
  bool endTagAt(size_t i, std::string_view name) const;
  size_t rawTextEnd() const;
  size_t scriptEnd() const;
  size_t skipComment(size_t p) const;
  bool readMarkup(Token& token);
  bool readTag(Token& token, bool end);

  std::string_view in_;
  size_t pos_ = 0;
  std::string rawTag_;  // the raw-text element whose text comes next, if any
  ReferenceDecoder decoder_;
};

}  // namespace corvel::grab
