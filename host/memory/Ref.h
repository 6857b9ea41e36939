// Ref<T>: one owned reference to an in-memory pipeline object or interface.
#pragma once

#include <cstddef>
#include <utility>

namespace host::memory {

// Shaped like the filter's ComPtr, but host code does not depend on the filter's common/.
// Null uses are the caller's bug: operator-> does not check.
template <typename T>
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  // Takes a reference of its own; the caller keeps its own.
  explicit Ref(T* pointer) noexcept : pointer_(pointer) { AddRefHeld(); }
  Ref(const Ref& other) noexcept : pointer_(other.pointer_) { AddRefHeld(); }
  Ref(Ref&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  // Converting copy from a derived class's reference.
  template <typename U>
  Ref(const Ref<U>& other) noexcept : pointer_(other.Get()) { AddRefHeld(); }
  ~Ref() { Reset(); }

  Ref& operator=(const Ref& other) noexcept {
    Ref(other).Swap(*this);
    return *this;
  }
  Ref& operator=(Ref&& other) noexcept {
    Ref(std::move(other)).Swap(*this);
    return *this;
  }
  Ref& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }

  // Adopts a reference the caller owned (a creation reference, an out-parameter), no AddRef.
  static Ref Adopt(T* pointer) noexcept {
    Ref ref;
    ref.pointer_ = pointer;
    return ref;
  }

  T* Get() const noexcept { return pointer_; }
  T* operator->() const noexcept { return pointer_; }
  T& operator*() const noexcept { return *pointer_; }
  explicit operator bool() const noexcept { return pointer_ != nullptr; }

  // For out-parameters: releases what is held and hands out the empty slot.
  T** Put() noexcept {
    Reset();
    return &pointer_;
  }
  void** PutVoid() noexcept { return reinterpret_cast<void**>(Put()); }

  // Gives up the reference without Release; the caller owns it then.
  [[nodiscard]] T* Detach() noexcept { return std::exchange(pointer_, nullptr); }

  // Writes the pointer with one new reference (null when nothing is held).
  template <typename U>
  void CopyTo(U** target) const noexcept {
    AddRefHeld();
    *target = pointer_;
  }

  void Reset() noexcept {
    if (T* old = std::exchange(pointer_, nullptr)) {
      old->Release();
    }
  }

  void Swap(Ref& other) noexcept { std::swap(pointer_, other.pointer_); }

 private:
  void AddRefHeld() const noexcept {
    if (pointer_ != nullptr) {
      pointer_->AddRef();
    }
  }

  T* pointer_ = nullptr;
};

template <typename T, typename U>
bool operator==(const Ref<T>& a, const Ref<U>& b) noexcept {
  return a.Get() == b.Get();
}

}  // namespace host::memory
