// ComPtr<I>: holds one reference to a COM interface and releases it on every way out.
#pragma once

#include <cstddef>
#include <utility>

#include "common/ComError.h"
#include "platform/com/Unknown.h"

template <typename I>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}
  // Takes a reference of its own; the caller keeps its own.
  explicit ComPtr(I* pointer) noexcept : pointer_(pointer) { AddRefHeld(); }
  ComPtr(const ComPtr& other) noexcept : pointer_(other.pointer_) { AddRefHeld(); }
  ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  ~ComPtr() { Reset(); }

  ComPtr& operator=(const ComPtr& other) noexcept {
    ComPtr(other).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).Swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }

  I* Get() const noexcept { return pointer_; }
  explicit operator bool() const noexcept { return pointer_ != nullptr; }

  // A use of the interface; raises com_error(E_POINTER) when nothing is held.
  I* operator->() const {
    if (pointer_ == nullptr) {
      throw com_error(E_POINTER);
    }
    return pointer_;
  }
  I& operator*() const { return *operator->(); }

  // For out-parameters: releases what is held, then hands out the empty slot.
  I** Put() noexcept {
    Reset();
    return &pointer_;
  }
  // The same slot for out-parameters typed void** (QueryInterface, GetNewEmptyPart).
  void** PutVoid() noexcept { return reinterpret_cast<void**>(Put()); }

  // Adopts a reference the caller owned, without AddRef.
  void Attach(I* pointer) noexcept {
    Reset();
    pointer_ = pointer;
  }
  // Gives up the reference without Release; the caller owns it then.
  [[nodiscard]] I* Detach() noexcept { return std::exchange(pointer_, nullptr); }

  // Writes the pointer with one new reference to *target (null when nothing is held).
  HRESULT CopyTo(I** target) const noexcept {
    if (target == nullptr) {
      return E_POINTER;
    }
    *target = pointer_;
    AddRefHeld();
    return S_OK;
  }

  void Reset() noexcept {
    if (I* old = std::exchange(pointer_, nullptr)) {
      old->Release();
    }
  }

  void Swap(ComPtr& other) noexcept { std::swap(pointer_, other.pointer_); }

 private:
  void AddRefHeld() const noexcept {
    if (pointer_ != nullptr) {
      pointer_->AddRef();
    }
  }

  I* pointer_ = nullptr;
};
