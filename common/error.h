// Failures as values.
//
// An Error is either "no error" (the default) or a failure with a message and an optional
// wrapped cause. Errors are cheap to copy (one shared pointer). Every error made with
// Error::New has an identity of its own: sentinels of the error table are such values, and a
// failure is recognised by identity (SameAs / Is), never by comparing texts.
//
// Thread safety: an Error is immutable once made; any thread may copy and read it.
#pragma once

#include <fmt/format.h>
#include <fmt/printf.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace dirod::common {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A failure with its own identity.
  static Error New(std::string message);

  // The failure `cause` wrapped with `context`: its text is "context: cause".
  static Error Wrapped(std::string context, const Error& cause);

  bool IsNone() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }

  // The full text: for a wrapped error "context: cause".
  const std::string& Text() const;

  // True when `other` is this very value (the same identity), or both are no error.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }
  // True when `target` is this value or any cause in its chain.
  bool Is(const Error& target) const;
  // The wrapped cause, or no error.
  Error Cause() const;

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> r) : rep_(std::move(r)) {}
  std::shared_ptr<const Rep> rep_;
};

// Wrap(err, "context") makes a new error "context: cause"; no error stays no error.
Error Wrap(const Error& err, std::string context);

// Errorf("unable to parse time %s", text): a new failure with a printf-style message.
template <class... A>
Error Errorf(const char* format, const A&... args) {
  return Error::New(fmt::sprintf(format, args...));
}

// Wrapf(err, "executing migration %d", i): Wrap with a printf-style context.
template <class... A>
Error Wrapf(const Error& err, const char* format, const A&... args) {
  return Wrap(err, fmt::sprintf(format, args...));
}

// Result<T>: a value or an Error, with std::expected's interface (has_value, value, error,
// operator*, operator->, operator bool). Construct from a T or from a (non-empty) Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& other) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(other));
  }

  // The failure; no error when a value is held.
  Error error() const { return has_value() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace dirod::common
