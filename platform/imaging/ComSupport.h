// COM plumbing for the imaging objects: an owning interface pointer and a reference-counted base.
#pragma once

#include <atomic>
#include <new>
#include <utility>

#include "ImagingError.h"
#include "platform/com/Unknown.h"
#include "platform/imaging/ImagingInterfaces.h"

namespace platform::imaging {

// Holds one reference. Put() releases what is held and hands out the slot, for
// out-parameters; CopyTo adds a reference for the receiver.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  // Takes a new reference on `object`.
  explicit ComRef(T* object) : object_(object) {
    if (object_ != nullptr) object_->AddRef();
  }
  ComRef(const ComRef& other) : ComRef(other.object_) {}
  ComRef(ComRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ComRef& operator=(ComRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ComRef() { Reset(); }

  // Takes over a reference the caller owns.
  static ComRef Adopt(T* object) {
    ComRef ref;
    ref.object_ = object;
    return ref;
  }

  T* Get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  T** Put() {
    Reset();
    return &object_;
  }
  void Reset() {
    if (T* old = std::exchange(object_, nullptr)) old->Release();
  }
  T* Detach() { return std::exchange(object_, nullptr); }
  void CopyTo(T** target) const {
    if (object_ != nullptr) object_->AddRef();
    *target = object_;
  }

 private:
  T* object_ = nullptr;
};

// The identifiers an interface answers to: its own and those of the interfaces it extends.
template <typename I>
struct InterfaceIds;
template <>
struct InterfaceIds<IWICImagingFactory> {
  static bool Match(REFIID iid) { return IsEqualIID(iid, IID_IWICImagingFactory); }
};
template <>
struct InterfaceIds<IWICBitmapDecoder> {
  static bool Match(REFIID iid) { return IsEqualIID(iid, IID_IWICBitmapDecoder); }
};
template <>
struct InterfaceIds<IWICBitmapFrameDecode> {
  static bool Match(REFIID iid) {
    return IsEqualIID(iid, IID_IWICBitmapFrameDecode) || IsEqualIID(iid, IID_IWICBitmapSource);
  }
};
template <>
struct InterfaceIds<IWICBitmapEncoder> {
  static bool Match(REFIID iid) { return IsEqualIID(iid, IID_IWICBitmapEncoder); }
};
template <>
struct InterfaceIds<IWICBitmapFrameEncode> {
  static bool Match(REFIID iid) { return IsEqualIID(iid, IID_IWICBitmapFrameEncode); }
};
template <>
struct InterfaceIds<IClassFactory> {
  static bool Match(REFIID iid) { return IsEqualIID(iid, IID_IClassFactory); }
};

// Reference counting and QueryInterface for a class implementing `Interfaces`; the first
// one also stands for IUnknown. Objects start with one reference, owned by the creator.
template <typename First, typename... Others>
class ComObject : public First, public Others... {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    IUnknown* found = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || InterfaceIds<First>::Match(iid)) {
      found = static_cast<First*>(this);
    } else {
      ((found == nullptr && InterfaceIds<Others>::Match(iid) ? (found = static_cast<Others*>(this)) : found), ...);
    }
    if (found == nullptr) return E_NOINTERFACE;
    found->AddRef();
    *object = found;
    return S_OK;
  }
  ULONG AddRef() noexcept override { return count_.fetch_add(1) + 1; }
  ULONG Release() noexcept override {
    ULONG left = count_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> count_{1};
};

// Makes an object and hands its first reference to a ComRef of `Interface`.
template <typename Interface, typename Object, typename... Args>
ComRef<Interface> MakeComObject(Args&&... args) {
  return ComRef<Interface>::Adopt(new Object(std::forward<Args>(args)...));
}

// Out-parameter convention: check, clear, fill last.
template <typename T>
T** CheckedOut(T** out) {
  if (out == nullptr) Fail(E_INVALIDARG, "null out-parameter");
  *out = nullptr;
  return out;
}

}  // namespace platform::imaging
