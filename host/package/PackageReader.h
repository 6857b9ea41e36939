// PackageReader: the IXpsDocumentProvider that hands out an input package's parts in document order.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <string>

#include "host/memory/ObjectCore.h"
#include "host/memory/Ref.h"
#include "host/package/JobContext.h"
#include "pipeline/DocumentFlow.h"

namespace host::package {

using host::memory::Ref;

// The XPS document, the fixed document sequence, then each fixed document followed by its
// pages, with the discard control part where it stands in the archive (before the first
// part that comes after it); then the end (a null part with S_OK, on every later call).
// Each part is made when it is asked for, as the in-memory part classes, with content read
// from the package when the filter reads it; a page comes with its ticket and resources.
// A page named more than once is given each time it is named, with its resources the first
// time only (the output keeps what was written for its first naming). A resource a page names
// that the package does not hold is left out of the page's resources, with a warning to the
// job (once a page). A part found bad fails the call with kPackageFailure and the job's
// Error() says why; the reader then gives nothing more.
class PackageReader final : public IXpsDocumentProvider, public host::memory::ObjectCore {
 public:
  static Ref<PackageReader> Create(std::shared_ptr<JobContext> context);

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  ULONG AddRef() noexcept override { return AddRefCore(); }
  ULONG Release() noexcept override { return ReleaseCore(); }
  HRESULT GetXpsPart(IUnknown** part) noexcept override;

 private:
  explicit PackageReader(std::shared_ptr<JobContext> context);
  Ref<IUnknown> Next();

  std::shared_ptr<JobContext> context_;
  std::mutex mutex_;
  std::uint64_t ordinal_ = 0;         // 0 the XPS document, 1 the sequence, then documents and pages
  std::size_t document_ = 0;
  std::size_t nextInDocument_ = 0;    // 0: the document itself, k: its page k-1
  std::uint64_t discardAt_ = 0;       // the ordinal the discard control part comes before
  bool discardDelivered_ = false;
  bool failed_ = false;
  // Pages named more than once that were given already (by part key), with their tickets.
  std::map<std::string, std::string> givenAgain_;
};

}  // namespace host::package
