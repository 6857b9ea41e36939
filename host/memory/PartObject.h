// PartObject: the state and calls that the in-memory parts share: name, content, ticket, resources.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/memory/ContentSource.h"
#include "host/memory/ObjectCore.h"
#include "host/memory/Ref.h"
#include "host/memory/StreamOptions.h"
#include "host/memory/Text.h"
#include "host/memory/WriteStream.h"
#include "pipeline/Parts.h"

namespace host::memory {

// One resource of a page, under the name the page keeps it by.
struct PageResource {
  std::u16string uri;
  Ref<IUnknown> part;
};

// Each part class publishes the members that fit it (`using` in its public section);
// the Do* members are the bodies of its COM calls, journaled under the part's URI.
//
// Journal arguments: GetUri -> uri; GetStream -> (stream made); GetWriteStream;
// GetPrintTicket -> ticket URI; SetPrintTicket(ticket URI); GetPagePart(uri) -> part label;
// SetPagePart(part label) with the URI it was added under as output;
// DeleteResource(uri); GetXpsPartIterator -> resource count; GetImageProperties /
// GetFontProperties / GetThumbnailProperties -> content type; SetImageContent(type);
// GetDiscardProperties -> sentinel, part; GetThumbnail -> label; SetThumbnail(label).
class PartObject : public ObjectCore {
 public:
  const std::u16string& Uri() const { return uri_; }

  // The content: a page's markup, an image's bytes, a ticket's XML. Read whole from its
  // source when that is not bytes in memory.
  Bytes Content() const;
  std::string ContentText() const;
  void SetContent(Bytes content);
  void SetContent(std::string_view text);
  // How many times a closed write stream replaced the content.
  unsigned ContentReplacements() const;
  // Where the content comes from when the part does not hold it: a part of a package on
  // disk is read only when asked for, and not kept once no stream or caller holds it.
  // The loader runs each time the content is needed and not held (not under the part's
  // lock); what it throws fails the call that needed it. Setting or replacing the
  // content drops the loader.
  using ContentLoader = std::function<std::shared_ptr<const Bytes>()>;
  void SetContentLoader(ContentLoader loader);
  // As SetContentLoader, for content that is read as its streams are read (a large entry of
  // a package, not held whole): each read stream reads the source at its own position.
  using SourceLoader = std::function<std::shared_ptr<const ContentSource>()>;
  void SetContentSourceLoader(SourceLoader loader);
  // True while the content is still the loader's: not set or replaced since.
  bool ContentFromLoader() const;

  // Applied to every read stream that GetStream makes from now on.
  void SetReadOptions(ReadStreamOptions options);

  // The object as its QueryInterface answers IID_IUnknown.
  virtual IUnknown* Unknown() noexcept = 0;

 protected:
  PartObject(std::shared_ptr<Journal> journal, std::u16string uri, std::shared_ptr<FailureSwitches> switches);

  HRESULT DoGetUri(BSTR* uri) noexcept;
  HRESULT DoGetStream(IPrintReadStream** stream) noexcept;
  // A write stream whose bytes, once closed, replace the content. The stream holds a
  // reference to this part.
  HRESULT DoGetWriteStream(IPrintWriteStream** stream) noexcept;
  void SetWriteOptions(WriteStreamOptions options);
  // For the writer's new parts: the stream that fills them, without a journal entry.
  Ref<WriteStream> MakeContentWriter(WriteStreamOptions options, std::shared_ptr<FailureSwitches> switches);

  // Print ticket (sequences, documents, pages). Get gives HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
  // when there is none; Set with null is E_POINTER.
  HRESULT DoGetPrintTicket(IPartPrintTicket** ticket) noexcept;
  HRESULT DoSetPrintTicket(IPartPrintTicket* ticket) noexcept;
  Ref<IPartPrintTicket> Ticket() const;
  void SetTicket(Ref<IPartPrintTicket> ticket);

  // Resources (pages), in the order they were added. Names compare exactly, code unit by
  // code unit. GetPagePart and DeleteResource give HRESULT_FROM_WIN32(ERROR_NOT_FOUND) for
  // a name that is not there. SetPagePart asks the part for IPartBase and its GetUri (both
  // real calls on it) and replaces a resource of that name in place, else appends.
  // The iterator walks the resources as they were when it was made. Adding, finding and
  // deleting one resource take constant time, however many the page holds.
  HRESULT DoGetPagePart(LPCWSTR uri, IUnknown** part) noexcept;
  HRESULT DoSetPagePart(IUnknown* part) noexcept;
  HRESULT DoDeleteResource(LPCWSTR uri) noexcept;
  HRESULT DoGetXpsPartIterator(IXpsPartIterator** iterator) noexcept;
  std::vector<PageResource> Resources() const;
  std::vector<std::u16string> ResourceUris() const;
  // Setup: adds (or replaces in place) a resource under `uri`.
  void AddResource(std::u16string uri, Ref<IUnknown> part);
  // Setup: adds one of our parts under its own URI.
  template <typename P>
  void AddResource(const Ref<P>& part) {
    AddResource(part->Uri(), Ref<IUnknown>(part->Unknown()));
  }
  // The resource of that name, or null.
  Ref<IUnknown> Resource(std::u16string_view uri) const;

  // Content type (images, fonts, thumbnails); none gives a null BSTR with S_OK.
  HRESULT DoGetContentType(std::string_view operation, BSTR* contentType) noexcept;
  HRESULT DoSetImageContent(LPCWSTR contentType) noexcept;
  std::optional<std::u16string> ContentType() const;
  void SetContentType(std::optional<std::u16string> contentType);

  // Discard control.
  HRESULT DoGetDiscardProperties(BSTR* sentinelPage, BSTR* partToDiscard) noexcept;
  void SetDiscardProperties(std::u16string sentinelPage, std::u16string partToDiscard);

  // Thumbnail (the XPS document). Get gives HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when
  // there is none; Set with null removes it.
  HRESULT DoGetThumbnail(IPartThumbnail** thumbnail) noexcept;
  HRESULT DoSetThumbnail(IPartThumbnail* thumbnail) noexcept;
  Ref<IPartThumbnail> Thumbnail() const;

 private:
  std::u16string uri_;
  mutable std::mutex mutex_;
  // The current content: held, or (with a loader) the one last loaded while in use.
  std::shared_ptr<const ContentSource> CurrentContent() const;
  void ReplaceContent(std::shared_ptr<const ContentSource> content, bool countReplacement);

  std::shared_ptr<const ContentSource> content_;
  SourceLoader loader_;
  mutable std::weak_ptr<const ContentSource> loaded_;
  unsigned contentReplacements_ = 0;
  ReadStreamOptions readOptions_;
  WriteStreamOptions writeOptions_;
  Ref<IPartPrintTicket> ticket_;
  // The resources in order, and each one's place by name (the key views the name held in
  // the list, whose elements never move).
  std::list<PageResource> resources_;
  std::unordered_map<std::u16string_view, std::list<PageResource>::iterator> resourceIndex_;
  std::optional<std::u16string> contentType_;
  std::u16string sentinelPage_;
  std::u16string partToDiscard_;
  Ref<IPartThumbnail> thumbnail_;
};

}  // namespace host::memory
