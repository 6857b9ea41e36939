// ReadStreamFactory: an IPrintReadStreamFactory that hands out read streams over given bytes.
#pragma once

#include <memory>
#include <mutex>

#include "host/memory/LiveObjects.h"
#include "host/memory/ObjectCore.h"
#include "host/memory/Ref.h"
#include "host/memory/StreamOptions.h"
#include "host/memory/Text.h"
#include "pipeline/Streams.h"

namespace host::memory {

// What the pipeline puts in the "PerUserPrintTicket" property. Journal: GetStream. Each
// stream starts at position 0 and uses the factory's label and switches.
class ReadStreamFactory final : public IPrintReadStreamFactory,
                                public ObjectCore,
                                public Counted<ReadStreamFactory> {
 public:
  static Ref<ReadStreamFactory> Create(std::shared_ptr<Journal> journal, Bytes content,
                                       std::string label = "ticket-factory");

  void SetReadOptions(ReadStreamOptions options);
  Bytes Content() const;

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  ULONG AddRef() noexcept override { return AddRefCore(); }
  ULONG Release() noexcept override { return ReleaseCore(); }
  HRESULT GetStream(IPrintReadStream** stream) noexcept override;

 private:
  ReadStreamFactory(std::shared_ptr<Journal> journal, Bytes content, std::string label);

  mutable std::mutex mutex_;
  std::shared_ptr<const Bytes> content_;
  ReadStreamOptions options_;
};

}  // namespace host::memory
