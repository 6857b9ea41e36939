/*
 * Turns the parts a filter sends into the entries of the output package. The Send calls run their
 * bodies under one mutex and turn a PackageError into a failure HRESULT, after which later sends
 * are refused and Commit throws. Content goes through WriteContent, which copies what is unchanged
 * from the input, streams the rest and refuses two different contents under one name;
 * relationships and content types are gathered along the way. Commit needs CloseSender first, and
 * writes the package's own relationships and the content types list last, since parts may still be
 * added until then.
 */
#include "host/package/PackageWriter.h"

#include <set>

#include "host/memory/PartObject.h"
#include "host/package/PartName.h"
#include "host/package/Xml.h"

namespace host::package {

namespace {

using host::memory::CallRecord;
using host::memory::FromBstr;
using host::memory::HResultText;
using host::memory::PartObject;
using host::memory::Utf8;

constexpr char kDiscardControlContentType[] = "application/vnd.ms-package.xps-discard-control+xml";
constexpr char kRelationshipsNamespace[] = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr char kContentTypesNamespace[] = "http://schemas.openxmlformats.org/package/2006/content-types";

// Frees a BSTR out-parameter.
class Bstr {
 public:
  Bstr() = default;
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(text_); }
  BSTR* Out() { return &text_; }
  std::string Utf8Text() const { return Utf8(FromBstr(text_)); }
  bool Empty() const { return text_ == nullptr || SysStringLen(text_) == 0; }

 private:
  BSTR text_ = nullptr;
};

// Turns a failing HRESULT from one of the filter's objects into a PackageError, which Send then
// records as the job's error.
void Check(HRESULT hr, const std::string& what) {
  if (FAILED(hr)) {
    throw PackageError(what + " failed with " + HResultText(hr));
  }
}

// A refused interface gives null and no error, so callers use this as a test of what a part is and
// try one interface after another.
template <typename I>
Ref<I> QueryPart(IUnknown* part, REFIID iid) {
  Ref<I> typed;
  if (FAILED(part->QueryInterface(iid, typed.PutVoid()))) {
    return nullptr;
  }
  return typed;
}

std::string UriOf(IUnknown* part) {
  Ref<IPartBase> base = QueryPart<IPartBase>(part, IID_IPartBase);
  if (!base) {
    throw PackageError("a part sent has no name (it is no IPartBase)");
  }
  Bstr uri;
  Check(base->GetUri(uri.Out()), "GetUri of a part sent");
  std::string name = uri.Utf8Text();
  // The name comes from the filter, so it is checked before it becomes a key or an entry of the
  // archive.
  CheckPartName(name);
  return name;
}

Ref<IPrintReadStream> StreamOf(IUnknown* part, const std::string& name) {
  Ref<IPartBase> base = QueryPart<IPartBase>(part, IID_IPartBase);
  if (!base) {
    throw PackageError("part " + name + " has no content (it is no IPartBase)");
  }
  Ref<IPrintReadStream> stream;
  Check(base->GetStream(stream.Put()), "GetStream of " + name);
  // A success code alone does not prove that the out-parameter was set.
  if (!stream) {
    throw PackageError("part " + name + ": GetStream gave no stream");
  }
  return stream;
}

// The last resort of ContentTypeOf. An empty result means that the extension says nothing, and
// there it becomes an error.
std::string ContentTypeByExtension(const std::string& name) {
  std::string extension = Extension(name);
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "png") return "image/png";
  if (extension == "tif" || extension == "tiff") return "image/tiff";
  if (extension == "wdp" || extension == "jxr" || extension == "hdp") return "image/vnd.ms-photo";
  return {};
}

std::string DefaultContentType(PartKind kind) {
  switch (kind) {
    case PartKind::Sequence: return "application/vnd.ms-package.xps-fixeddocumentsequence+xml";
    case PartKind::Document: return "application/vnd.ms-package.xps-fixeddocument+xml";
    case PartKind::Page: return "application/vnd.ms-package.xps-fixedpage+xml";
    case PartKind::ColorProfile: return "application/vnd.ms-color.iccprofile";
    case PartKind::ResourceDictionary: return "application/vnd.ms-package.xps-resourcedictionary+xml";
    // Kinds without one fixed type, such as images and fonts, give an empty string, which
    // ContentTypeOf takes as no fallback.
    default: return {};
  }
}

// Images are compressed already; deflating them again costs time for nothing.
bool Compressible(const std::string& contentType) {
  // TIFF is not among them, as its data may be stored uncompressed. The comparison is exact, so a
  // type in another spelling is treated as compressible.
  return !(contentType == "image/jpeg" || contentType == "image/png" || contentType == "image/vnd.ms-photo");
}

}  // namespace

// Works in two passes: the first collects the ids in use, the second writes the elements and gives
// an id to each relationship that has none. The new ids are stored in the caller's vector too.
std::string PackageWriter::RelationshipsXml(std::vector<OutRelationship>& relationships) {
  std::set<std::string> ids;
  for (const OutRelationship& relationship : relationships) {
    if (!relationship.id.empty()) {
      ids.insert(relationship.id);
    }
  }
  unsigned next = 0;
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships xmlns=\"";
  xml += kRelationshipsNamespace;
  xml += "\">";
  for (OutRelationship& relationship : relationships) {
    // A number whose id is taken is skipped. With the ids "", "R0", "" the first finds R0 in use
    // and becomes R1, and the last becomes R2.
    while (relationship.id.empty()) {
      std::string candidate = "R" + std::to_string(next++);
      if (ids.insert(candidate).second) {
        relationship.id = candidate;
      }
    }
    xml += "<Relationship Id=\"" + EscapeAttribute(relationship.id) + "\" Type=\"" +
           EscapeAttribute(relationship.type) + "\" Target=\"" + EscapeAttribute(relationship.target) + "\"";
    if (relationship.external) {
      xml += " TargetMode=\"External\"";
    }
    xml += "/>";
  }
  xml += "</Relationships>";
  return xml;
}

Ref<PackageWriter> PackageWriter::Create(std::shared_ptr<JobContext> context, std::unique_ptr<OutputPackage> output) {
  return Ref<PackageWriter>::Adopt(new PackageWriter(std::move(context), std::move(output)));
}

PackageWriter::PackageWriter(std::shared_ptr<JobContext> context, std::unique_ptr<OutputPackage> output)
    : ObjectCore(nullptr, "writer", nullptr),
      context_(std::move(context)),
      output_(std::move(output)),
      newParts_(host::memory::Writer::Create(nullptr)),
      defaults_(context_->Input().Defaults()) {
  // emplace keeps a default that the input already has for this extension. If that one names
  // another type, NoteContentType gives the relationships parts overrides instead.
  defaults_.emplace("rels", kRelationshipsContentType);
}

HRESULT PackageWriter::QueryInterface(REFIID iid, void** object) noexcept {
  // Both ids are answered with the same pointer, since COM tells whether two objects are one by
  // comparing their IUnknown pointers.
  return Query(iid, object, {{&IID_IXpsDocumentConsumer, static_cast<IXpsDocumentConsumer*>(this)},
                             {&IID_IUnknown, static_cast<IXpsDocumentConsumer*>(this)}});
}

// The common frame of the Send calls. It checks for a null part, then for a closed sender, then
// for an earlier failure, and only then runs the body. The body reports trouble by throwing
// PackageError; its return without a throw is S_OK.
template <typename Body>
HRESULT PackageWriter::Send(std::string_view operation, IUnknown* part, Body&& body) noexcept {
  HRESULT result = Run(operation, {}, [&](CallRecord&) -> HRESULT {
    if (part == nullptr) {
      return E_POINTER;
    }
    std::lock_guard lock(mutex_);
    if (closed_) {
      return E_UNEXPECTED;
    }
    if (failed_) {
      return kOutputFailure;
    }
    try {
      body();
      return S_OK;
    } catch (const PackageError& error) {
      // The failure is kept: the output may now lack something that the filter meant to send, so
      // it must not be completed by later calls.
      failed_ = true;
      context_->RecordError(error.what());
      return kOutputFailure;
    } catch (const std::bad_alloc&) {
      // This call returns E_OUTOFMEMORY, but sends after it get kOutputFailure, as after any other
      // kept failure.
      failed_ = true;
      context_->RecordError("out of memory while writing the output package");
      return E_OUTOFMEMORY;
    }
  });
  // The lock was released when the lambda returned, so a slow progress callback does not hold up
  // other calls to the writer.
  if (SUCCEEDED(result)) {
    context_->ReportProgress();
  }
  return result;
}

HRESULT PackageWriter::SendXpsUnknown(IUnknown* part) noexcept {
  return Send("SendXpsUnknown", part, [&] {
    if (Ref<IPartBase> base = QueryPart<IPartBase>(part, IID_IPartBase)) {
      std::string name = UriOf(part);
      // Only a fallback: ContentTypeOf prefers a type the part states itself or the one the input
      // has under this name.
      std::string fallback = QueryPart<IPartDiscardControl>(part, IID_IPartDiscardControl) ? kDiscardControlContentType
                                                                                       : "application/octet-stream";
      // True only on the first writing, so a part sent again with the same content does not have
      // its relationships followed again.
      if (WriteContent(part, name, ContentTypeOf(part, name, fallback))) {
        if (const PackagePart* source = context_->Input().Find(name)) {
          for (const Relationship& relationship : context_->Input().Relationships(source->name)) {
            if (!relationship.external) {
              CopyWithRelationships(relationship.targetPart);
            }
          }
          // The relationships part is copied as it stands, so its ids and targets stay the same.
          // The loop above has copied the parts it points to inside the package.
          if (const PackagePart* rels = context_->Input().Find(RelationshipsPartName(source->name))) {
            CopyWithRelationships(rels->name);
          }
        }
      }
    }
    // A part with no name and no content has nothing to put in a package.
  });
}

HRESULT PackageWriter::SendXpsDocument(IXpsDocument* document) noexcept {
  return Send("SendXpsDocument", document, [&] {
    // From here on the sent document decides about the thumbnail: Commit drops the input's one,
    // also when the document has none. Clearing the name first means that a document sent later
    // replaces the choice of an earlier one.
    documentSent_ = true;
    thumbnail_.clear();
    Ref<IPartThumbnail> thumbnail;
    HRESULT hr = document->GetThumbnail(thumbnail.Put());
    // No thumbnail can be told in two ways: by the error code, or by success with a null pointer.
    // Other failures are errors.
    if (hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND) || (SUCCEEDED(hr) && !thumbnail)) {
      return;
    }
    Check(hr, "GetThumbnail of the XPS document");
    std::string name = UriOf(thumbnail.Get());
    WriteContent(thumbnail.Get(), name, ContentTypeOf(thumbnail.Get(), name, ""));
    // Set only after the content was written, so Commit does not relate the package to a thumbnail
    // that is not in it.
    thumbnail_ = name;
  });
}

HRESULT PackageWriter::SendFixedDocumentSequence(IFixedDocumentSequence* sequence) noexcept {
  return Send("SendFixedDocumentSequence", sequence, [&] { WriteStructurePart(sequence, PartKind::Sequence); });
}

HRESULT PackageWriter::SendFixedDocument(IFixedDocument* document) noexcept {
  return Send("SendFixedDocument", document, [&] { WriteStructurePart(document, PartKind::Document); });
}

HRESULT PackageWriter::SendFixedPage(IFixedPage* page) noexcept {
  return Send("SendFixedPage", page, [&] {
    WriteStructurePart(page, PartKind::Page);
    // A repeated page counts too, although WriteStructurePart returns early for it; only a throw
    // skips the count.
    context_->UpdateStats([](PackageStats& stats) { ++stats.pagesSent; });
  });
}

HRESULT PackageWriter::CloseSender() noexcept {
  return Run("CloseSender", {}, [&](CallRecord&) -> HRESULT {
    std::lock_guard lock(mutex_);
    // Sends after this get E_UNEXPECTED. Closing succeeds even after a failed send, and Commit is
    // then the one to report that failure.
    closed_ = true;
    return S_OK;
  });
}

HRESULT PackageWriter::GetNewEmptyPart(LPCWSTR uri, REFIID riid, void** part, IPrintWriteStream** stream) noexcept {
  // Both out-parameters are cleared before any check, so a call that fails early leaves no stale
  // pointer with the filter.
  if (part != nullptr) {
    *part = nullptr;
  }
  if (stream != nullptr) {
    *stream = nullptr;
  }
  return Run("GetNewEmptyPart", {}, [&](CallRecord&) -> HRESULT {
    if (uri == nullptr || part == nullptr || stream == nullptr) {
      return E_POINTER;
    }
    std::string name = Utf8(uri);
    try {
      CheckPartName(name);
    } catch (const PackageError& error) {
      // The message is recorded but failed_ stays false, since nothing was written: the filter may
      // ask again with another name.
      context_->RecordError(std::string("a new part: ") + error.what());
      return E_INVALIDARG;
    }
    HRESULT hr = newParts_->GetNewEmptyPart(uri, riid, part, stream);
    newParts_->ClearRecords();
    if (SUCCEEDED(hr)) {
      std::lock_guard lock(mutex_);
      // Remembered by key until the part is sent, because a part made here may never reach the
      // output. WriteContent does the counting. What is neither image nor dictionary is noted as a
      // ticket.
      made_[PartKey(name)] = IsEqualIID(riid, IID_IPartImage)                ? NewKind::Image
                             : IsEqualIID(riid, IID_IPartResourceDictionary) ? NewKind::Dictionary
                                                                             : NewKind::Ticket;
    }
    return hr;
  });
}

// The mark lives in one of two places: on the input's own entry when the input has a part of this
// name, otherwise in written_. MarkWritten makes the same choice, and the two must stay in step or
// a second writing of a name would go unnoticed.
const WrittenPart* PackageWriter::FindWritten(const std::string& name) const {
  if (const PackagePart* part = context_->Input().Find(name)) {
    return part->written ? &*part->written : nullptr;
  }
  auto found = written_.find(PartKey(name));
  return found == written_.end() ? nullptr : &found->second;
}

void PackageWriter::MarkWritten(const std::string& name, WrittenPart written) {
  if (const PackagePart* part = context_->Input().Find(name)) {
    part->written = written;
  } else {
    written_.emplace(PartKey(name), written);
  }
}

// Tries the sources in order: the property the part states itself, the fixed type of a colour
// profile or dictionary, the input's type for the name, `fallback`, and last the extension. For
// example, a new image /a.png with an empty property and no fallback gets image/png; the same part
// named /a.bin throws.
std::string PackageWriter::ContentTypeOf(IUnknown* part, const std::string& name, const std::string& fallback) const {
  Bstr own;
  if (Ref<IPartImage> image = QueryPart<IPartImage>(part, IID_IPartImage)) {
    Check(image->GetImageProperties(own.Out()), "GetImageProperties of " + name);
  } else if (Ref<IPartFont> font = QueryPart<IPartFont>(part, IID_IPartFont)) {
    Check(font->GetFontProperties(own.Out()), "GetFontProperties of " + name);
  } else if (Ref<IPartThumbnail> thumbnail = QueryPart<IPartThumbnail>(part, IID_IPartThumbnail)) {
    Check(thumbnail->GetThumbnailProperties(own.Out()), "GetThumbnailProperties of " + name);
  } else if (QueryPart<IPartColorProfile>(part, IID_IPartColorProfile)) {
    return DefaultContentType(PartKind::ColorProfile);
  } else if (QueryPart<IPartResourceDictionary>(part, IID_IPartResourceDictionary)) {
    return DefaultContentType(PartKind::ResourceDictionary);
  }
  if (!own.Empty()) {
    return own.Utf8Text();
  }
  if (const PackagePart* source = context_->Input().Find(name); source != nullptr && !source->contentType.empty()) {
    return std::string(source->contentType);
  }
  if (!fallback.empty()) {
    return fallback;
  }
  std::string guessed = ContentTypeByExtension(name);
  if (guessed.empty()) {
    throw PackageError("part " + name + " has no content type");
  }
  return guessed;
}

// A type equal to the default of the extension needs no entry. With png mapped to image/png, a
// part /a.png of that type adds nothing, while one of type image/jpeg adds an override for /a.png.
// Callers call this once, when they write the part, so a name gets no second override.
void PackageWriter::NoteContentType(const std::string& name, const std::string& contentType) {
  auto found = defaults_.find(Extension(name));
  if (found == defaults_.end() || found->second != contentType) {
    overrides_.emplace_back(name, contentType);
  }
}

// Returns true when the part was written now, and false when the output already holds the same
// content under this name. Callers rely on this to write the relationships of a part only once.
bool PackageWriter::WriteContent(IUnknown* part, const std::string& name, const std::string& contentType) {
  std::string key = PartKey(name);
  const InputPackage& input = context_->Input();
  // A part that is not one of the in-memory classes gives null here and is read through its
  // stream.
  auto* object = dynamic_cast<PartObject*>(part);
  const PackagePart* source = input.Find(name);
  // Unchanged means that the content still comes from the loader the reader set and the input has
  // the name. Such a part can be copied from its entry, without going through the filter's stream.
  bool unchanged = object != nullptr && object->ContentFromLoader() && source != nullptr;
  if (const WrittenPart* found = FindWritten(name)) {
    // Both are the input's part of this name, so there is nothing to compare and no bytes need be
    // read.
    if (unchanged && found->fromInput) {
      return false;
    }
    WrittenContent digest = unchanged ? OutputPackage::Digest(input, *source)
                                      : OutputPackage::Digest(StreamOf(part, name).Get(), name);
    // Size and CRC stand for the content. A new ticket of 300 bytes sent for each page under one
    // name is accepted while its CRC stays the same; one of 301 bytes throws.
    if (digest.size == found->content.size && digest.crc == found->content.crc) {
      return false;
    }
    throw PackageError("two different parts are named " + name);
  }
  WrittenPart written{unchanged, {}};
  if (unchanged) {
    written.content = output_->AddCopy(*source);
    // The input's spelling of the name is used here, since AddCopy is given the input's part and
    // not `name`.
    NoteContentType(source->name, contentType);
  } else {
    written.content = output_->AddStream(name, StreamOf(part, name).Get(), Compressible(contentType));
    NoteContentType(name, contentType);
  }
  MarkWritten(name, written);
  if (auto made = made_.find(key); made != made_.end()) {
    NewKind kind = made->second;
    // Erased on the first writing, so a part is counted once. Dictionaries leave the map as well,
    // but PackageStats has no count for them.
    made_.erase(made);
    if (kind != NewKind::Dictionary) {
      context_->UpdateStats([kind](PackageStats& stats) {
        ++(kind == NewKind::Image ? stats.imagesReplaced : stats.ticketsWritten);
      });
    }
  }
  return true;
}

// Returns the name of the ticket written for a sequence, document or page, or an empty string when
// it has none. Where several pages share one ticket, WriteContent writes it once and the name is
// still returned, so each page gets its relationship.
std::string PackageWriter::WriteTicket(IUnknown* part) {
  Ref<IPartPrintTicket> ticket;
  HRESULT hr = S_OK;
  if (Ref<IFixedPage> page = QueryPart<IFixedPage>(part, IID_IFixedPage)) {
    hr = page->GetPrintTicket(ticket.Put());
  } else if (Ref<IFixedDocument> document = QueryPart<IFixedDocument>(part, IID_IFixedDocument)) {
    hr = document->GetPrintTicket(ticket.Put());
  } else if (Ref<IFixedDocumentSequence> sequence = QueryPart<IFixedDocumentSequence>(part, IID_IFixedDocumentSequence)) {
    hr = sequence->GetPrintTicket(ticket.Put());
  } else {
    return {};
  }
  if (hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND) || (SUCCEEDED(hr) && !ticket)) {
    return {};
  }
  Check(hr, "GetPrintTicket");
  std::string name = UriOf(ticket.Get());
  WriteContent(ticket.Get(), name, ContentTypeOf(ticket.Get(), name, kPrintTicketContentType));
  return name;
}

// Writes the content first, then gathers the part's relationships from three sources: those of the
// input that still hold, the ticket set on the part now, and for a page its current resources.
// They are written together at the end, as a relationships part can be written only once.
void PackageWriter::WriteStructurePart(IUnknown* part, PartKind kind) {
  std::string name = UriOf(part);
  if (kind == PartKind::Page && FindWritten(name) != nullptr &&
      context_->Structure().repeatedPages.count(PartKey(name)) != 0) {
    // A page the documents name again: the output holds one part of its name, which every
    // naming shows. The filter's second pass over it (new names for the same images) stays
    // unwritten, so that no part is there that nothing names.
    return;
  }
  // For content already in the output the relationships were handled the first time. Going on
  // would make WriteRelationships throw over the second writing.
  if (!WriteContent(part, name, ContentTypeOf(part, name, DefaultContentType(kind)))) {
    return;
  }
  const InputPackage& input = context_->Input();
  bool openXps = context_->Structure().openXps;
  std::vector<OutRelationship> relationships;
  if (const PackagePart* source = input.Find(name)) {
    for (const Relationship& relationship : input.Relationships(source->name)) {
      RelationshipKind relationshipKind = KindOf(relationship);
      if (relationshipKind == RelationshipKind::PrintTicket) {
        continue;  // the ticket set on the part now takes its place
      }
      if (relationshipKind == RelationshipKind::RequiredResource && kind == PartKind::Page && !relationship.external) {
        PartKind target = KindOf(input.Find(relationship.targetPart)->contentType);
        if (target == PartKind::Image || target == PartKind::Font || target == PartKind::ColorProfile ||
            target == PartKind::ResourceDictionary) {
          continue;  // the page's current resources take their place
        }
      }
      // What the filter has no say in is kept with its id, and a target inside the package is
      // copied along. An external target has no part to copy.
      relationships.push_back({relationship.id, relationship.type, relationship.target, relationship.external});
      if (!relationship.external) {
        CopyWithRelationships(relationship.targetPart);
      }
    }
  }
  std::string ticket = WriteTicket(part);
  if (!ticket.empty()) {
    relationships.push_back({"", RelationshipType(RelationshipKind::PrintTicket, openXps), ticket, false});
  }
  if (Ref<IFixedPage> page = QueryPart<IFixedPage>(part, IID_IFixedPage)) {
    // Collected in a pass of its own before anything is written: a dictionary may come ahead of
    // the image it needs, and whether to keep that relationship depends on the whole set.
    const std::set<std::string> current = ResourceKeys(*page, name);
    Ref<IXpsPartIterator> iterator;
    Check(page->GetXpsPartIterator(iterator.Put()), "GetXpsPartIterator of " + name);
    // Next is checked at each step, so an iterator that fails ends in an error and not in a page
    // with some resources silently left out.
    for (; !iterator->IsDone(); Check(iterator->Next(), "the resource iterator of " + name)) {
      Bstr uri;
      Ref<IUnknown> resource;
      Check(iterator->Current(uri.Out(), resource.Put()), "the resource iterator of " + name);
      std::string resourceName = uri.Utf8Text();
      CheckPartName(resourceName);
      if (WriteContent(resource.Get(), resourceName, ContentTypeOf(resource.Get(), resourceName, ""))) {
        auto* object = dynamic_cast<PartObject*>(resource.Get());
        const PackagePart* source = input.Find(resourceName);
        if (object != nullptr && object->ContentFromLoader() && source != nullptr) {
          // A resource of the input keeps the relationships it had (a dictionary's own resources).
          // They go on only once read, as every relationships part the output carries: reading
          // checks their markup, limits and targets, which a copy unread would pass on unseen.
          if (input.Find(RelationshipsPartName(source->name)) != nullptr) {
            WriteResourceRelationships(source->name, current);
          }
        }
      }
      // Added whether or not the content was written just now: a font shared by two pages is in
      // the output once, but both pages must require it.
      relationships.push_back({"", RelationshipType(RelationshipKind::RequiredResource, openXps), resourceName, false});
    }
  }
  WriteRelationships(name, std::move(relationships));
}

std::set<std::string> PackageWriter::ResourceKeys(IFixedPage& page, const std::string& name) {
  std::set<std::string> keys;
  Ref<IXpsPartIterator> iterator;
  Check(page.GetXpsPartIterator(iterator.Put()), "GetXpsPartIterator of " + name);
  for (; !iterator->IsDone(); Check(iterator->Next(), "the resource iterator of " + name)) {
    Bstr uri;
    Ref<IUnknown> resource;
    Check(iterator->Current(uri.Out(), resource.Put()), "the resource iterator of " + name);
    // Keys and not names, so that the look-up matches other spellings which PartKey maps to the
    // same part.
    keys.insert(PartKey(uri.Utf8Text()));
  }
  return keys;
}

void PackageWriter::WriteResourceRelationships(const std::string& resource, const std::set<std::string>& current) {
  const InputPackage& input = context_->Input();
  std::vector<OutRelationship> relationships;
  for (const Relationship& relationship : input.Relationships(resource)) {
    if (!relationship.external && KindOf(relationship) == RelationshipKind::RequiredResource) {
      const PartKind target = KindOf(input.Find(relationship.targetPart)->contentType);
      if (target == PartKind::Image || target == PartKind::Font || target == PartKind::ColorProfile ||
          target == PartKind::ResourceDictionary) {
        // The page writes what it holds; a part it no longer holds (an HD Photo image the
        // filter replaced) is not in the output, and the page requires what took its place.
        if (current.count(PartKey(relationship.targetPart)) != 0) {
          relationships.push_back({relationship.id, relationship.type, relationship.target, relationship.external});
        }
        continue;
      }
    }
    // Other relationships, external ones included, are not the page's to decide: they are kept,
    // and their targets inside the package are copied.
    relationships.push_back({relationship.id, relationship.type, relationship.target, relationship.external});
    if (!relationship.external) {
      CopyWithRelationships(relationship.targetPart);
    }
  }
  WriteRelationships(resource, std::move(relationships));
}

// Copies a part and what can be reached from it inside the package, with a list of names still to
// do in place of recursion, so a long chain does not deepen the call stack.
void PackageWriter::CopyWithRelationships(const std::string& first) {
  const InputPackage& input = context_->Input();
  std::vector<std::string> pending{first};
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    const PackagePart* part = input.Find(name);
    // The check for `written` also ends loops: if /a points to /b and /b back to /a, the second
    // visit to /a stops here.
    if (part == nullptr || part->written || IsStructural(KindOf(part->contentType))) {
      continue;  // structure parts come from the filter, or not at all
    }
    WrittenContent content = output_->AddCopy(*part);
    // Marked before its targets are looked at, which is what makes a part that points to itself
    // end too.
    part->written = WrittenPart{true, content};
    NoteContentType(part->name, std::string(part->contentType));
    // A relationships part has no relationships of its own, so there is nothing to follow.
    if (Extension(part->name) == "rels") {
      continue;
    }
    if (const PackagePart* rels = input.Find(RelationshipsPartName(part->name))) {
      pending.push_back(rels->name);
      for (const Relationship& relationship : input.Relationships(part->name)) {
        if (!relationship.external) {
          pending.push_back(relationship.targetPart);
        }
      }
    }
  }
}

// Taken by value, as RelationshipsXml fills in missing ids. A part without relationships gets no
// relationships part at all.
void PackageWriter::WriteRelationships(const std::string& source, std::vector<OutRelationship> relationships) {
  if (relationships.empty()) {
    return;
  }
  std::string xml = RelationshipsXml(relationships);
  std::string name = RelationshipsPartName(source);
  // The name may be taken by an earlier copy from the input or by an earlier call. A second entry
  // of the same name would leave it open which one counts, so this is an error.
  if (FindWritten(name) != nullptr) {
    throw PackageError("the relationships of " + source + " would be written twice");
  }
  Bytes bytes(xml.begin(), xml.end());
  MarkWritten(name, WrittenPart{false, output_->AddBytes(name, bytes, true)});
  NoteContentType(name, kRelationshipsContentType);
}

// An Override goes before the Default of its extension, so each part that differs from its default
// is listed by name. Defaults of the input are written even when no part uses them now.
Bytes PackageWriter::ContentTypesXml() const {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Types xmlns=\"";
  xml += kContentTypesNamespace;
  xml += "\">";
  for (const auto& [extension, type] : defaults_) {
    xml += "<Default Extension=\"" + EscapeAttribute(extension) + "\" ContentType=\"" + EscapeAttribute(type) + "\"/>";
  }
  for (const auto& [name, type] : overrides_) {
    xml += "<Override PartName=\"" + EscapeAttribute(name) + "\" ContentType=\"" + EscapeAttribute(type) + "\"/>";
  }
  xml += "</Types>";
  return Bytes(xml.begin(), xml.end());
}

void PackageWriter::Commit(const std::function<bool()>& stopRequested) {
  std::lock_guard lock(mutex_);
  // Asked before closed_, so that a filter which gave up after a failed send is reported with the
  // cause and not with the missing CloseSender.
  if (failed_) {
    throw PackageError(context_->Error().value_or("a part could not be written"));
  }
  if (!closed_) {
    throw PackageError("the filter did not finish its output (no CloseSender)");
  }
  const InputPackage& input = context_->Input();
  const XpsStructure& structure = context_->Structure();
  std::vector<OutRelationship> relationships;
  bool sequenceNamed = false;
  for (const Relationship& relationship : input.Relationships("/")) {
    RelationshipKind kind = KindOf(relationship);
    // When the filter sent no XPS document, the input's thumbnail is kept and copied below like
    // other parts of the package.
    if (kind == RelationshipKind::Thumbnail && documentSent_) {
      continue;  // the sent document's thumbnail takes its place
    }
    if (kind == RelationshipKind::FixedRepresentation && relationship.external) {
      continue;  // one the job is not, and other readers would take one after the job's
    }
    if (kind == RelationshipKind::FixedRepresentation) {
      if (sequenceNamed || PartKey(relationship.targetPart) != PartKey(structure.sequence)) {
        continue;  // one the job is not: an XPS package has one, and nothing sent its sequence
      }
      // The relationship alone would point at nothing: CopyWithRelationships passes over structure
      // parts, so the sequence is there only if the filter sent it.
      if (FindWritten(relationship.targetPart) == nullptr) {
        throw PackageError("the filter did not send the fixed document sequence " + relationship.targetPart);
      }
      sequenceNamed = true;
    } else if (!relationship.external) {
      // Other parts that the package itself names, such as its core properties, are carried over
      // with what they relate to. Those already written are passed over.
      CopyWithRelationships(relationship.targetPart);
    }
    relationships.push_back({relationship.id, relationship.type, relationship.target, relationship.external});
  }
  if (!sequenceNamed) {
    throw PackageError("the filter did not send the fixed document sequence " + structure.sequence);
  }
  // Carries no id; RelationshipsXml gives it one that the kept relationships do not use.
  if (!thumbnail_.empty()) {
    relationships.push_back({"", RelationshipType(RelationshipKind::Thumbnail, structure.openXps), thumbnail_, false});
  }
  // The package's own relationships go in the place kept for them, not through WriteRelationships.
  std::string xml = RelationshipsXml(relationships);
  // The content types are built only now, because the copies made in the loop above may have added
  // overrides.
  output_->Commit(ContentTypesXml(), Bytes(xml.begin(), xml.end()), stopRequested);
  std::uint64_t size = output_->BytesWritten();
  // A Commit that throws or is stopped does not get here, so bytesOut stays as it was.
  context_->UpdateStats([size](PackageStats& stats) { stats.bytesOut = size; });
}

}  // namespace host::package
