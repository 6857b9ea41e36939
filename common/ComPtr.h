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
  explicit ComPtr(I* pointer) noexcept : held(pointer) { AddRefHeld(); }
  ComPtr(const ComPtr& other) noexcept : held(other.held) { AddRefHeld(); }
  ComPtr(ComPtr&& other) noexcept : held(std::exchange(other.held, nullptr)) {}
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

  I* Get() const noexcept { return held; }
  explicit operator bool() const noexcept { return held != nullptr; }

  // A use of the interface; raises com_error(E_POINTER) when nothing is held.
  I* operator->() const {
    if (held == nullptr) {
      throw com_error(E_POINTER);
    }
    return held;
  }
  I& operator*() const { return *operator->(); }

  // For out-parameters: releases what is held, then hands out the empty slot.
  I** Put() noexcept {
    Reset();
    return &held;
  }
  // The same slot for out-parameters typed void** (QueryInterface, GetNewEmptyPart).
  void** PutVoid() noexcept { return reinterpret_cast<void**>(Put()); }

  // Adopts a reference the caller owned, without AddRef.
  void Attach(I* pointer) noexcept {
    Reset();
    held = pointer;
  }
  // Gives up the reference without Release; the caller owns it then.
  [[nodiscard]] I* Detach() noexcept { return std::exchange(held, nullptr); }

  // Writes the pointer with one new reference to *target (null when nothing is held).
  HRESULT CopyTo(I** target) const noexcept {
    if (target == nullptr) {
      return E_POINTER;
    }
    *target = held;
    AddRefHeld();
    return S_OK;
  }

  void Reset() noexcept {
    if (I* old = std::exchange(held, nullptr)) {
      old->Release();
    }
  }

  void Swap(ComPtr& other) noexcept { std::swap(held, other.held); }

 private:
  void AddRefHeld() const noexcept {
    if (held != nullptr) {
      held->AddRef();
    }
  }

  I* held = nullptr;
};
