// Text and bytes for the in-memory pipeline: UTF-16/UTF-8 conversion, BSTR copies, names of codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/Automation.h"

namespace host::memory {

// A part's content.
using Bytes = std::vector<BYTE>;

Bytes ToBytes(std::string_view text);
std::string ToString(const Bytes& bytes);

// UTF-16 to UTF-8 for journals and messages; an unpaired surrogate becomes U+FFFD.
std::string Utf8(std::u16string_view text);
// Null gives "(null)", so that journals show the difference from an empty text.
std::string Utf8(LPCWSTR text);
std::u16string Utf16(std::string_view utf8);

// A new BSTR holding `text` (embedded NULs kept); throws std::bad_alloc when the platform
// cannot allocate it.
BSTR NewBstr(std::u16string_view text);
// The text of a BSTR, by its length; empty for null.
std::u16string FromBstr(BSTR text);

// The code as eight hexadecimal digits: "0x80070490".
std::string HResultText(HRESULT code);
// "IID_IFixedPage" for the pipeline's and COM's identifiers, else the GUID in braces.
std::string IidName(REFIID iid);

}  // namespace host::memory
