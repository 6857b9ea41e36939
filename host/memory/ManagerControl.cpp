/*
 * Notes how a filter ends its job: the shutdown reasons in order and the number of finish calls,
 * both guarded by one mutex because calls and inspection may come from different threads. The two
 * calls treat a switched failure differently: a shutdown reason is stored before the call runs, a
 * finish is counted inside it.
 */
#include "host/memory/ManagerControl.h"

#include "host/memory/Text.h"

namespace host::memory {

Ref<ManagerControl> ManagerControl::Create(std::shared_ptr<Journal> journal) {
  return Ref<ManagerControl>::Adopt(new ManagerControl(std::move(journal)));
}

ManagerControl::ManagerControl(std::shared_ptr<Journal> journal) : ObjectCore(std::move(journal), "control", nullptr) {}

std::vector<HRESULT> ManagerControl::ShutdownReasons() const {
  std::lock_guard lock(mutex_);
  return reasons_;
}

unsigned ManagerControl::FilterFinishedCalls() const {
  std::lock_guard lock(mutex_);
  return filterFinished_;
}

HRESULT ManagerControl::QueryInterface(REFIID iid, void** object) noexcept {
  return Query(iid, object, {{&IID_IPrintPipelineManagerControl, static_cast<IPrintPipelineManagerControl*>(this)},
                             {&IID_IUnknown, static_cast<IPrintPipelineManagerControl*>(this)}});
}

HRESULT ManagerControl::RequestShutdown(HRESULT reason, IImgErrorInfo* errorInfo) noexcept {
  // Stored ahead of Run, which skips its body on a switched failure. Growing the list can throw,
  // and an exception must not leave a noexcept method; in that case the call is not journaled
  // either.
  try {
    std::lock_guard lock(mutex_);
    reasons_.push_back(reason);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return Run("RequestShutdown", [&] { return CallArgs{HResultText(reason), errorInfo ? "error info" : "no error info"}; },
             [&](CallRecord&) -> HRESULT { return S_OK; });
}

HRESULT ManagerControl::FilterFinished() noexcept {
  return Run("FilterFinished", kNoArgs, [&](CallRecord&) -> HRESULT {
    std::lock_guard lock(mutex_);
    // Reached only when no switch or sweep fails the call, so a failed finish shows in the journal
    // but not in this count.
    ++filterFinished_;
    return S_OK;
  });
}

}  // namespace host::memory
