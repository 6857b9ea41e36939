// Communicator: the IInterFilterCommunicator that hands the filter its reader and writer.
#pragma once

#include <mutex>

#include "host/memory/LiveObjects.h"
#include "host/memory/ObjectCore.h"
#include "host/memory/Ref.h"
#include "pipeline/FilterPipeline.h"

namespace host::memory {

// Journal (label "communicator"): RequestReader -> label; RequestWriter -> label. Each
// request hands out whatever object it was given, with one new reference, as an
// IUnknown pointer, without asking it for any interface: give it null to deliver null
// with S_OK, or an object that does not answer IID_IXpsDocumentProvider/Consumer. A null
// out-pointer gives E_POINTER; a switched failure leaves the out-pointer null.
class Communicator final : public IInterFilterCommunicator, public ObjectCore, public Counted<Communicator> {
 public:
  static Ref<Communicator> Create(std::shared_ptr<Journal> journal, Ref<IUnknown> reader, Ref<IUnknown> writer);

  void SetReader(Ref<IUnknown> reader);
  void SetWriter(Ref<IUnknown> writer);

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  ULONG AddRef() noexcept override { return AddRefCore(); }
  ULONG Release() noexcept override { return ReleaseCore(); }
  HRESULT RequestReader(void** reader) noexcept override;
  HRESULT RequestWriter(void** writer) noexcept override;

 private:
  Communicator(std::shared_ptr<Journal> journal, Ref<IUnknown> reader, Ref<IUnknown> writer);
  HRESULT Hand(std::string_view operation, const Ref<IUnknown>& object, void** out) noexcept;

  mutable std::mutex mutex_;
  Ref<IUnknown> reader_;
  Ref<IUnknown> writer_;
};

}  // namespace host::memory
