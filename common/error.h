// Failures as values.
//
// An Error is either "no error" (the default) or a failure with a message and an optional
// wrapped cause. Errors are cheap to copy (one shared pointer). Every error made with
// Error::New has an identity of its own: sentinels of the error table are such values, and a
// failure is recognised by identity (SameAs / Is), never by comparing texts. A lower layer that
// reports a condition in its own words (SQLite's text of a constraint failure, a system call's
// errno text) makes the report with Error::Tagged, so that it still Is() the condition's
// sentinel.
//
// Polarity. A fallible function returns Result<T>, or Result<void> when it has no value; for
// both, operator bool is true on success ("if (!r) return r.error();"). An Error is the failure
// itself: ask it by name (Failed, IsNone, Is, SameAs); it has no operator bool, so that a test of
// the wrong polarity does not compile ("if (Error e = f(); e.Failed()) return e;"). Older functions
// that still return a bare Error convert to Result<void> implicitly (no error means success).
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

  // A failure whose whole text is `text` and that Is() `kind` (its cause is `kind`): a lower
  // layer's own report of a condition that callers test for by identity. No `kind` (no
  // error) makes a plain New(text).
  static Error Tagged(const Error& kind, std::string text);

  // True for "no error", and Failed() for a failure. There is no operator bool: ask by name.
  bool IsNone() const { return rep_ == nullptr; }
  bool Failed() const { return rep_ != nullptr; }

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

// The system had no memory for a call (ENOMEM): "cannot allocate memory". Failures of system
// calls that ran out of memory are made with ErrorFromErrno, so that they are Tagged with it.
extern const Error ErrNoMemory;

// The system's text of `errnum` in the lower-case form of Go's syscall errors ("no such file or
// directory", "permission denied"); a number without a text gives "errno N". The first letter
// is lowered unless the text starts with an acronym ("RFS specific error").
std::string ErrnoText(int errnum);

// A failure reading `text` (which should carry the errno's text): Tagged with ErrNoMemory
// when `errnum` is ENOMEM, a plain New(text) otherwise.
Error ErrorFromErrno(int errnum, std::string text);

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
// Result<void> (below) is the same for functions without a value.
template <class T>
class [[nodiscard]] Result {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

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

// Result<void>: success or an Error. Made from nothing ("return {};") it is success; made from
// an Error it is that failure, or success when the Error is no error (so that a function that
// still returns a bare Error can be returned or assigned as it is).
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const { return err_.IsNone(); }
  explicit operator bool() const { return has_value(); }

  // The failure; no error on success.
  Error error() const { return err_; }

 private:
  Error err_;
};

}  // namespace dirod::common
