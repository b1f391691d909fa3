// A scope guard: runs a clean-up when the scope ends, however it ends.
//
//   common::ScopeExit closeFd([&] { ::close(fd); });
//   ...
//   closeFd.Release();  // the descriptor was handed over: nothing to do at the end
//
// The function runs once, from the destructor, unless Release() was called; it must not throw.
#pragma once

#include <utility>

namespace dirod::common {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) fn_();
  }

  // The clean-up will not run.
  void Release() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace dirod::common
