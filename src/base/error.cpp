/*
 * Builds errors as chains of shared nodes, each with a message, a kind and an optional cause; an
 * Error without a node means success. Format turns a pattern and typed arguments into text, and
 * ErrorfV uses it for the message and then links the cause named by %w. Is and Has walk the chain
 * from the outermost node inwards. Quote makes text readable on one line by escaping control
 * characters and invalid UTF-8.
 */
#include "base/error.h"

#include <cstring>
#include <cstdio>

namespace corvel {

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

const std::string& Error::message() const {
  // Shared by all empty errors, so a reference can be returned without a node.
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

// Compares nodes, not text: two errors made separately with the same message do not match. An
// empty target matches only an empty error.
bool Error::Is(const Error& target) const {
  if (!target) return !node_;
  for (auto n = node_; n; n = n->cause)
    if (n == target.node_) return true;
  return false;
}

bool Error::Has(ErrorKind k) const {
  for (auto n = node_; n; n = n->cause)
    if (n->kind == k) return true;
  return false;
}

// The original stays underneath as the cause, so Is still finds it.
Error Error::WithKind(ErrorKind k) const { return Wrap(message(), *this, k); }

// The message is used as given; the cause's text is not appended.
Error Error::Wrap(std::string message, Error cause, ErrorKind k) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = std::move(cause.node_);
  n->kind = k;
  return Error(std::move(n));
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t utf8Len(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = s[i];
  size_t len;
  if (c < 0x80) { cp = c; return 1; }
  // The lead byte gives the length and the top bits. C3 A9 starts with 3, and the next byte adds
  // 0x29, which makes 0xE9.
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
  else return 0;
  // The sequence is cut off by the end of the text.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; k++) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The smallest code point allowed for each length. C0 AF decodes to 0x2F, below 0x80, and is
  // refused as overlong; surrogates and values past 0x10FFFF are refused too.
  static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::string text(const FmtArg& a) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) return v;
        else if constexpr (std::is_same_v<V, int64_t>) return std::to_string(v);
        else if constexpr (std::is_same_v<V, double>) {
          char buf[64];
          // %g keeps six significant digits, so 1234567.0 becomes "1.23457e+06".
          std::snprintf(buf, sizeof buf, "%g", v);
          return buf;
        } else return v ? v.message() : "<nil>";
      },
      a.value());
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t len = utf8Len(s, i, cp);
    // Escapes one byte and resumes at the next, so a broken sequence does not swallow valid text
    // after it.
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i++;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", cp);
          out += buf;
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0xFEFF || (cp >= 0x2028 && cp <= 0x2029)) {
          // Unicode control and format characters are escaped, other characters kept.
          std::snprintf(buf, sizeof buf, "\\u%04x", cp);
          out += buf;
        } else {
          // Copies the original bytes, not a re-encoded code point.
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// The argument's type decides how it prints; of the verbs only %q changes the result. Surplus
// arguments are ignored, and a lone % at the end is kept.
std::string Format(std::string_view fmt, const std::vector<FmtArg>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); i++) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A %d without an argument prints "%!d(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    if (verb == 'q') out += Quote(text(a));
    else out += text(a);  // %s %d %v %w
  }
  return out;
}

Error ErrorfV(std::string_view fmt, const std::vector<FmtArg>& args) {
  std::string message = Format(fmt, args);
  // The wrapped cause is the argument that stands for the first %w.
  size_t argi = 0;
  // Counts arguments the way Format does, with %% taking none: in "open %s: %w" the cause is
  // args[1].
  for (size_t i = 0; i + 1 < fmt.size(); i++) {
    if (fmt[i] != '%') continue;
    char verb = fmt[++i];
    if (verb == '%') continue;
    if (verb == 'w' && argi < args.size()) {
      // An empty error or another type under %w leaves a plain message without a cause.
      if (auto e = std::get_if<Error>(&args[argi].value()); e && *e) return Error::Wrap(std::move(message), *e);
      // Only the first %w counts.
      break;
    }
    argi++;
  }
  return Error::New(std::move(message));
}

// The number is passed in, so callers can save errno before cleaning up. ENOENT for "open" on
// /tmp/a gives "open /tmp/a: no such file or directory" with glibc's default messages.
Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string why = std::strerror(errnum);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += why;
  return Error::New(std::move(msg));
}

}  // namespace corvel
