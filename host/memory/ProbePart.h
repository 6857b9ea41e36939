// ProbePart: a part that answers a chosen set of interfaces, for odd parts and classification tests.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "host/memory/LiveObjects.h"
#include "host/memory/PartObject.h"
#include "pipeline/FilterPipeline.h"

namespace host::memory {

// Implements every part interface (and the operation-less IXpsRasterizationFactory and
// IImgErrorInfo) with one identity and one state, as the other parts do: a page's
// markup, ticket and resources, an image's content type, discard properties, a
// thumbnail. QueryInterface answers exactly the identifiers in its set, plus IID_IUnknown
// unless that is switched off, and journals every call, so tests see which identifiers
// were asked for and in which order. E.g. a part answering IID_IXpsDocument and
// IID_IFixedPage, or one answering nothing at all. An identifier in the set that it does
// not implement (IID_IPrintReadStream, say) is still refused: it never hands out a
// pointer it cannot back.
class ProbePart final : public IXpsDocument,
                        public IFixedDocumentSequence,
                        public IFixedDocument,
                        public IFixedPage,
                        public IPartImage,
                        public IPartPrintTicket,
                        public IPartDiscardControl,
                        public IPartFont,
                        public IPartColorProfile,
                        public IPartResourceDictionary,
                        public IPartThumbnail,
                        public IXpsRasterizationFactory,
                        public IImgErrorInfo,
                        public PartObject,
                        public Counted<ProbePart> {
 public:
  static Ref<ProbePart> Create(std::shared_ptr<Journal> journal, std::u16string uri, std::vector<IID> answers,
                               std::shared_ptr<FailureSwitches> switches = nullptr);

  void SetAnswers(std::vector<IID> answers);
  void SetAnswersUnknown(bool answers);
  // The identifiers QueryInterface was asked for, in order.
  std::vector<IID> AskedFor() const;

  std::string Markup() const { return ContentText(); }
  void SetMarkup(std::string_view markup) { SetContent(markup); }
  using PartObject::AddResource;
  using PartObject::ContentType;
  using PartObject::Resource;
  using PartObject::Resources;
  using PartObject::ResourceUris;
  using PartObject::SetContentType;
  using PartObject::SetDiscardProperties;
  using PartObject::SetTicket;
  using PartObject::SetWriteOptions;
  using PartObject::Thumbnail;
  using PartObject::Ticket;

  IUnknown* Unknown() noexcept override { return static_cast<IXpsDocument*>(this); }

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  ULONG AddRef() noexcept override { return AddRefCore(); }
  ULONG Release() noexcept override { return ReleaseCore(); }
  HRESULT GetUri(BSTR* uri) noexcept override { return DoGetUri(uri); }
  HRESULT GetStream(IPrintReadStream** stream) noexcept override { return DoGetStream(stream); }
  HRESULT GetThumbnail(IPartThumbnail** thumbnail) noexcept override { return DoGetThumbnail(thumbnail); }
  HRESULT SetThumbnail(IPartThumbnail* thumbnail) noexcept override { return DoSetThumbnail(thumbnail); }
  HRESULT GetPrintTicket(IPartPrintTicket** ticket) noexcept override { return DoGetPrintTicket(ticket); }
  HRESULT SetPrintTicket(IPartPrintTicket* ticket) noexcept override { return DoSetPrintTicket(ticket); }
  HRESULT GetPagePart(LPCWSTR uri, IUnknown** part) noexcept override { return DoGetPagePart(uri, part); }
  HRESULT GetWriteStream(IPrintWriteStream** stream) noexcept override { return DoGetWriteStream(stream); }
  HRESULT SetPagePart(IUnknown* part) noexcept override { return DoSetPagePart(part); }
  HRESULT DeleteResource(LPCWSTR uri) noexcept override { return DoDeleteResource(uri); }
  HRESULT GetXpsPartIterator(IXpsPartIterator** iterator) noexcept override {
    return DoGetXpsPartIterator(iterator);
  }
  HRESULT GetImageProperties(BSTR* contentType) noexcept override {
    return DoGetContentType("GetImageProperties", contentType);
  }
  HRESULT SetImageContent(LPCWSTR contentType) noexcept override { return DoSetImageContent(contentType); }
  HRESULT GetDiscardProperties(BSTR* sentinelPage, BSTR* partToDiscard) noexcept override {
    return DoGetDiscardProperties(sentinelPage, partToDiscard);
  }
  HRESULT GetFontProperties(BSTR* contentType) noexcept override {
    return DoGetContentType("GetFontProperties", contentType);
  }
  HRESULT GetThumbnailProperties(BSTR* contentType) noexcept override {
    return DoGetContentType("GetThumbnailProperties", contentType);
  }

 private:
  ProbePart(std::shared_ptr<Journal> journal, std::u16string uri, std::vector<IID> answers,
            std::shared_ptr<FailureSwitches> switches);

  mutable std::mutex probeMutex_;
  std::vector<IID> answers_;
  bool answersUnknown_ = true;
  std::vector<IID> askedFor_;
};

}  // namespace host::memory
