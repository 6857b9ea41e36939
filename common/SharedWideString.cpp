/*
 * Keeps a BSTR and its interlocked use count in one heap record that handles point to. Copying
 * raises the count, moving hands over the pointer without touching it, and Let drops a handle's
 * share, freeing text and record at zero. Length and the comparison read through Get, which gives
 * null when there is no record.
 */
#include "common/SharedWideString.h"

#include <algorithm>
#include <utility>

#include "common/ComError.h"
#include "platform/com/Interlocked.h"

struct SharedWideString::Record {
  LONG volatile useCount;
  BSTR text;
};

SharedWideString::SharedWideString(const WCHAR* text) {
  auto* record = new Record{1, nullptr};
  record->text = SysAllocString(text);
  // A null text also gives a null BSTR, so only a non-null text signals failure here. The
  // destructor does not run when a constructor throws, hence the explicit delete.
  if (text != nullptr && record->text == nullptr) {
    delete record;
    throw com_error(E_OUTOFMEMORY);
  }
  shared = record;
}

SharedWideString::SharedWideString(const SharedWideString& other) noexcept : shared(other.shared) {
  if (shared != nullptr) {
    InterlockedIncrement(&shared->useCount);
  }
}

SharedWideString::SharedWideString(SharedWideString&& other) noexcept
    : shared(std::exchange(other.shared, nullptr)) {}

SharedWideString& SharedWideString::operator=(const SharedWideString& other) noexcept {
  if (shared != other.shared) {
    // The copy takes its reference first; after the swap its destructor drops the old record.
    SharedWideString copy(other);
    std::swap(shared, copy.shared);
  }
  return *this;
}

SharedWideString& SharedWideString::operator=(SharedWideString&& other) noexcept {
  if (this != &other) {
    Let();
    shared = std::exchange(other.shared, nullptr);
  }
  return *this;
}

SharedWideString::~SharedWideString() { Let(); }

void SharedWideString::Let() noexcept {
  Record* record = std::exchange(shared, nullptr);
  if (record != nullptr && InterlockedDecrement(&record->useCount) == 0) {
    SysFreeString(record->text);
    delete record;
  }
}

BSTR SharedWideString::Get() const noexcept { return shared != nullptr ? shared->text : nullptr; }

UINT SharedWideString::Length() const noexcept { return SysStringLen(Get()); }

LONG SharedWideString::UseCountForTesting() const noexcept {
  // Exchanging 0 for 0 leaves the count unchanged and returns it atomically.
  return shared != nullptr ? InterlockedCompareExchange(&shared->useCount, 0, 0) : 0;
}

std::strong_ordering operator<=>(const SharedWideString& left, const SharedWideString& right) noexcept {
  const BSTR a = left.Get();
  const BSTR b = right.Get();
  if (a == nullptr || b == nullptr) {
    // false orders before true, so null sorts even before an empty text.
    return (a != nullptr) <=> (b != nullptr);
  }
  const UINT lengthA = SysStringLen(a);
  const UINT lengthB = SysStringLen(b);
  const UINT shorter = std::min(lengthA, lengthB);
  for (UINT i = 0; i < shorter; ++i) {
    const auto unitA = static_cast<std::uint16_t>(a[i]);
    const auto unitB = static_cast<std::uint16_t>(b[i]);
    if (unitA != unitB) {
      return unitA <=> unitB;
    }
  }
  // "ab" against "abc" matches for two units, then 2 <=> 3 gives less.
  return lengthA <=> lengthB;
}
