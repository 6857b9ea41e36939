// TrackingReader: the reader handed to the filter, which remembers the last part it delivered.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "host/memory/Ref.h"
#include "pipeline/DocumentFlow.h"

namespace host::cli {

// Forwards GetXpsPart to the reader behind it and notes the name of each part it hands
// out, so that a failure of the filter can be reported with the part it was working on.
// Answers IID_IXpsDocumentProvider and IID_IUnknown only.
class TrackingReader final : public IXpsDocumentProvider {
 public:
  // One reference, the caller's.
  static memory::Ref<TrackingReader> Create(IXpsDocumentProvider* inner);

  // The URI of the last part delivered ("/" style), "the XPS document" for the document
  // part, or empty before the first.
  std::string LastPart() const;

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  ULONG AddRef() noexcept override;
  ULONG Release() noexcept override;
  HRESULT GetXpsPart(IUnknown** part) noexcept override;

 private:
  explicit TrackingReader(IXpsDocumentProvider* inner) : inner_(inner) {}
  ~TrackingReader() = default;

  std::atomic<ULONG> references_{1};
  memory::Ref<IXpsDocumentProvider> inner_;
  mutable std::mutex mutex_;
  std::string lastPart_;
};

}  // namespace host::cli
