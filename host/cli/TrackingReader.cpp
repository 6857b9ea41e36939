/*
 * Stands between a filter and the real reader, passing parts through and keeping the last one's
 * name for a failure message. GetXpsPart writes the name and LastPart reads it, possibly on
 * different threads, so both take the mutex. The object counts its own references and deletes
 * itself with the last one.
 */
#include "host/cli/TrackingReader.h"

#include <new>

#include "host/memory/Text.h"
#include "pipeline/Parts.h"

namespace host::cli {
namespace {

// IPartBase is tried first; a part without it, or whose GetUri fails, goes on to the document
// test.
std::string NameOf(IUnknown* part) {
  memory::Ref<IPartBase> base;
  if (SUCCEEDED(part->QueryInterface(IID_IPartBase, base.PutVoid())) && base) {
    BSTR uri = nullptr;
    if (SUCCEEDED(base->GetUri(&uri))) {
      std::string name = memory::Utf8(memory::FromBstr(uri));
      SysFreeString(uri);
      return name;
    }
  }
  memory::Ref<IXpsDocument> document;
  if (SUCCEEDED(part->QueryInterface(IID_IXpsDocument, document.PutVoid())) && document) {
    return "the XPS document";
  }
  return "a part of unknown kind";
}

}  // namespace

memory::Ref<TrackingReader> TrackingReader::Create(IXpsDocumentProvider* inner) {
  // The count starts at 1, and Adopt takes that reference over for the caller.
  return memory::Ref<TrackingReader>::Adopt(new TrackingReader(inner));
}

std::string TrackingReader::LastPart() const {
  std::lock_guard lock(mutex_);
  return lastPart_;
}

HRESULT TrackingReader::QueryInterface(REFIID iid, void** object) noexcept {
  if (object == nullptr) return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IXpsDocumentProvider)) {
    AddRef();
    *object = static_cast<IXpsDocumentProvider*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG TrackingReader::AddRef() noexcept { return ++references_; }

ULONG TrackingReader::Release() noexcept {
  // Kept in a local because references_ is gone after the delete.
  const ULONG count = --references_;
  if (count == 0) delete this;
  return count;
}

HRESULT TrackingReader::GetXpsPart(IUnknown** part) noexcept {
  const HRESULT hr = inner_->GetXpsPart(part);
  if (SUCCEEDED(hr) && part != nullptr && *part != nullptr) {
    // The method is noexcept, so a bad_alloc that left it would end the process.
    try {
      std::string name = NameOf(*part);
      std::lock_guard lock(mutex_);
      lastPart_ = std::move(name);
    } catch (const std::bad_alloc&) {
      // The name is for a message only; the part itself was delivered.
    }
  }
  return hr;
}

}  // namespace host::cli
