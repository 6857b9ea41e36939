/*
 * Keeps named VARIANTs in a map and moves values in and out by deep copy, so caller and bag never
 * share ownership of a value. The setup setters build a VARIANT and pass it through Set to Store;
 * AddProperty ends in Store as well, but reports failure as an HRESULT where Set throws. Values
 * that leave the map are taken out under the mutex and cleared after it is released, because
 * clearing an interface value runs its Release.
 */
#include "host/memory/PropertyBag.h"

#include <new>
#include <stdexcept>

#include "host/memory/Text.h"

namespace host::memory {

namespace {

// Gives the numeric tag, so a string value (VT_BSTR, 8) is journaled as "vt=8".
std::string TypeText(VARTYPE type) { return "vt=" + std::to_string(type); }

}  // namespace

Ref<PropertyBag> PropertyBag::Create(std::shared_ptr<Journal> journal) {
  return Ref<PropertyBag>::Adopt(new PropertyBag(std::move(journal)));
}

PropertyBag::PropertyBag(std::shared_ptr<Journal> journal) : ObjectCore(std::move(journal), "bag", nullptr) {}

// The map would drop the VARIANTs as plain structs, so each is cleared here to free its BSTR or
// release its interface.
PropertyBag::~PropertyBag() {
  for (auto& [name, value] : values_) {
    VariantClear(&value);
  }
}

// Adds or replaces. The copy is made first and outside the lock, so a failed VariantCopy leaves
// any earlier value of that name in place.
HRESULT PropertyBag::Store(std::u16string name, const VARIANT& value) {
  VARIANT copy;
  VariantInit(&copy);
  HRESULT hr = VariantCopy(&copy, &value);
  if (FAILED(hr)) {
    return hr;
  }
  VARIANT old;
  VariantInit(&old);
  {
    std::lock_guard lock(mutex_);
    auto found = values_.find(name);
    if (found == values_.end()) {
      try {
        // The struct is copied bit by bit, so from here the map owns what copy holds and copy must
        // not be cleared. If emplace throws, the map took nothing and the catch block frees it.
        values_.emplace(std::move(name), copy);
      } catch (...) {
        VariantClear(&copy);
        throw;
      }
      return S_OK;
    }
    // Ownership changes hands by plain assignment: old takes the previous value, the map takes the
    // new one.
    old = found->second;
    found->second = copy;
  }
  // Released outside the lock: an interface's Release may call back into the bag.
  VariantClear(&old);
  return S_OK;
}

void PropertyBag::Set(std::u16string name, const VARIANT& value) {
  HRESULT hr = Store(std::move(name), value);
  if (hr == E_OUTOFMEMORY) {
    throw std::bad_alloc();
  }
  if (FAILED(hr)) {
    throw std::runtime_error("VariantCopy failed with " + HResultText(hr));
  }
}

// The BSTR made here is temporary, since Set stores a copy of its own; it is therefore cleared on
// success and on failure alike.
void PropertyBag::SetString(std::u16string name, std::u16string_view text) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = NewBstr(text);
  try {
    Set(std::move(name), value);
  } catch (...) {
    VariantClear(&value);
    throw;
  }
  VariantClear(&value);
}

void PropertyBag::SetNullString(std::u16string name) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = nullptr;
  Set(std::move(name), value);
}

void PropertyBag::SetUnknown(std::u16string name, IUnknown* object) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_UNKNOWN;
  value.punkVal = object;
  // Not cleared: it holds no reference of its own, Set takes one for the bag.
  Set(std::move(name), value);
}

// The number lies inside the VARIANT itself, so there is nothing to free afterwards.
void PropertyBag::SetInt32(std::u16string name, LONG number) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_I4;
  value.lVal = number;
  Set(std::move(name), value);
}

void PropertyBag::SetIntPtr(std::u16string name, INT_PTR number) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_INT_PTR;
  value.intPtrVal = number;
  Set(std::move(name), value);
}

bool PropertyBag::Has(std::u16string_view name) const {
  std::lock_guard lock(mutex_);
  return values_.find(name) != values_.end();
}

std::size_t PropertyBag::Size() const {
  std::lock_guard lock(mutex_);
  return values_.size();
}

// VT_EMPTY is also the answer for a stored value that is itself empty; Has tells the two apart.
VARTYPE PropertyBag::TypeOf(std::u16string_view name) const {
  std::lock_guard lock(mutex_);
  auto found = values_.find(name);
  return found == values_.end() ? static_cast<VARTYPE>(VT_EMPTY) : found->second.vt;
}

HRESULT PropertyBag::QueryInterface(REFIID iid, void** object) noexcept {
  return Query(iid, object, {{&IID_IPrintPipelinePropertyBag, static_cast<IPrintPipelinePropertyBag*>(this)},
                             {&IID_IUnknown, static_cast<IPrintPipelinePropertyBag*>(this)}});
}

HRESULT PropertyBag::AddProperty(LPCWSTR name, const VARIANT* value) noexcept {
  return Run("AddProperty", [&] { return CallArgs{Utf8(name)}; }, [&](CallRecord& record) -> HRESULT {
    if (name == nullptr || value == nullptr) {
      return E_POINTER;
    }
    // Journaled before the copy is tried, so the type is on record even when Store fails.
    record.Output(TypeText(value->vt));
    return Store(name, *value);
  });
}

// The caller's VARIANT must be initialized before the call, because VariantClear reads its type
// tag to decide what to free.
HRESULT PropertyBag::GetProperty(LPCWSTR name, VARIANT* value) noexcept {
  return Run("GetProperty", [&] { return CallArgs{Utf8(name)}; }, [&](CallRecord& record) -> HRESULT {
    if (name == nullptr || value == nullptr) {
      return E_POINTER;
    }
    VARIANT copy;
    VariantInit(&copy);
    {
      // Copied under the lock, so that a concurrent replacement cannot clear it midway.
      std::lock_guard lock(mutex_);
      auto found = values_.find(std::u16string_view(name));
      if (found == values_.end()) {
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
      }
      record.Output(TypeText(found->second.vt));
      HRESULT hr = VariantCopy(&copy, &found->second);
      if (FAILED(hr)) {
        return hr;
      }
    }
    // The caller's old value is cleared outside the lock: its Release may call the bag.
    HRESULT hr = VariantClear(value);
    // The fetched copy belongs to nobody yet, so it is freed before the error is returned.
    if (FAILED(hr)) {
      VariantClear(&copy);
      return hr;
    }
    *value = copy;
    return S_OK;
  });
}

// The result is a BOOL, so the HRESULT given to Run does not reach the caller: a null name and a
// missing one both answer FALSE.
BOOL PropertyBag::DeleteProperty(LPCWSTR name) noexcept {
  bool deleted = false;
  Run("DeleteProperty", [&] { return CallArgs{Utf8(name)}; }, [&](CallRecord& record) -> HRESULT {
    if (name == nullptr) {
      return E_POINTER;
    }
    VARIANT old;
    VariantInit(&old);
    {
      std::lock_guard lock(mutex_);
      auto found = values_.find(std::u16string_view(name));
      if (found != values_.end()) {
        // Erasing the entry does not clear its VARIANT, so the value is saved here and cleared
        // once the lock is gone.
        old = found->second;
        values_.erase(found);
        deleted = true;
      }
    }
    VariantClear(&old);
    record.Output(deleted ? "deleted" : "missing");
    return S_OK;
  });
  return deleted ? TRUE : FALSE;
}

}  // namespace host::memory
