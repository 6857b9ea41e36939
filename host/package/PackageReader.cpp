#include "host/package/PackageReader.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "host/memory/DiscardControlPart.h"
#include "host/memory/FixedDocument.h"
#include "host/memory/FixedDocumentSequence.h"
#include "host/memory/FixedPage.h"
#include "host/memory/ImagePart.h"
#include "host/memory/PrintTicketPart.h"
#include "host/memory/ResourceParts.h"
#include "host/memory/ThumbnailPart.h"
#include "host/memory/XpsDocument.h"
#include "host/package/PartName.h"

namespace host::package {

namespace {

using namespace host::memory;

// Parts up to this size are read whole when their content is asked for: one inflate for
// markup that is parsed at once, kept only while a stream holds it. Larger ones (images,
// fonts) are read as their streams are read, so that no one holds them whole.
constexpr std::uint64_t kReadWholeUpTo = 1u << 20;

// A package's part read as its stream is read, by one reader per stream.
class EntryCursor final : public ContentCursor {
 public:
  // Only a reference to the part is kept. The shared context holds the input package from which
  // the part was looked up, and so must live as long as the cursor.
  EntryCursor(std::shared_ptr<JobContext> context, const PackagePart& part)
      : context_(std::move(context)), part_(part) {}

  std::size_t ReadAt(std::uint64_t offset, BYTE* buffer, std::size_t size) override {
    if (!failure_.empty()) {
      // Known bad: no more of it is handed out, also from before the fault.
      throw ContentError(kPackageFailure, failure_);
    }
    try {
      // Inflated data can only be read forward: going back starts the part again.
      if (!reader_ || offset < reader_->Position()) {
        // With the reader at 50,000 and a request for offset 40,000, a new reader starts at 0 and
        // the loop below throws away 16,384, 16,384 and 7,232 bytes, if each read is filled.
        // Reading in order costs none of this.
        reader_.reset();
        reader_ = std::make_unique<InputPackage::PartReader>(context_->Input(), part_);
      }
      char skipped[16 * 1024];
      while (reader_->Position() < offset) {
        const std::size_t wanted = std::min<std::uint64_t>(sizeof skipped, offset - reader_->Position());
        // The part ends before the offset asked for, so there is nothing to give; 0 is the same
        // answer as a read at the end.
        if (reader_->Read(skipped, wanted) == 0) {
          return 0;
        }
      }
      return reader_->Read(reinterpret_cast<char*>(buffer), size);
    } catch (const PackageError& error) {
      // Remembered so that later reads fail with the same message without another attempt. The
      // PackageError becomes a ContentError that carries the HRESULT for the stream's caller.
      failure_ = error.what();
      context_->RecordError(failure_);
      throw ContentError(kPackageFailure, failure_);
    }
  }

 private:
  std::shared_ptr<JobContext> context_;
  const PackagePart& part_;
  std::unique_ptr<InputPackage::PartReader> reader_;
  std::string failure_;
};

// Opens a fresh cursor for each stream, so that streams over the same part keep separate positions
// and don't restart each other's inflate.
class EntrySource final : public ContentSource {
 public:
  EntrySource(std::shared_ptr<JobContext> context, const PackagePart& part)
      : context_(std::move(context)), part_(part) {}
  std::uint64_t Size() const override { return part_.size; }
  std::unique_ptr<ContentCursor> Open() const override { return std::make_unique<EntryCursor>(context_, part_); }

 private:
  std::shared_ptr<JobContext> context_;
  const PackagePart& part_;
};

// The part's content when it is asked for; a failure is the job's error too.
PartObject::SourceLoader LoaderFor(const std::shared_ptr<JobContext>& context, const PackagePart& part) {
  // The lambda outlives this call and captures the part as a pointer, not as a copy. The context
  // captured with it keeps the input package alive.
  const PackagePart* held = &part;
  return [context, held]() -> std::shared_ptr<const ContentSource> {
    // A part of exactly 1,048,576 bytes is still read whole; one byte more and it is read through
    // a cursor.
    if (held->size > kReadWholeUpTo) {
      return std::make_shared<EntrySource>(context, *held);
    }
    try {
      return BytesSource(context->Input().Read(*held));
    } catch (const PackageError& error) {
      // The message is recorded before the exception goes on, because the code above the loader
      // may pass the filter only an HRESULT.
      context->RecordError(error.what());
      throw;
    }
  };
}

// As LoaderFor, but the first load gives the bytes read already (a page's markup, read once
// for its resources), so that the filter's first read costs no second inflate.
PartObject::SourceLoader PrimedLoader(const std::shared_ptr<JobContext>& context, const PackagePart& part,
                                      std::shared_ptr<const Bytes> bytes) {
  // Shared, since a loader is a copyable function object: its copies must agree on whether the
  // first bytes have been handed out.
  struct Primed {
    std::mutex mutex;
    std::shared_ptr<const Bytes> bytes;
  };
  auto primed = std::make_shared<Primed>();
  primed->bytes = std::move(bytes);
  PartObject::SourceLoader load = LoaderFor(context, part);
  return [primed, load]() -> std::shared_ptr<const ContentSource> {
    {
      std::lock_guard lock(primed->mutex);
      if (primed->bytes) {
        // The exchange leaves null behind, so the bytes are given once and this loader stops
        // holding them. Later loads fall through to the ordinary loader, which reads the package
        // again.
        return BytesSource(std::exchange(primed->bytes, nullptr));
      }
    }
    return load();
  };
}

template <typename P>
Ref<P> Loaded(const std::shared_ptr<JobContext>& context, Ref<P> part, const PackagePart& source) {
  part->SetContentSourceLoader(LoaderFor(context, source));
  return part;
}

// Turns a missing part into a PackageError that names it, so that callers can use the reference
// without a null test.
const PackagePart& Part(const JobContext& context, const std::string& name) {
  const PackagePart* part = context.Input().Find(name);
  if (part == nullptr) {
    throw PackageError("part " + name + " is not in the package");
  }
  return *part;
}

std::optional<std::u16string> ContentTypeOf(const PackagePart& part) {
  if (part.contentType.empty()) {
    return std::nullopt;
  }
  return Utf16(std::string(part.contentType));
}

// An empty name means that there is no ticket and gives a null reference, which is passed on to
// SetTicket as it is.
Ref<PrintTicketPart> Ticket(const std::shared_ptr<JobContext>& context, const std::string& name) {
  if (name.empty()) {
    return nullptr;
  }
  const PackagePart& part = Part(*context, name);
  return Loaded(context, PrintTicketPart::Create(nullptr, Utf16(part.name)), part);
}

Ref<IUnknown> Resource(const std::shared_ptr<JobContext>& context, const PageResource& resource) {
  const PackagePart& part = *resource.part;
  std::u16string name = Utf16(part.name);
  switch (resource.kind) {
    case PartKind::Image:
      return Ref<IUnknown>(Loaded(context, ImagePart::Create(nullptr, name, ContentTypeOf(part)), part)->Unknown());
    case PartKind::Font:
      return Ref<IUnknown>(Loaded(context, FontPart::Create(nullptr, name, ContentTypeOf(part)), part)->Unknown());
    case PartKind::ColorProfile:
      return Ref<IUnknown>(Loaded(context, ColorProfilePart::Create(nullptr, name), part)->Unknown());
    // Resource dictionaries have no case of their own and end up here, as would any other kind
    // that a page's resource list contained.
    default:
      return Ref<IUnknown>(Loaded(context, ResourceDictionaryPart::Create(nullptr, name), part)->Unknown());
  }
}

}  // namespace

Ref<PackageReader> PackageReader::Create(std::shared_ptr<JobContext> context) {
  return Ref<PackageReader>::Adopt(new PackageReader(std::move(context)));
}

PackageReader::PackageReader(std::shared_ptr<JobContext> context)
    : ObjectCore(nullptr, "reader", nullptr), context_(std::move(context)) {
  const XpsStructure& structure = context_->Structure();
  // The largest value means "before no part": it stays when there is no discard control part, or
  // when none of the documents and pages comes after it in the archive. In the second case Next
  // delivers the part at the end.
  discardAt_ = std::numeric_limits<std::uint64_t>::max();
  if (structure.discardControl.empty()) {
    return;
  }
  std::uint64_t position = Part(*context_, structure.discardControl).position;
  // Counts as ordinal_ does, where 0 and 1 are the XPS document and the sequence. For a document
  // with two pages the ordinals are 2, 3 and 4; a discard control part stored between the two
  // pages gives 4, so it is delivered just before the second page.
  std::uint64_t ordinal = 2;
  for (const DocumentEntry& document : structure.documents) {
    if (Part(*context_, document.name).position > position) {
      discardAt_ = ordinal;
      return;
    }
    ++ordinal;
    for (const std::string& page : document.pages) {
      if (Part(*context_, page).position > position) {
        discardAt_ = ordinal;
        return;
      }
      ++ordinal;
    }
  }
}

HRESULT PackageReader::QueryInterface(REFIID iid, void** object) noexcept {
  return Query(iid, object, {{&IID_IXpsDocumentProvider, static_cast<IXpsDocumentProvider*>(this)},
                             {&IID_IUnknown, static_cast<IXpsDocumentProvider*>(this)}});
}

HRESULT PackageReader::GetXpsPart(IUnknown** part) noexcept {
  if (part != nullptr) {
    *part = nullptr;
  }
  return Run("GetXpsPart", {}, [&](CallRecord&) -> HRESULT {
    if (part == nullptr) {
      return E_POINTER;
    }
    // Held through the whole of Next, so that simultaneous callers get different parts and see the
    // position change in one step.
    std::lock_guard lock(mutex_);
    if (failed_) {
      return kPackageFailure;
    }
    try {
      *part = Next().Detach();
      return S_OK;
    } catch (const PackageError& error) {
      // Next may already have moved its position before it threw. Refusing further calls keeps a
      // part from being skipped unnoticed.
      failed_ = true;
      context_->RecordError(error.what());
      return kPackageFailure;
    }
  });
}

Ref<IUnknown> PackageReader::Next() {
  const XpsStructure& structure = context_->Structure();
  const std::shared_ptr<JobContext>& context = context_;
  bool atEnd = document_ >= structure.documents.size();
  if (!structure.discardControl.empty() && !discardDelivered_ && ordinal_ >= 2 &&
      (ordinal_ >= discardAt_ || atEnd)) {
    discardDelivered_ = true;
    const PackagePart& source = Part(*context, structure.discardControl);
    auto [sentinel, target] =
        ReadDiscardControl(*context->Input().ReadMarkup(source), source.name, context->Input().Limits());
    return Ref<IUnknown>(
        Loaded(context, DiscardControlPart::Create(nullptr, Utf16(source.name), Utf16(sentinel), Utf16(target)), source)
            ->Unknown());
  }
  if (ordinal_ == 0) {
    ++ordinal_;
    Ref<XpsDocument> document = XpsDocument::Create(nullptr);
    if (!structure.thumbnail.empty()) {
      const PackagePart& source = Part(*context, structure.thumbnail);
      Ref<ThumbnailPart> thumbnail =
          Loaded(context, ThumbnailPart::Create(nullptr, Utf16(source.name), ContentTypeOf(source)), source);
      document->SetThumbnail(thumbnail.Get());
    }
    return Ref<IUnknown>(document->Unknown());
  }
  if (ordinal_ == 1) {
    ++ordinal_;
    const PackagePart& source = Part(*context, structure.sequence);
    Ref<FixedDocumentSequence> sequence =
        Loaded(context, FixedDocumentSequence::Create(nullptr, Utf16(source.name)), source);
    sequence->SetTicket(Ticket(context, structure.sequenceTicket));
    return Ref<IUnknown>(sequence->Unknown());
  }
  if (atEnd) {
    return nullptr;
  }
  const DocumentEntry& entry = structure.documents[document_];
  ++ordinal_;
  if (nextInDocument_ == 0) {
    nextInDocument_ = entry.pages.empty() ? 0 : 1;
    if (entry.pages.empty()) {
      ++document_;
    }
    const PackagePart& source = Part(*context, entry.name);
    Ref<FixedDocument> document = Loaded(context, FixedDocument::Create(nullptr, Utf16(source.name)), source);
    document->SetTicket(Ticket(context, entry.ticket));
    return Ref<IUnknown>(document->Unknown());
  }
  const PackagePart& source = Part(*context, entry.pages[nextInDocument_ - 1]);
  if (++nextInDocument_ > entry.pages.size()) {
    nextInDocument_ = 0;
    ++document_;
  }
  const std::string key = PartKey(source.name);
  const bool repeated = structure.repeatedPages.count(key) != 0;
  if (auto given = repeated ? givenAgain_.find(key) : givenAgain_.end(); given != givenAgain_.end()) {
    // Named again: the output keeps what was written for its first naming, so the filter's
    // second pass over its images would be thrown away. Given without its resources, a page
    // of one large image named thousands of times costs nothing more than the page again,
    // where each naming cost a decode (0.45 s a naming for 24 MP from a 47 KB image), and
    // its markup and dictionaries are not read again.
    Ref<FixedPage> page = FixedPage::Create(nullptr, Utf16(source.name));
    page->SetContentSourceLoader(LoaderFor(context, source));
    page->SetTicket(Ticket(context, given->second));
    return Ref<IUnknown>(page->Unknown());
  }
  std::shared_ptr<const Bytes> markup = context->Input().ReadMarkup(source);
  PageContents contents = ReadPageContents(context->Input(), source.name, *markup);
  if (repeated) {
    givenAgain_.emplace(key, contents.ticket);
  }
  // A page printed again is read once (above): its faults are told once.
  if (!contents.missing.empty()) {
    for (const auto& [missing, referrer] : contents.missing) {
      context->Warn("page " + source.name + ": " + missing +
                    (referrer == source.name ? "" : ", named by " + referrer + ",") +
                    " is not in the package; the page is printed without it");
    }
  }
  Ref<FixedPage> page = FixedPage::Create(nullptr, Utf16(source.name));
  page->SetContentSourceLoader(PrimedLoader(context, source, std::move(markup)));
  page->SetTicket(Ticket(context, contents.ticket));
  for (const PageResource& resource : contents.resources) {
    page->AddResource(Utf16(resource.part->name), Resource(context, resource));
  }
  return Ref<IUnknown>(page->Unknown());
}

}  // namespace host::package
