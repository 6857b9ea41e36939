// ProgressReport: the IPrintPipelineProgressReport that the pipeline puts in "ProgressReport".
#pragma once

#include <mutex>
#include <vector>

#include "host/memory/LiveObjects.h"
#include "host/memory/ObjectCore.h"
#include "host/memory/Ref.h"
#include "pipeline/FilterPipeline.h"

namespace host::memory {

// Journal (label "progress"): ReportProgress(update number).
class ProgressReport final : public IPrintPipelineProgressReport,
                             public ObjectCore,
                             public Counted<ProgressReport> {
 public:
  // The new object's creation reference passes to the returned Ref without an AddRef, so dropping
  // that Ref can destroy it.
  static Ref<ProgressReport> Create(std::shared_ptr<Journal> journal);

  // Returns a copy taken under the lock; reports that arrive later do not show up in it.
  std::vector<EXpsJobConsumption> Updates() const;

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  ULONG AddRef() noexcept override { return AddRefCore(); }
  ULONG Release() noexcept override { return ReleaseCore(); }
  HRESULT ReportProgress(EXpsJobConsumption update) noexcept override;

 private:
  // Private, so that instances come from Create and are reference counted from the start.
  explicit ProgressReport(std::shared_ptr<Journal> journal);

  // Guards updates_; mutable because the const Updates locks it too.
  mutable std::mutex mutex_;
  std::vector<EXpsJobConsumption> updates_;
};

}  // namespace host::memory
