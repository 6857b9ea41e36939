// UniqueValue: owns one platform value (a BSTR, a VARIANT) and frees it on every way out.
// UniqueBstr is also the owning string holder for text a platform call hands out.
#pragma once

#include <utility>

#include "platform/com/Automation.h"

// Traits give Init (make the value empty) and Close (free it and leave it empty or not;
// Init follows).
template <typename T, typename Traits>
class UniqueValue {
 public:
  UniqueValue() noexcept { Traits::Init(held); }
  // Adopts a value the caller owned.
  explicit UniqueValue(T value) noexcept : held(value) {}
  UniqueValue(UniqueValue&& other) noexcept : held(other.held) { Traits::Init(other.held); }
  UniqueValue& operator=(UniqueValue&& other) noexcept {
    if (this != &other) {
      Reset();
      held = other.held;
      Traits::Init(other.held);
    }
    return *this;
  }
  UniqueValue(const UniqueValue&) = delete;
  UniqueValue& operator=(const UniqueValue&) = delete;
  ~UniqueValue() { Traits::Close(held); }

  T& Get() noexcept { return held; }
  const T& Get() const noexcept { return held; }

  // For out-parameters: frees what is held, then hands out the empty value.
  T* Put() noexcept {
    Reset();
    return &held;
  }

  void Reset() noexcept {
    Traits::Close(held);
    Traits::Init(held);
  }

  // Gives the value up; the caller owns it then.
  [[nodiscard]] T Release() noexcept {
    T value = held;
    Traits::Init(held);
    return value;
  }

 private:
  T held;
};

struct BstrTraits {
  static void Init(BSTR& value) noexcept { value = nullptr; }
  static void Close(BSTR& value) noexcept { SysFreeString(value); }
};

struct VariantTraits {
  static void Init(VARIANT& value) noexcept { VariantInit(&value); }
  // A VARIANT whose tag is unknown cannot be cleared; it is left for Init to overwrite.
  static void Close(VARIANT& value) noexcept { static_cast<void>(VariantClear(&value)); }
};

using UniqueBstr = UniqueValue<BSTR, BstrTraits>;
using UniqueVariant = UniqueValue<VARIANT, VariantTraits>;
