// Fuzz target: the XPS package reader, and the writer it feeds.
//
// Input: a ZIP file (it starts with "PK"), or else a list of entries that the target
// stores in a new ZIP file in that order, so that the fuzzer reaches past the archive
// into names, content types, relationships and markup: entries separated by lines "%%",
// each its name, a line break, then its content.
//
// The package is opened, every part the reader gives is read as a filter reads it (its
// content, its ticket's, and for a page each resource's) and sent on to the writer in
// order, and the writer commits. A PackageError, or a failed call with the job's error
// saying why, is a result. Besides not crashing: a failure leaves no file behind; a
// package that went through gives an output that goes through again with as many pages;
// every in-memory object is gone with its job.
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzTempFolder.h"
#include "host/memory/LiveObjects.h"
#include "host/memory/Ref.h"
#include "host/package/PackageJob.h"
#include "pipeline/DocumentFlow.h"

namespace {

using host::memory::Ref;
using host::package::PackageError;
using host::package::PackageJob;

constexpr std::string_view kSeparator = "\n%%\n";
// What a part without a ticket, or a document without a thumbnail, answers when asked for one.
constexpr HRESULT kNone = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

class Scratch {
 public:
  std::filesystem::path operator/(const char* name) const { return folder_.Path() / name; }
  // Every file in the folder but the input.
  std::vector<std::string> Others() const {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(folder_.Path())) {
      if (item.path().filename() != "in.xps") names.push_back(item.path().filename().string());
    }
    return names;
  }
  void Write(const char* name, std::string_view bytes) const { folder_.Write(name, bytes); }
  void Clear() const {
    for (const std::string& name : Others()) std::filesystem::remove_all(folder_.Path() / name);
  }

 private:
  FuzzTempFolder folder_{"package-reader-fuzz"};
};

// The entries stored, without compression, in a new ZIP file; false when libzip takes none
// of it (a name it refuses, two entries of one name).
bool WriteEntries(const std::filesystem::path& path, std::string_view list) {
  std::vector<std::string_view> entries;
  while (!list.empty()) {
    const std::size_t end = list.find(kSeparator);
    entries.push_back(list.substr(0, end));
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + kSeparator.size());
  }
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) std::abort();
  for (std::string_view entry : entries) {
    const std::size_t newline = entry.find('\n');
    const std::string name(entry.substr(0, newline));
    const std::string_view content = newline == std::string_view::npos ? std::string_view() : entry.substr(newline + 1);
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (source == nullptr) std::abort();
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);  // the archive took it only if the entry was added
      zip_discard(archive);
      return false;
    }
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) std::abort();
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    return false;
  }
  return true;
}

// Everything the part holds, as a filter reads it.
HRESULT ReadContent(IUnknown* part) {
  Ref<IPartBase> base;
  if (FAILED(part->QueryInterface(IID_IPartBase, base.PutVoid()))) return S_OK;
  Ref<IPrintReadStream> stream;
  if (const HRESULT hr = base->GetStream(stream.Put()); FAILED(hr)) return hr;
  char buffer[8192];
  for (;;) {
    ULONG read = 0;
    BOOL end = FALSE;
    if (const HRESULT hr = stream->ReadBytes(buffer, sizeof buffer, &read, &end); FAILED(hr)) return hr;
    if (end || read == 0) return S_OK;
  }
}

template <typename I>
HRESULT ReadTicket(I* part) {
  Ref<IPartPrintTicket> ticket;
  const HRESULT hr = part->GetPrintTicket(ticket.Put());
  if (hr == kNone) return S_OK;
  if (FAILED(hr)) return hr;
  return ticket ? ReadContent(ticket.Get()) : S_OK;
}

HRESULT ReadResources(IFixedPage* page) {
  Ref<IXpsPartIterator> resources;
  if (const HRESULT hr = page->GetXpsPartIterator(resources.Put()); FAILED(hr)) return hr;
  for (; !resources->IsDone(); resources->Next()) {
    BSTR uri = nullptr;
    Ref<IUnknown> resource;
    const HRESULT hr = resources->Current(&uri, resource.Put());
    SysFreeString(uri);
    if (FAILED(hr)) return hr;
    if (const HRESULT read = ReadContent(resource.Get()); FAILED(read)) return read;
  }
  return S_OK;
}

// One part read and sent on in the way its kind is sent.
HRESULT Forward(IUnknown* part, IXpsDocumentConsumer* writer) {
  if (const HRESULT hr = ReadContent(part); FAILED(hr)) return hr;
  Ref<IFixedPage> page;
  if (SUCCEEDED(part->QueryInterface(IID_IFixedPage, page.PutVoid()))) {
    HRESULT hr = ReadTicket(page.Get());
    if (SUCCEEDED(hr)) hr = ReadResources(page.Get());
    return FAILED(hr) ? hr : writer->SendFixedPage(page.Get());
  }
  Ref<IFixedDocument> document;
  if (SUCCEEDED(part->QueryInterface(IID_IFixedDocument, document.PutVoid()))) {
    const HRESULT hr = ReadTicket(document.Get());
    return FAILED(hr) ? hr : writer->SendFixedDocument(document.Get());
  }
  Ref<IFixedDocumentSequence> sequence;
  if (SUCCEEDED(part->QueryInterface(IID_IFixedDocumentSequence, sequence.PutVoid()))) {
    const HRESULT hr = ReadTicket(sequence.Get());
    return FAILED(hr) ? hr : writer->SendFixedDocumentSequence(sequence.Get());
  }
  Ref<IXpsDocument> xps;
  if (SUCCEEDED(part->QueryInterface(IID_IXpsDocument, xps.PutVoid()))) {
    Ref<IPartThumbnail> thumbnail;
    HRESULT hr = xps->GetThumbnail(thumbnail.Put());
    if (hr == kNone) hr = S_OK;
    if (SUCCEEDED(hr) && thumbnail) hr = ReadContent(thumbnail.Get());
    return FAILED(hr) ? hr : writer->SendXpsDocument(xps.Get());
  }
  return writer->SendXpsUnknown(part);
}

// The whole package through; false when the package made it fail.
bool Copy(const std::filesystem::path& in, const std::filesystem::path& out, std::uint64_t* pages) {
  std::unique_ptr<PackageJob> job;
  try {
    job = PackageJob::Open(in, out);
  } catch (const PackageError&) {
    return false;
  }
  IXpsDocumentProvider* reader = job->Reader();
  IXpsDocumentConsumer* writer = job->Writer();
  for (;;) {
    Ref<IUnknown> part;
    HRESULT hr = reader->GetXpsPart(part.Put());
    if (SUCCEEDED(hr) && !part) break;
    if (SUCCEEDED(hr)) hr = Forward(part.Get(), writer);
    if (FAILED(hr)) {
      // The call failed because of the package, and the job says why.
      if (!job->Error()) std::abort();
      return false;
    }
  }
  if (FAILED(writer->CloseSender())) std::abort();
  try {
    job->Commit();
  } catch (const PackageError&) {
    return false;
  }
  if (job->Stats().pagesSent != job->Stats().pagesTotal) std::abort();
  *pages = job->Stats().pagesTotal;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;
  scratch.Clear();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path in = scratch / "in.xps";
  if (input.substr(0, 2) == "PK") {
    scratch.Write("in.xps", input);
  } else if (!WriteEntries(in, input)) {
    return 0;
  }

  const long liveBefore = host::memory::LiveObjects();
  std::uint64_t pages = 0;
  if (!Copy(in, scratch / "out.xps", &pages)) {
    if (!scratch.Others().empty()) std::abort();  // a failed job leaves nothing
  } else {
    if (scratch.Others() != std::vector<std::string>{"out.xps"}) std::abort();
    std::filesystem::rename(scratch / "out.xps", in);
    std::uint64_t again = 0;
    if (!Copy(in, scratch / "out.xps", &again) || again != pages) std::abort();
  }
  if (host::memory::LiveObjects() != liveBefore) std::abort();
  return 0;
}
