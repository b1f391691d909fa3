// Cancellation and deadlines for background tasks, database steps and external programs.
//
// A Context is a cheap handle to shared state. Background() never ends. WithCancel and
// WithTimeout derive a child that ends when its cancel function is called, when its deadline
// passes, or when its parent ends, whichever comes first. Once ended, a context stays ended and
// Err() tells why ("context canceled" or "context deadline exceeded").
//
// Thread safety: every member may be called from any thread at any time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "common/error.h"

namespace dirod::common {

// The errors a context ends with.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;
// Ends the context it came with; calling it again does nothing.
using CancelFunc = std::function<void()>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t);

  // True once the context has ended.
  bool Done() const;
  // No error while running; ErrCanceled or ErrDeadlineExceeded once ended.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `d` passes; true when it has ended.
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  // A token that is stopped when the context ends; use std::stop_callback to react.
  std::stop_token StopToken() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace dirod::common
