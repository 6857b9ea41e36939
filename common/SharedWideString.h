// SharedWideString: a reference-counted wide string whose copies share one record.
#pragma once

#include <compare>

#include "platform/com/Automation.h"

// A handle to a shared record holding a BSTR copy of a text and a use count. Copies share
// the record (interlocked count); the last handle frees the text and the record. A
// default-made handle has no record and behaves as a null text.
class SharedWideString {
 public:
  SharedWideString() noexcept = default;
  // Copies `text` up to its first NUL. Raises std::bad_alloc when the record cannot be
  // had and com_error(E_OUTOFMEMORY) when a non-null text cannot be copied. A null text
  // makes a record holding a null BSTR.
  explicit SharedWideString(const WCHAR* text);
  SharedWideString(const SharedWideString& other) noexcept;
  SharedWideString(SharedWideString&& other) noexcept;
  SharedWideString& operator=(const SharedWideString& other) noexcept;
  SharedWideString& operator=(SharedWideString&& other) noexcept;
  ~SharedWideString();

  // The shared text: borrowed, valid while a handle to the record lives; null when
  // there is no record or the record holds a null text.
  BSTR Get() const noexcept;
  // Code units of the text (0 for a null text).
  UINT Length() const noexcept;
  bool HasRecord() const noexcept { return shared != nullptr; }
  // Handles sharing this record, for tests (0 without a record).
  LONG UseCountForTesting() const noexcept;

  // A null text sorts before every other text, and two null texts are equal; otherwise
  // code units compare as unsigned 16-bit values and a prefix sorts before the longer text.
  friend std::strong_ordering operator<=>(const SharedWideString& left, const SharedWideString& right) noexcept;
  friend bool operator==(const SharedWideString& left, const SharedWideString& right) noexcept {
    return (left <=> right) == 0;
  }

 private:
  struct Record;
  void Let() noexcept;

  Record* shared = nullptr;
};
