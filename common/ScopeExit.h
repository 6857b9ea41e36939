// ScopeExit: runs an action when the scope ends, unless release() was called first.
#pragma once

#include <utility>

template <typename Action>
class ScopeExit {
 public:
  explicit ScopeExit(Action action) noexcept : onExit(std::move(action)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  // The action must not raise: it runs from a destructor.
  ~ScopeExit() {
    if (armed) {
      onExit();
    }
  }

  // The work was committed: the action is not run.
  void release() noexcept { armed = false; }

 private:
  Action onExit;
  bool armed = true;
};
