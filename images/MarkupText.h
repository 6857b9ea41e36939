// MarkupText: a page's markup bytes seen as the characters of the encoding they are in.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/com/Types.h"

enum class MarkupEncoding {
  Utf8,     // a UTF-8 byte-order mark, a declaration naming UTF-8, or none (XML's default)
  Utf16LE,  // a byte-order mark, or "<?" in UTF-16 without one
  Utf16BE,
  Ansi,     // declares another encoding: taken as the thread's ANSI code page
};

// After a code-page conversion gave nothing: raises std::bad_alloc when it was memory
// that was lacking (the last error ERROR_NOT_ENOUGH_MEMORY), so that a name or a
// reference is not taken for one that cannot be converted. Returns otherwise.
void ThrowIfConversionLackedMemory();

// Which encoding the markup's first bytes (mark, declaration) give.
MarkupEncoding DetectMarkupEncoding(std::string_view markup);

// Code units over the bytes: bytes for the 8-bit encodings, 16-bit units (in the
// markup's byte order) for UTF-16, whose odd last byte, if any, belongs to no unit.
// Does not own the bytes.
class MarkupText {
 public:
  // Double-byte characters are told apart in the process's ANSI code page.
  MarkupText(std::string_view bytes, MarkupEncoding encoding);

  MarkupEncoding Encoding() const { return encoding_; }
  std::size_t Size() const { return size_; }
  char16_t At(std::size_t unit) const;
  // Where a unit starts in the bytes, and how many bytes a unit index range covers.
  std::size_t ByteOffset(std::size_t unit) const { return unit * width_; }
  std::size_t UnitWidth() const { return width_; }
  // How many units the character at `unit` takes: 2 for a lead byte of a double-byte
  // code page, else 1. No match or reference starts inside a character.
  std::size_t CharacterUnits(std::size_t unit) const;
  bool StartsWith(std::size_t unit, std::string_view ascii) const;
  // The characters of a unit range as UTF-16. Raises std::bad_alloc.
  std::u16string Decode(std::size_t begin, std::size_t end) const;
  // `text` in this encoding (the thread's ANSI code page for Ansi). Empty when a
  // non-empty text cannot be converted: the caller must treat that as a failure.
  // Raises std::bad_alloc.
  std::string Encode(std::u16string_view text) const;

 private:
  std::string_view bytes_;
  MarkupEncoding encoding_;
  std::size_t width_;
  std::size_t size_;
  bool doubleByte_ = false;
  std::array<bool, 256> leadBytes_{};
};
