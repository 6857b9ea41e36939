// ManagerControl: the IPrintPipelineManagerControl that records how the filter ended the job.
#pragma once

#include <mutex>
#include <vector>

#include "host/memory/LiveObjects.h"
#include "host/memory/ObjectCore.h"
#include "host/memory/Ref.h"
#include "pipeline/FilterPipeline.h"

namespace host::memory {

// Journal (label "control"): RequestShutdown(reason code, "error info" or "no error
// info"); FilterFinished. A switched failure is still recorded as a request: the
// pipeline heard it, the filter only sees the code.
class ManagerControl final : public IPrintPipelineManagerControl,
                             public ObjectCore,
                             public Counted<ManagerControl> {
 public:
  static Ref<ManagerControl> Create(std::shared_ptr<Journal> journal);

  std::vector<HRESULT> ShutdownReasons() const;
  unsigned FilterFinishedCalls() const;

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  ULONG AddRef() noexcept override { return AddRefCore(); }
  ULONG Release() noexcept override { return ReleaseCore(); }
  HRESULT RequestShutdown(HRESULT reason, IImgErrorInfo* errorInfo) noexcept override;
  HRESULT FilterFinished() noexcept override;

 private:
  explicit ManagerControl(std::shared_ptr<Journal> journal);

  mutable std::mutex mutex_;
  std::vector<HRESULT> reasons_;
  unsigned filterFinished_ = 0;
};

}  // namespace host::memory
