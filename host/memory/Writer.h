// Writer: the IXpsDocumentConsumer that records every part sent and makes new empty parts.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "host/memory/LiveObjects.h"
#include "host/memory/ObjectCore.h"
#include "host/memory/PartObject.h"
#include "host/memory/Ref.h"
#include "host/memory/WriteStream.h"
#include "pipeline/DocumentFlow.h"

namespace host::memory {

enum class SendKind { XpsUnknown, XpsDocument, FixedDocumentSequence, FixedDocument, FixedPage };
const char* SendKindName(SendKind kind);

struct SentPart {
  SendKind kind;
  Ref<IUnknown> part;   // the pointer as it was passed (a reference of the writer's)
  std::string label;    // its label in the journal ("(foreign)" for objects not ours)
  PartObject* object;   // our part behind it, or null; alive while `part` is held
};

struct NewPart {
  std::u16string uri;
  IID kind;                    // IID_IPartPrintTicket, IID_IPartImage or IID_IPartResourceDictionary
  Ref<IUnknown> part;
  PartObject* object;          // the PrintTicketPart, ImagePart or ResourceDictionaryPart; alive while `part` is held
  Ref<WriteStream> stream;     // the stream handed out with it
};

// Journal (label "writer"): SendXpsUnknown / SendXpsDocument / SendFixedDocumentSequence
// / SendFixedDocument / SendFixedPage(part label); CloseSender; GetNewEmptyPart(uri, iid
// name). A send with a null part gives E_POINTER; a send after CloseSender gives
// E_UNEXPECTED and is not recorded as sent; a switched failure is not recorded either.
// GetNewEmptyPart makes a PrintTicketPart, an ImagePart (no content type) or a
// ResourceDictionaryPart for those identifiers and E_NOINTERFACE for others, with both out-pointers null on failure; the
// stream's bytes become the new part's content at Close. The new parts and their
// streams (labelled with the new part's URI) share one set of switches, NewPartSwitches,
// so that they can be armed before they exist ("fail the 2nd WriteBytes of any new part").
class Writer final : public IXpsDocumentConsumer, public ObjectCore, public Counted<Writer> {
 public:
  static Ref<Writer> Create(std::shared_ptr<Journal> journal);

  std::vector<SentPart> Sent() const;
  // The labels of the parts sent, in order.
  std::vector<std::string> SentLabels() const;
  unsigned CloseSenderCalls() const;
  std::vector<NewPart> NewParts() const;
  FailureSwitches& NewPartSwitches() const { return *newPartSwitches_; }
  void SetNewPartWriteOptions(WriteStreamOptions options);
  // Lets go of every sent and new part (they are held until then, or until the writer goes).
  void ClearRecords();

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
  explicit Writer(std::shared_ptr<Journal> journal);
  HRESULT Send(std::string_view operation, SendKind kind, IUnknown* part) noexcept;

  mutable std::mutex mutex_;
  std::vector<SentPart> sent_;
  std::vector<NewPart> newParts_;
  unsigned closeSenderCalls_ = 0;
  std::shared_ptr<FailureSwitches> newPartSwitches_;
  WriteStreamOptions newPartWriteOptions_;
};

}  // namespace host::memory
