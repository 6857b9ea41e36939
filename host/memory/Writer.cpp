/*
 * Keeps a record of the parts sent to a document consumer and hands out new empty parts, so that a
 * caller can later inspect what happened. The typed send methods funnel into Send, which refuses
 * parts once CloseSender has been called. GetNewEmptyPart builds a part and its stream and keeps
 * references to both beside the ones it gives out. The records, the close count and the stream
 * options are shared state under mutex_, and the getters return copies taken under that lock.
 */
#include "host/memory/Writer.h"

#include "host/memory/ImagePart.h"
#include "host/memory/PrintTicketPart.h"
#include "host/memory/ResourceParts.h"

namespace host::memory {

const char* SendKindName(SendKind kind) {
  switch (kind) {
    case SendKind::XpsUnknown:
      return "XpsUnknown";
    case SendKind::XpsDocument:
      return "XpsDocument";
    case SendKind::FixedDocumentSequence:
      return "FixedDocumentSequence";
    case SendKind::FixedDocument:
      return "FixedDocument";
    case SendKind::FixedPage:
      return "FixedPage";
  }
  // Reached for a value outside the enumerators, such as one cast from an integer. Without a
  // default label, compilers can warn when a new enumerator lacks a case.
  return "?";
}

Ref<Writer> Writer::Create(std::shared_ptr<Journal> journal) {
  return Ref<Writer>::Adopt(new Writer(std::move(journal)));
}

Writer::Writer(std::shared_ptr<Journal> journal)
    : ObjectCore(std::move(journal), "writer", nullptr), newPartSwitches_(std::make_shared<FailureSwitches>()) {}

// The copies hold their own references, so the parts in them outlive a later ClearRecords.
std::vector<SentPart> Writer::Sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<std::string> Writer::SentLabels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const SentPart& sent : sent_) {
    labels.push_back(sent.label);
  }
  return labels;
}

unsigned Writer::CloseSenderCalls() const {
  std::lock_guard lock(mutex_);
  return closeSenderCalls_;
}

std::vector<NewPart> Writer::NewParts() const {
  std::lock_guard lock(mutex_);
  return newParts_;
}

void Writer::SetNewPartWriteOptions(WriteStreamOptions options) {
  std::lock_guard lock(mutex_);
  newPartWriteOptions_ = options;
}

// The locals are declared before the lock and so destroyed after it is released. The references
// they took over are therefore dropped without mutex_ held, and a part's destructor cannot run
// under it. The close count stays, so sends are still refused after a clear.
void Writer::ClearRecords() {
  std::vector<SentPart> sent;
  std::vector<NewPart> made;
  std::lock_guard lock(mutex_);
  sent.swap(sent_);
  made.swap(newParts_);
}

HRESULT Writer::QueryInterface(REFIID iid, void** object) noexcept {
  // IUnknown is answered with the same pointer as the consumer interface, since COM compares
  // object identity by the IUnknown pointer.
  return Query(iid, object, {{&IID_IXpsDocumentConsumer, static_cast<IXpsDocumentConsumer*>(this)},
                             {&IID_IUnknown, static_cast<IXpsDocumentConsumer*>(this)}});
}

HRESULT Writer::Send(std::string_view operation, SendKind kind, IUnknown* part) noexcept {
  return Run(operation, [&] { return CallArgs{LabelOf(part)}; }, [&](CallRecord&) -> HRESULT {
    // Null is tested before the closed state, so a null part gives E_POINTER even after
    // CloseSender.
    if (part == nullptr) {
      return E_POINTER;
    }
    std::lock_guard lock(mutex_);
    if (closeSenderCalls_ > 0) {
      return E_UNEXPECTED;
    }
    // The cast yields null for an object that is not a PartObject; such a part is still recorded.
    // The raw pointer stays valid through the reference stored beside it.
    sent_.push_back(SentPart{kind, Ref<IUnknown>(part), LabelOf(part), dynamic_cast<PartObject*>(part)});
    return S_OK;
  });
}

HRESULT Writer::SendXpsUnknown(IUnknown* part) noexcept { return Send("SendXpsUnknown", SendKind::XpsUnknown, part); }

HRESULT Writer::SendXpsDocument(IXpsDocument* document) noexcept {
  return Send("SendXpsDocument", SendKind::XpsDocument, document);
}

HRESULT Writer::SendFixedDocumentSequence(IFixedDocumentSequence* sequence) noexcept {
  return Send("SendFixedDocumentSequence", SendKind::FixedDocumentSequence, sequence);
}

HRESULT Writer::SendFixedDocument(IFixedDocument* document) noexcept {
  return Send("SendFixedDocument", SendKind::FixedDocument, document);
}

HRESULT Writer::SendFixedPage(IFixedPage* page) noexcept { return Send("SendFixedPage", SendKind::FixedPage, page); }

HRESULT Writer::CloseSender() noexcept {
  return Run("CloseSender", kNoArgs, [&](CallRecord&) -> HRESULT {
    std::lock_guard lock(mutex_);
    // Repeated calls succeed and are counted; the first one already closes the writer to sends.
    ++closeSenderCalls_;
    return S_OK;
  });
}

HRESULT Writer::GetNewEmptyPart(LPCWSTR uri, REFIID riid, void** part, IPrintWriteStream** stream) noexcept {
  // Cleared before Run, so the outputs are null on a path where the body does not get to fill
  // them.
  if (part != nullptr) {
    *part = nullptr;
  }
  if (stream != nullptr) {
    *stream = nullptr;
  }
  return Run("GetNewEmptyPart", [&] { return CallArgs{Utf8(uri), IidName(riid)}; }, [&](CallRecord&) -> HRESULT {
    if (uri == nullptr || part == nullptr || stream == nullptr) {
      return E_POINTER;
    }
    WriteStreamOptions options;
    {
      std::lock_guard lock(mutex_);
      // Copied out so that the part and its stream are built without mutex_ held.
      options = newPartWriteOptions_;
    }
    NewPart made{uri, riid, nullptr, nullptr, nullptr};
    void* typed = nullptr;
    if (IsEqualIID(riid, IID_IPartPrintTicket)) {
      Ref<PrintTicketPart> ticket = PrintTicketPart::Create(GetJournal(), uri, {}, newPartSwitches_);
      made.stream = ticket->MakeContentWriter(options, newPartSwitches_);
      made.part = Ref<IUnknown>(ticket->Unknown());
      made.object = ticket.Get();
      typed = static_cast<IPartPrintTicket*>(ticket.Get());
    } else if (IsEqualIID(riid, IID_IPartImage)) {
      Ref<ImagePart> image = ImagePart::Create(GetJournal(), uri, std::nullopt, {}, newPartSwitches_);
      made.stream = image->MakeContentWriter(options, newPartSwitches_);
      made.part = Ref<IUnknown>(image->Unknown());
      made.object = image.Get();
      typed = static_cast<IPartImage*>(image.Get());
    } else if (IsEqualIID(riid, IID_IPartResourceDictionary)) {
      Ref<ResourceDictionaryPart> dictionary =
          ResourceDictionaryPart::Create(GetJournal(), uri, {}, newPartSwitches_);
      made.stream = dictionary->MakeContentWriter(options, newPartSwitches_);
      made.part = Ref<IUnknown>(dictionary->Unknown());
      made.object = dictionary.Get();
      typed = static_cast<IPartResourceDictionary*>(dictionary.Get());
    } else {
      return E_NOINTERFACE;
    }
    {
      std::lock_guard lock(mutex_);
      newParts_.push_back(made);
    }
    // This reference belongs to the caller. It is added through IUnknown but covers the typed
    // pointer, as both lead to the same object and count.
    made.part->AddRef();
    *part = typed;
    made.stream.CopyTo(stream);
    return S_OK;
  });
}

}  // namespace host::memory
