// PropertyBag: the IPrintPipelinePropertyBag that holds a job's properties as VARIANTs by name.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "host/memory/LiveObjects.h"
#include "host/memory/ObjectCore.h"
#include "host/memory/Ref.h"
#include "pipeline/FilterPipeline.h"

namespace host::memory {

// Journal (label "bag"): AddProperty(name) -> type tag; GetProperty(name) -> type tag;
// DeleteProperty(name) -> "deleted" or "missing". The bag owns its own copy of every
// value (VariantCopy: a new BSTR, one more reference to an interface) and clears it when
// replaced, deleted or destroyed. GetProperty copies into the caller's VARIANT (which
// VariantCopy clears first) and gives HRESULT_FROM_WIN32(ERROR_NOT_FOUND) for a missing
// name, leaving the VARIANT as it was. Null name or value pointers give E_POINTER; a
// switched failure of DeleteProperty answers FALSE. Thread-safe.
class PropertyBag final : public IPrintPipelinePropertyBag, public ObjectCore, public Counted<PropertyBag> {
 public:
  static Ref<PropertyBag> Create(std::shared_ptr<Journal> journal);

  // Setup, not journaled. Set copies like AddProperty; throws std::bad_alloc, or
  // std::runtime_error when VariantCopy fails.
  void Set(std::u16string name, const VARIANT& value);
  void SetString(std::u16string name, std::u16string_view text);
  // VT_BSTR holding a null BSTR.
  void SetNullString(std::u16string name);
  void SetUnknown(std::u16string name, IUnknown* object);
  void SetInt32(std::u16string name, LONG value);
  // VT_INT_PTR, for handles.
  void SetIntPtr(std::u16string name, INT_PTR value);
  bool Has(std::u16string_view name) const;
  std::size_t Size() const;
  // The stored value's type tag, or VT_EMPTY when missing.
  VARTYPE TypeOf(std::u16string_view name) const;

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override;
  ULONG AddRef() noexcept override { return AddRefCore(); }
  ULONG Release() noexcept override { return ReleaseCore(); }
  HRESULT AddProperty(LPCWSTR name, const VARIANT* value) noexcept override;
  HRESULT GetProperty(LPCWSTR name, VARIANT* value) noexcept override;
  BOOL DeleteProperty(LPCWSTR name) noexcept override;

 private:
  explicit PropertyBag(std::shared_ptr<Journal> journal);
  ~PropertyBag() override;
  HRESULT Store(std::u16string name, const VARIANT& value);

  mutable std::mutex mutex_;
  std::map<std::u16string, VARIANT, std::less<>> values_;
};

}  // namespace host::memory
