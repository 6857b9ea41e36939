/*
 * Converts text between UTF-16, UTF-8 and BSTRs, and turns result codes and interface identifiers
 * into readable strings. Both converters work one code point at a time: they decode and check the
 * input, then pass the value to an append helper that encodes it without checks of its own.
 * Malformed input never fails a conversion; it yields U+FFFD and decoding goes on. The functions
 * share no mutable state, only a constant table of identifier names.
 */
#include "host/memory/Text.h"

#include <cstdio>
#include <new>

#include "pipeline/FilterPipeline.h"
#include "platform/com/Stream.h"

namespace host::memory {

namespace {

// Expects a code point that is no surrogate and at most 0x10FFFF; Utf8 replaces lone surrogates
// before calling. The lead byte carries the top bits and each further byte six more: U+20AC gives
// 0xE0|0x2, 0x80|0x02, 0x80|0x2C, that is E2 82 AC.
void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t code) {
  if (code < 0x10000) {
    out += static_cast<char16_t>(code);
  } else {
    // Taking off 0x10000 leaves 20 bits, ten for each surrogate. U+1F600 becomes 0xF600, whose
    // halves 0x3D and 0x200 give D83D DE00.
    code -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (code >> 10));
    out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

struct NamedIid {
  const IID* iid;
  const char* name;
};

// IidName searches this table in order; an identifier without an entry is printed as a GUID, so a
// new interface needs a line here to show by name.
constexpr NamedIid kIidNames[] = {
    {&IID_IUnknown, "IID_IUnknown"},
    {&IID_IClassFactory, "IID_IClassFactory"},
    {&IID_IStream, "IID_IStream"},
    {&IID_ISequentialStream, "IID_ISequentialStream"},
    {&IID_IPrintReadStream, "IID_IPrintReadStream"},
    {&IID_IPrintWriteStream, "IID_IPrintWriteStream"},
    {&IID_IPrintReadStreamFactory, "IID_IPrintReadStreamFactory"},
    {&IID_IPartBase, "IID_IPartBase"},
    {&IID_IXpsDocument, "IID_IXpsDocument"},
    {&IID_IFixedDocumentSequence, "IID_IFixedDocumentSequence"},
    {&IID_IFixedDocument, "IID_IFixedDocument"},
    {&IID_IFixedPage, "IID_IFixedPage"},
    {&IID_IPartImage, "IID_IPartImage"},
    {&IID_IPartPrintTicket, "IID_IPartPrintTicket"},
    {&IID_IPartDiscardControl, "IID_IPartDiscardControl"},
    {&IID_IPartFont, "IID_IPartFont"},
    {&IID_IPartColorProfile, "IID_IPartColorProfile"},
    {&IID_IPartResourceDictionary, "IID_IPartResourceDictionary"},
    {&IID_IPartThumbnail, "IID_IPartThumbnail"},
    {&IID_IXpsPartIterator, "IID_IXpsPartIterator"},
    {&IID_IXpsDocumentProvider, "IID_IXpsDocumentProvider"},
    {&IID_IXpsDocumentConsumer, "IID_IXpsDocumentConsumer"},
    {&IID_IPrintPipelineFilter, "IID_IPrintPipelineFilter"},
    {&IID_IInterFilterCommunicator, "IID_IInterFilterCommunicator"},
    {&IID_IPrintPipelinePropertyBag, "IID_IPrintPipelinePropertyBag"},
    {&IID_IPrintPipelineManagerControl, "IID_IPrintPipelineManagerControl"},
    {&IID_IPrintPipelineProgressReport, "IID_IPrintPipelineProgressReport"},
    {&IID_IXpsRasterizationFactory, "IID_IXpsRasterizationFactory"},
    {&IID_IImgErrorInfo, "IID_IImgErrorInfo"},
};

}  // namespace

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string ToString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string Utf8(std::u16string_view text) {
  std::string out;
  // Only a first guess: a single UTF-16 unit can need up to three bytes, and the string then
  // grows.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    // The bound is tested before text[i + 1] is read, so a high surrogate at the very end falls
    // through to the replacement branch.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      // The reverse of the split in AppendUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600. The extra ++i skips the low half, which would otherwise be replaced as unpaired.
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit < 0xE000) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

std::string Utf8(LPCWSTR text) { return text == nullptr ? std::string("(null)") : Utf8(std::u16string_view(text)); }

std::u16string Utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto lead = static_cast<unsigned char>(utf8[i]);
    // The lead byte's high bits tell how many continuation bytes follow. The value 4 marks a byte
    // that cannot start a sequence, such as a stray continuation byte 0x82, and makes `valid`
    // false below.
    std::size_t extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : 4;
    char32_t code = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
    // Keeps the loop inside the input: for E2 82 at the end, 0 + 2 < 2 is false, so the missing
    // third byte is not read.
    bool valid = extra < 4 && i + extra < utf8.size();
    for (std::size_t k = 1; valid && k <= extra; ++k) {
      auto next = static_cast<unsigned char>(utf8[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    if (!valid || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) {
      AppendUtf16(out, kReplacement);
      // Skips just the one byte, so that valid text after a broken lead survives: E2 41 42 gives
      // U+FFFD, then "AB".
      ++i;
      continue;
    }
    AppendUtf16(out, code);
    i += extra + 1;
  }
  return out;
}

BSTR NewBstr(std::u16string_view text) {
  BSTR bstr = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  // Failing here keeps a lack of memory apart from an empty text, since FromBstr reads a null BSTR
  // as empty. The caller owns the result and frees it with SysFreeString.
  if (bstr == nullptr) {
    throw std::bad_alloc();
  }
  return bstr;
}

std::u16string FromBstr(BSTR text) {
  if (text == nullptr) {
    return {};
  }
  return std::u16string(text, SysStringLen(text));
}

std::string HResultText(HRESULT code) {
  char text[16];
  // "0x", eight digits and the terminator take 11 of the 16 characters.
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

std::string IidName(REFIID iid) {
  for (const NamedIid& named : kIidNames) {
    if (IsEqualIID(*named.iid, iid)) {
      return named.name;
    }
  }
  // The braced form is 38 characters plus the terminator, so it fits.
  char text[48];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", iid.Data1, iid.Data2,
                iid.Data3, iid.Data4[0], iid.Data4[1], iid.Data4[2], iid.Data4[3], iid.Data4[4], iid.Data4[5],
                iid.Data4[6], iid.Data4[7]);
  return text;
}

}  // namespace host::memory
