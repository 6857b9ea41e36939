// FailureSwitches: per-object switches that make chosen calls fail, and hooks run at their start.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/HResult.h"

namespace host::memory {

// Operations are named as in the interfaces ("GetPagePart", "ReadBytes", "QueryInterface").
// A part's read and write streams and a page's iterator share the switches of the part
// that made them, so they can be armed before the stream exists. Thread-safe.
class FailureSwitches {
 public:
  // Called at the start of the call, before any failure is decided; gets the call's
  // number (1 = the first call of that operation on these switches). It runs on the
  // calling thread with no lock held, so it may call back into the objects.
  using Hook = std::function<void(unsigned callNumber)>;

  // The nth call of `operation` from now on (1 = the next one) fails with `code`.
  // Several may be armed for one operation.
  void FailNthCall(std::string operation, unsigned nth, HRESULT code);
  // Every call of `operation` from now on fails with `code`.
  void FailEveryCall(std::string operation, HRESULT code);
  // Replaces the hook of `operation`; an empty function removes it.
  void OnCall(std::string operation, Hook hook);
  // Disarms every failure and removes every hook; call counts stay.
  void Clear();
  // How many calls of `operation` these switches have seen.
  unsigned Calls(std::string_view operation) const;

  // For the objects: counts the call, runs its hook, and tells whether it must fail.
  std::optional<HRESULT> Enter(std::string_view operation);

 private:
  struct Operation {
    unsigned calls = 0;
    std::vector<std::pair<unsigned, HRESULT>> failAt;  // call number, code
    std::optional<HRESULT> failAlways;
    Hook hook;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Operation, std::less<>> operations_;
};

}  // namespace host::memory
