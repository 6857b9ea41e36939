/*
 * Records each consumption update it is given, in arrival order under a mutex, and hands the list
 * out as a copy.
 */
#include "host/memory/ProgressReport.h"

namespace host::memory {

Ref<ProgressReport> ProgressReport::Create(std::shared_ptr<Journal> journal) {
  return Ref<ProgressReport>::Adopt(new ProgressReport(std::move(journal)));
}

ProgressReport::ProgressReport(std::shared_ptr<Journal> journal) : ObjectCore(std::move(journal), "progress", nullptr) {}

std::vector<EXpsJobConsumption> ProgressReport::Updates() const {
  std::lock_guard lock(mutex_);
  return updates_;
}

// Both identifiers give the same pointer, so a caller comparing IUnknown pointers sees one object.
HRESULT ProgressReport::QueryInterface(REFIID iid, void** object) noexcept {
  return Query(iid, object, {{&IID_IPrintPipelineProgressReport, static_cast<IPrintPipelineProgressReport*>(this)},
                             {&IID_IUnknown, static_cast<IPrintPipelineProgressReport*>(this)}});
}

HRESULT ProgressReport::ReportProgress(EXpsJobConsumption update) noexcept {
  return Run("ReportProgress", [&] { return CallArgs{std::to_string(static_cast<DWORD>(update))}; }, [&](CallRecord&) -> HRESULT {
    std::lock_guard lock(mutex_);
    // Repeated values are kept: reporting the same update twice gives two entries in Updates.
    updates_.push_back(update);
    return S_OK;
  });
}

}  // namespace host::memory
