// PackageWriter: the IXpsDocumentConsumer that writes what the filter sends as a new XPS package.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/memory/ObjectCore.h"
#include "host/memory/Ref.h"
#include "host/memory/Writer.h"
#include "host/package/JobContext.h"
#include "host/package/OutputPackage.h"
#include "pipeline/DocumentFlow.h"

namespace host::package {

using host::memory::Ref;

// Each part sent is written out as it comes: its content (copied from the input without
// recompression while it is the input's, else read from its stream straight into the
// package, deflated unless it is an image), its print ticket and, for a page,
// its current resources, and its relationships rewritten to name those; relationships of
// other kinds are kept, with the parts they name. A part that comes again under the same
// name is written once; another part under an equivalent name is an error. New parts come
// from GetNewEmptyPart as the in-memory pipeline makes them (tickets, images, resource
// dictionaries), and are written when a part sent names them: a new dictionary as a
// resource of its page, which requires it and, as for every page, each resource the page
// holds, among them what the dictionary names. A failed send (kOutputFailure,
// the reason in the job's Error()) spoils the output: Commit then refuses.
class PackageWriter final : public IXpsDocumentConsumer, public host::memory::ObjectCore {
 public:
  static Ref<PackageWriter> Create(std::shared_ptr<JobContext> context, std::unique_ptr<OutputPackage> output);

  // Writes the package relationships and content types and puts the file in place.
  // Throws PackageError (also when the filter did not close its output or a send failed).
  void Commit(const std::function<bool()>& stopRequested = {});

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  ULONG AddRef() noexcept override { return AddRefCore(); }
  ULONG Release() noexcept override { return ReleaseCore(); }
  HRESULT SendXpsUnknown(IUnknown* part) noexcept override;
  HRESULT SendXpsDocument(IXpsDocument* document) noexcept override;
  HRESULT SendFixedDocumentSequence(IFixedDocumentSequence* sequence) noexcept override;
  HRESULT SendFixedDocument(IFixedDocument* document) noexcept override;
  HRESULT SendFixedPage(IFixedPage* page) noexcept override;
  HRESULT CloseSender() noexcept override;
  HRESULT GetNewEmptyPart(LPCWSTR uri, REFIID riid, void** part, IPrintWriteStream** stream) noexcept override;

 private:
  struct OutRelationship {
    std::string id;
    std::string type;
    std::string target;
    bool external;
  };
  enum class NewKind { Image, Ticket, Dictionary };

  PackageWriter(std::shared_ptr<JobContext> context, std::unique_ptr<OutputPackage> output);
  template <typename Body>
  HRESULT Send(std::string_view operation, IUnknown* part, Body&& body) noexcept;

  // What is written under that name (by equivalence), or null.
  const WrittenPart* FindWritten(const std::string& name) const;
  void MarkWritten(const std::string& name, WrittenPart written);
  // Writes a part's content once; false when it was written already.
  bool WriteContent(IUnknown* part, const std::string& name, const std::string& contentType);
  // A sent structure part (sequence, document, page): content, ticket, resources, relationships.
  void WriteStructurePart(IUnknown* part, PartKind kind);
  // Writes the ticket of `part` (if any); its name, or empty.
  std::string WriteTicket(IUnknown* part);
  // An input part that a kept relationship names, with the parts its own relationships name.
  void CopyWithRelationships(const std::string& name);
  // The part keys of the page's current resources.
  static std::set<std::string> ResourceKeys(IFixedPage& page, const std::string& name);
  // The relationships of a resource of the input that a page holds, read and written anew:
  // a required resource is kept only when the page holds it (`current`, part keys), so
  // that none names a part the filter took off the page; the others' targets are copied.
  void WriteResourceRelationships(const std::string& resource, const std::set<std::string>& current);
  void WriteRelationships(const std::string& source, std::vector<OutRelationship> relationships);
  std::string ContentTypeOf(IUnknown* part, const std::string& name, const std::string& fallback) const;
  void NoteContentType(const std::string& name, const std::string& contentType);
  Bytes ContentTypesXml() const;
  // New relationships get Ids of their own, unique in the part.
  static std::string RelationshipsXml(std::vector<OutRelationship>& relationships);

  std::shared_ptr<JobContext> context_;
  std::unique_ptr<OutputPackage> output_;
  Ref<host::memory::Writer> newParts_;
  std::mutex mutex_;
  std::unordered_map<std::string, WrittenPart> written_;      // names not in the input, by key
  std::unordered_map<std::string, NewKind> made_;             // new parts by key, until written
  std::vector<std::pair<std::string, std::string>> overrides_;  // name, content type
  std::map<std::string, std::string> defaults_;
  bool documentSent_ = false;
  std::string thumbnail_;                                     // the sent document's thumbnail part
  bool closed_ = false;
  bool failed_ = false;
};

}  // namespace host::package
