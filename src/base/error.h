// Error values: a message written for the user, an optional wrapped cause, and a kind.
// No exceptions cross module boundaries; operations return Error or Result<T>.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvel {

enum class ErrorKind { none, permanent, offline };

class Error {
 public:
  Error() = default;  // no error

  // A new error with exactly this text.
  static Error New(std::string message);
  // A sentinel: compare with Is(); each call makes a distinct identity.
  static Error Sentinel(std::string message) { return New(std::move(message)); }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text, including the wrapped causes' text where the format put them.
  const std::string& message() const;
  // The directly wrapped cause (no error when none).
  Error cause() const;
  ErrorKind kind() const { return node_ ? node_->kind : ErrorKind::none; }

  // True when this error or any cause it wraps is `target` (identity, not text).
  bool Is(const Error& target) const;
  // True when this error or any cause it wraps has the kind.
  bool Has(ErrorKind k) const;

  // This error marked with a kind; its text stays the same and it unwraps to *this.
  Error WithKind(ErrorKind k) const;

  // Wraps cause with a message; used by Errorf's %w.
  static Error Wrap(std::string message, Error cause, ErrorKind k = ErrorKind::none);

  bool operator==(const Error& o) const { return node_ == o.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    ErrorKind kind = ErrorKind::none;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// Marks err as not worth retrying; text unchanged, unwraps to err.
inline Error Permanent(const Error& err) { return err ? err.WithKind(ErrorKind::permanent) : err; }
inline bool IsPermanent(const Error& err) { return err.Has(ErrorKind::permanent); }
inline Error Offline(const Error& err) { return err ? err.WithKind(ErrorKind::offline) : err; }

// One argument of Errorf / Format.
class FmtArg {
 public:
  FmtArg(const char* s) : v_(std::string(s ? s : "")) {}
  FmtArg(std::string s) : v_(std::move(s)) {}
  FmtArg(std::string_view s) : v_(std::string(s)) {}
  FmtArg(Error e) : v_(std::move(e)) {}
  template <class T>
    requires std::is_integral_v<T>
  FmtArg(T n) : v_(static_cast<int64_t>(n)) {}
  FmtArg(bool b) : v_(std::string(b ? "true" : "false")) {}
  FmtArg(double d) : v_(d) {}
  const std::variant<std::string, int64_t, double, Error>& value() const { return v_; }

 private:
  std::variant<std::string, int64_t, double, Error> v_;
};

// printf-like formatting with the verbs %s %d %q %v %w and %%.
// %q quotes like a Go string literal; %w inserts an error's text.
std::string Format(std::string_view fmt, const std::vector<FmtArg>& args);

// Formats a message; the first %w argument becomes the wrapped cause.
Error ErrorfV(std::string_view fmt, const std::vector<FmtArg>& args);
template <class... A>
Error Errorf(std::string_view fmt, A&&... args) {
  return ErrorfV(fmt, std::vector<FmtArg>{FmtArg(std::forward<A>(args))...});
}
template <class... A>
std::string Sprintf(std::string_view fmt, A&&... args) {
  return Format(fmt, std::vector<FmtArg>{FmtArg(std::forward<A>(args))...});
}

// Double-quoted text with backslash escapes, as Go's strconv.Quote writes it.
std::string Quote(std::string_view s);

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error err) : err_(std::move(err)) {}

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T value_or(T fallback) const { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error err_;
};

// The system's error text for errno, e.g. "open /x/y: no such file or directory".
Error SysError(std::string_view op, std::string_view path, int errnum);

}  // namespace corvel
