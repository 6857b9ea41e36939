/*
 * Decides for each named operation whether a call is to fail. The arming methods record failures
 * and hooks under mutex_, and Enter counts the call, runs the hook and then looks for a failure.
 */
#include "host/memory/FailureSwitches.h"

#include <algorithm>

namespace host::memory {

void FailureSwitches::FailNthCall(std::string operation, unsigned nth, HRESULT code) {
  std::lock_guard lock(mutex_);
  Operation& op = operations_[std::move(operation)];
  // Stored as an absolute call number: after 2 calls, nth 1 arms call 3.
  op.failAt.emplace_back(op.calls + nth, code);
}

void FailureSwitches::FailEveryCall(std::string operation, HRESULT code) {
  std::lock_guard lock(mutex_);
  operations_[std::move(operation)].failAlways = code;
}

void FailureSwitches::OnCall(std::string operation, Hook hook) {
  std::lock_guard lock(mutex_);
  operations_[std::move(operation)].hook = std::move(hook);
}

void FailureSwitches::Clear() {
  std::lock_guard lock(mutex_);
  // Resets entries in place, as erasing them would lose the counts and break the second lookup in
  // Enter.
  for (auto& [name, op] : operations_) {
    op.failAt.clear();
    op.failAlways.reset();
    op.hook = nullptr;
  }
}

unsigned FailureSwitches::Calls(std::string_view operation) const {
  std::lock_guard lock(mutex_);
  auto found = operations_.find(operation);
  return found == operations_.end() ? 0 : found->second.calls;
}

std::optional<HRESULT> FailureSwitches::Enter(std::string_view operation) {
  Hook hook;
  unsigned number = 0;
  {
    std::lock_guard lock(mutex_);
    auto found = operations_.find(operation);
    if (found == operations_.end()) {
      found = operations_.emplace(std::string(operation), Operation{}).first;
    }
    number = ++found->second.calls;
    hook = found->second.hook;
  }
  // The hook may call back into objects sharing these switches, so no lock is held.
  if (hook) {
    hook(number);
  }
  std::lock_guard lock(mutex_);
  // Looked up after the hook has run, so a failure the hook arms can already hit this call.
  Operation& op = operations_.find(operation)->second;
  auto armed = std::find_if(op.failAt.begin(), op.failAt.end(), [&](const auto& at) { return at.first == number; });
  if (armed != op.failAt.end()) {
    HRESULT code = armed->second;
    // A numbered failure is used up once and takes precedence over failAlways.
    op.failAt.erase(armed);
    return code;
  }
  return op.failAlways;
}

}  // namespace host::memory
