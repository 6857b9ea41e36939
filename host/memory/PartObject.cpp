/*
 * Implements the state shared by the in-memory parts and the journaled bodies of their COM calls.
 * A call that returns something through a pointer sets the target to null first, then does its
 * work inside Run, so whatever result comes back the caller finds null unless the body got as far
 * as storing a value. Content lives either in content_ or behind a loader that CurrentContent runs
 * on demand; readers go through that method, and closed write streams come back through
 * ReplaceContent. One non-recursive mutex guards the changeable state, so no method that takes it
 * may be called while it is held. Loaders and calls on other parts' interfaces run with it free.
 */
#include "host/memory/PartObject.h"

#include <iterator>
#include <utility>

#include "host/memory/PartIterator.h"
#include "host/memory/ReadStream.h"

namespace host::memory {

namespace {

// Holds a BSTR until it is handed out, so that no way out leaks it.
class BstrHolder {
 public:
  // Takes ownership of the string. Null is fine, since SysFreeString ignores it.
  explicit BstrHolder(BSTR text) : text_(text) {}
  // Two holders of one BSTR would free it twice.
  BstrHolder(const BstrHolder&) = delete;
  BstrHolder& operator=(const BstrHolder&) = delete;
  ~BstrHolder() { SysFreeString(text_); }
  // Leaves null behind, so the destructor has nothing to free once the caller owns the string.
  BSTR Release() { return std::exchange(text_, nullptr); }

 private:
  BSTR text_;
};

// Keeps a missing value apart from an empty one: only the former is sure to give null, the latter
// still goes through NewBstr.
BSTR NewOptionalBstr(const std::optional<std::u16string>& text) { return text ? NewBstr(*text) : nullptr; }

}  // namespace

// The base is initialized first, so the label is converted from `uri` before the next initializer
// moves it away. uri_ does not change afterwards, which is why it is read without the mutex.
PartObject::PartObject(std::shared_ptr<Journal> journal, std::u16string uri, std::shared_ptr<FailureSwitches> switches)
    : ObjectCore(std::move(journal), Utf8(uri), std::move(switches)),
      uri_(std::move(uri)),
      content_(BytesSource(nullptr)) {}

// Works in three steps: look under the lock, load without it, then lock again to see whether the
// part still has a loader. Two callers that both find nothing held may each run the loader;
// loaded_ then remembers whichever finished last.
std::shared_ptr<const ContentSource> PartObject::CurrentContent() const {
  SourceLoader loader;
  {
    std::lock_guard lock(mutex_);
    if (!loader_) {
      return content_;
    }
    // While somebody still holds the source loaded last, it is shared. E.g. a second GetStream
    // during a first stream's life reuses its source; once both are gone the weak pointer has
    // expired and the next call loads again.
    if (auto held = loaded_.lock()) {
      return held;
    }
    loader = loader_;
  }
  // Runs on a copy of the loader with the mutex free, so the loader may call into this part, and
  // replacing loader_ meanwhile does not destroy the function being run.
  std::shared_ptr<const ContentSource> loaded = loader();
  // A loader that returns null counts as no content, so callers can dereference the result without
  // a check.
  if (!loaded) {
    loaded = BytesSource(nullptr);
  }
  std::lock_guard lock(mutex_);
  if (!loader_) {
    // Replaced while loading: the new content wins.
    return content_;
  }
  // Only a weak reference is kept: the returned pointer is what keeps the loaded source alive.
  loaded_ = loaded;
  return loaded;
}

void PartObject::ReplaceContent(std::shared_ptr<const ContentSource> content, bool countReplacement) {
  // Declared before the lock, so destroyed after it is released: whatever the loader captured is
  // torn down with the mutex free.
  SourceLoader old;
  std::lock_guard lock(mutex_);
  content_ = std::move(content);
  old = std::exchange(loader_, nullptr);
  // Without this, a loader set later could be answered with a source that belonged to the one
  // dropped here.
  loaded_.reset();
  // Only a closed write stream passes true; SetContent replaces the content without counting.
  if (countReplacement) {
    ++contentReplacements_;
  }
}

Bytes PartObject::Content() const { return *ReadAll(*CurrentContent()); }

std::string PartObject::ContentText() const { return ToString(Content()); }

void PartObject::SetContent(Bytes content) {
  ReplaceContent(BytesSource(std::make_shared<const Bytes>(std::move(content))), false);
}

void PartObject::SetContentLoader(ContentLoader loader) {
  // An empty function must not reach the lambda below: the wrapper would itself be non-empty, so
  // ContentFromLoader would answer true and the first read would throw std::bad_function_call.
  if (!loader) {
    SetContentSourceLoader(nullptr);
    return;
  }
  SetContentSourceLoader([loader = std::move(loader)] { return BytesSource(loader()); });
}

void PartObject::SetContentSourceLoader(SourceLoader loader) {
  SourceLoader old;
  std::lock_guard lock(mutex_);
  old = std::exchange(loader_, std::move(loader));
  loaded_.reset();
  // The previous content is dropped too, so clearing the loader with null leaves the part empty
  // and does not bring old bytes back.
  content_ = BytesSource(nullptr);
}

bool PartObject::ContentFromLoader() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(loader_);
}

void PartObject::SetContent(std::string_view text) { SetContent(ToBytes(text)); }

unsigned PartObject::ContentReplacements() const {
  std::lock_guard lock(mutex_);
  return contentReplacements_;
}

void PartObject::SetReadOptions(ReadStreamOptions options) {
  std::lock_guard lock(mutex_);
  readOptions_ = options;
}

// Read when DoGetWriteStream makes a stream, so streams already handed out keep their options.
// MakeContentWriter does not look here; it uses what its caller passes.
void PartObject::SetWriteOptions(WriteStreamOptions options) {
  std::lock_guard lock(mutex_);
  writeOptions_ = options;
}

HRESULT PartObject::DoGetUri(BSTR* uri) noexcept {
  if (uri != nullptr) {
    *uri = nullptr;
  }
  return Run("GetUri", kNoArgs, [&](CallRecord& record) -> HRESULT {
    if (uri == nullptr) {
      return E_POINTER;
    }
    *uri = NewBstr(uri_);
    record.Output(Label());
    return S_OK;
  });
}

HRESULT PartObject::DoGetStream(IPrintReadStream** stream) noexcept {
  if (stream != nullptr) {
    *stream = nullptr;
  }
  return Run("GetStream", kNoArgs, [&](CallRecord& record) -> HRESULT {
    if (stream == nullptr) {
      return E_POINTER;
    }
    std::shared_ptr<const ContentSource> content = CurrentContent();
    ReadStreamOptions options;
    {
      std::lock_guard lock(mutex_);
      options = readOptions_;
    }
    // The size has to be taken before `content` is moved into the stream.
    record.Output(std::to_string(content->Size()) + " bytes");
    *stream = ReadStream::Create(GetJournal(), Label(), std::move(content), options, SharedSwitches()).Detach();
    return S_OK;
  });
}

Ref<WriteStream> PartObject::MakeContentWriter(WriteStreamOptions options, std::shared_ptr<FailureSwitches> switches) {
  // The stream keeps the part alive until it goes, so a Close after the last other
  // reference was released still lands.
  Ref<IUnknown> self(Unknown());
  // `this` is used for the call and `self` only for its lifetime. Closing the stream thus ends in
  // ReplaceContent with counting on, which also drops any loader, so later reads see the written
  // bytes.
  WriteStream::SourceHandler onClose = [this, self](std::shared_ptr<const ContentSource> content) {
    ReplaceContent(std::move(content), true);
  };
  return WriteStream::CreateWithSource(GetJournal(), Label(), std::move(onClose), options, std::move(switches));
}

HRESULT PartObject::DoGetWriteStream(IPrintWriteStream** stream) noexcept {
  if (stream != nullptr) {
    *stream = nullptr;
  }
  return Run("GetWriteStream", kNoArgs, [&](CallRecord&) -> HRESULT {
    if (stream == nullptr) {
      return E_POINTER;
    }
    WriteStreamOptions options;
    {
      std::lock_guard lock(mutex_);
      options = writeOptions_;
    }
    *stream = MakeContentWriter(options, SharedSwitches()).Detach();
    return S_OK;
  });
}

HRESULT PartObject::DoGetPrintTicket(IPartPrintTicket** ticket) noexcept {
  if (ticket != nullptr) {
    *ticket = nullptr;
  }
  return Run("GetPrintTicket", kNoArgs, [&](CallRecord& record) -> HRESULT {
    if (ticket == nullptr) {
      return E_POINTER;
    }
    // Ticket() takes and releases the mutex itself, so the label is fetched with it free. The
    // local reference keeps the ticket alive even if another thread replaces it meanwhile.
    Ref<IPartPrintTicket> held = Ticket();
    if (!held) {
      return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    // Must precede Detach, which empties `held`.
    record.Output(LabelOf(held.Get()));
    *ticket = held.Detach();
    return S_OK;
  });
}

HRESULT PartObject::DoSetPrintTicket(IPartPrintTicket* ticket) noexcept {
  return Run("SetPrintTicket", [&] { return CallArgs{LabelOf(ticket)}; }, [&](CallRecord&) -> HRESULT {
    if (ticket == nullptr) {
      return E_POINTER;
    }
    SetTicket(Ref<IPartPrintTicket>(ticket));
    return S_OK;
  });
}

Ref<IPartPrintTicket> PartObject::Ticket() const {
  std::lock_guard lock(mutex_);
  return ticket_;
}

void PartObject::SetTicket(Ref<IPartPrintTicket> ticket) {
  Ref<IPartPrintTicket> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(ticket_, std::move(ticket));
  }
  // `old` goes here, outside the lock: its destruction may reach back into parts.
}

HRESULT PartObject::DoGetPagePart(LPCWSTR uri, IUnknown** part) noexcept {
  if (part != nullptr) {
    *part = nullptr;
  }
  return Run("GetPagePart", [&] { return CallArgs{Utf8(uri)}; }, [&](CallRecord& record) -> HRESULT {
    if (uri == nullptr || part == nullptr) {
      return E_POINTER;
    }
    Ref<IUnknown> found = Resource(uri);
    if (!found) {
      return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    record.Output(LabelOf(found.Get()));
    *part = found.Detach();
    return S_OK;
  });
}

HRESULT PartObject::DoSetPagePart(IUnknown* part) noexcept {
  return Run("SetPagePart", [&] { return CallArgs{LabelOf(part)}; }, [&](CallRecord& record) -> HRESULT {
    if (part == nullptr) {
      return E_POINTER;
    }
    Ref<IPartBase> base;
    // This and GetUri are calls into another object, possibly this very part, so they are made
    // before AddResource takes the mutex.
    HRESULT hr = part->QueryInterface(IID_IPartBase, base.PutVoid());
    if (FAILED(hr)) {
      return hr;
    }
    BSTR name = nullptr;
    hr = base->GetUri(&name);
    // Takes over the string before the result is checked, so a name set by a failing GetUri is
    // freed as well.
    BstrHolder holder(name);
    if (FAILED(hr)) {
      return hr;
    }
    // Success without a name is refused, as there would be nothing to file the part under.
    if (name == nullptr) {
      return E_POINTER;
    }
    std::u16string uri = FromBstr(name);
    record.Output(Utf8(uri));
    AddResource(std::move(uri), Ref<IUnknown>(part));
    return S_OK;
  });
}

HRESULT PartObject::DoDeleteResource(LPCWSTR uri) noexcept {
  return Run("DeleteResource", [&] { return CallArgs{Utf8(uri)}; }, [&](CallRecord&) -> HRESULT {
    if (uri == nullptr) {
      return E_POINTER;
    }
    Ref<IUnknown> removed;
    std::lock_guard lock(mutex_);
    auto found = resourceIndex_.find(std::u16string_view(uri));
    if (found == resourceIndex_.end()) {
      return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    // The list iterator is copied out because erasing the index entry destroys the one stored
    // there.
    auto resource = found->second;
    // The key views the list element's name: it goes first.
    resourceIndex_.erase(found);
    // Released once the lock is: its destruction may reach back into parts.
    removed = std::move(resource->part);
    resources_.erase(resource);
    return S_OK;
  });
}

HRESULT PartObject::DoGetXpsPartIterator(IXpsPartIterator** iterator) noexcept {
  if (iterator != nullptr) {
    *iterator = nullptr;
  }
  return Run("GetXpsPartIterator", kNoArgs, [&](CallRecord& record) -> HRESULT {
    if (iterator == nullptr) {
      return E_POINTER;
    }
    std::vector<PageResource> resources = Resources();
    // Counted before the vector is moved into the iterator; a page with three resources journals
    // "3 resources".
    record.Output(std::to_string(resources.size()) + " resources");
    *iterator = PartIterator::Create(GetJournal(), Label(), std::move(resources), SharedSwitches()).Detach();
    return S_OK;
  });
}

std::vector<PageResource> PartObject::Resources() const {
  std::lock_guard lock(mutex_);
  return std::vector<PageResource>(resources_.begin(), resources_.end());
}

std::vector<std::u16string> PartObject::ResourceUris() const {
  std::lock_guard lock(mutex_);
  std::vector<std::u16string> uris;
  uris.reserve(resources_.size());
  for (const PageResource& resource : resources_) {
    uris.push_back(resource.uri);
  }
  return uris;
}

// Adding A, B and then A again leaves the order A, B with A's part exchanged: the list element and
// its key stay as they are. The part that was replaced is released after the lock, because
// `replaced` is declared before it.
void PartObject::AddResource(std::u16string uri, Ref<IUnknown> part) {
  Ref<IUnknown> replaced;
  std::lock_guard lock(mutex_);
  if (auto found = resourceIndex_.find(uri); found != resourceIndex_.end()) {
    replaced = std::exchange(found->second->part, std::move(part));
    return;
  }
  resources_.push_back(PageResource{std::move(uri), std::move(part)});
  try {
    // The key must view the name inside the list element, not the parameter, which has been moved
    // from and ends with this call.
    resourceIndex_.emplace(resources_.back().uri, std::prev(resources_.end()));
  } catch (...) {
    // Unindexed, the resource could be neither found nor deleted: it is not added.
    replaced = std::move(resources_.back().part);
    resources_.pop_back();
    throw;
  }
}

// The reference is copied while the lock is held, so a concurrent delete cannot release the part
// between finding it and returning it.
Ref<IUnknown> PartObject::Resource(std::u16string_view uri) const {
  std::lock_guard lock(mutex_);
  auto found = resourceIndex_.find(uri);
  return found != resourceIndex_.end() ? found->second->part : nullptr;
}

// One body for several COM calls; `operation` is the name the call is journaled under. A part with
// no type journals "(none)" and still succeeds.
HRESULT PartObject::DoGetContentType(std::string_view operation, BSTR* contentType) noexcept {
  if (contentType != nullptr) {
    *contentType = nullptr;
  }
  return Run(operation, kNoArgs, [&](CallRecord& record) -> HRESULT {
    if (contentType == nullptr) {
      return E_POINTER;
    }
    std::optional<std::u16string> type = ContentType();
    record.Output(type ? Utf8(*type) : std::string("(none)"));
    *contentType = NewOptionalBstr(type);
    return S_OK;
  });
}

// Despite the name, only the content type changes; the bytes are left alone.
HRESULT PartObject::DoSetImageContent(LPCWSTR contentType) noexcept {
  return Run("SetImageContent", [&] { return CallArgs{Utf8(contentType)}; }, [&](CallRecord&) -> HRESULT {
    if (contentType == nullptr) {
      return E_POINTER;
    }
    SetContentType(std::u16string(contentType));
    return S_OK;
  });
}

std::optional<std::u16string> PartObject::ContentType() const {
  std::lock_guard lock(mutex_);
  return contentType_;
}

void PartObject::SetContentType(std::optional<std::u16string> contentType) {
  std::lock_guard lock(mutex_);
  contentType_ = std::move(contentType);
}

HRESULT PartObject::DoGetDiscardProperties(BSTR* sentinelPage, BSTR* partToDiscard) noexcept {
  if (sentinelPage != nullptr) {
    *sentinelPage = nullptr;
  }
  if (partToDiscard != nullptr) {
    *partToDiscard = nullptr;
  }
  return Run("GetDiscardProperties", kNoArgs, [&](CallRecord& record) -> HRESULT {
    if (sentinelPage == nullptr || partToDiscard == nullptr) {
      return E_POINTER;
    }
    std::u16string sentinel;
    std::u16string discard;
    {
      std::lock_guard lock(mutex_);
      sentinel = sentinelPage_;
      discard = partToDiscard_;
    }
    // Both strings are made and journaled before either is handed out. If a later step throws, the
    // holders free them and the caller sees two nulls, never one string without the other.
    BstrHolder first(NewBstr(sentinel));
    BstrHolder second(NewBstr(discard));
    record.Output(Utf8(sentinel));
    record.Output(Utf8(discard));
    *sentinelPage = first.Release();
    *partToDiscard = second.Release();
    return S_OK;
  });
}

void PartObject::SetDiscardProperties(std::u16string sentinelPage, std::u16string partToDiscard) {
  std::lock_guard lock(mutex_);
  sentinelPage_ = std::move(sentinelPage);
  partToDiscard_ = std::move(partToDiscard);
}

HRESULT PartObject::DoGetThumbnail(IPartThumbnail** thumbnail) noexcept {
  if (thumbnail != nullptr) {
    *thumbnail = nullptr;
  }
  return Run("GetThumbnail", kNoArgs, [&](CallRecord& record) -> HRESULT {
    if (thumbnail == nullptr) {
      return E_POINTER;
    }
    Ref<IPartThumbnail> held = Thumbnail();
    if (!held) {
      return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    record.Output(LabelOf(held.Get()));
    *thumbnail = held.Detach();
    return S_OK;
  });
}

HRESULT PartObject::DoSetThumbnail(IPartThumbnail* thumbnail) noexcept {
  return Run("SetThumbnail", [&] { return CallArgs{LabelOf(thumbnail)}; }, [&](CallRecord&) -> HRESULT {
    Ref<IPartThumbnail> old;
    std::lock_guard lock(mutex_);
    // Null is accepted here, unlike in DoSetPrintTicket, and leaves no thumbnail. The previous one
    // is released after the lock, since `old` is declared first.
    old = std::exchange(thumbnail_, Ref<IPartThumbnail>(thumbnail));
    return S_OK;
  });
}

Ref<IPartThumbnail> PartObject::Thumbnail() const {
  std::lock_guard lock(mutex_);
  return thumbnail_;
}

}  // namespace host::memory
