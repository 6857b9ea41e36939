// GUIDs as text: StringFromGUID2 (braces, upper case) and the RPC runtime's UUID strings.
#include <cstdlib>

#include "platform/FaultInjection.h"
#include "platform/com/GuidText.h"

namespace {

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx": 32 digits and 4 hyphens.
constexpr int kUuidLength = 36;
constexpr int kBracedLength = kUuidLength + 2;

// Writes the 36 characters of the GUID, no terminator.
void FormatGuid(REFGUID guid, WCHAR* out, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits go out from the highest four bits down, with leading zeros kept: put(0x1F, 4) shifts by
  // 12, 8, 4 and 0 and writes 001F. `out` is captured by reference, so each call continues where
  // the last one stopped.
  auto put = [&](std::uint64_t value, int count) {
    for (int shift = (count - 1) * 4; shift >= 0; shift -= 4) *out++ = digits[(value >> shift) & 0xF];
  };
  put(guid.Data1, 8);
  *out++ = u'-';
  put(guid.Data2, 4);
  *out++ = u'-';
  put(guid.Data3, 4);
  *out++ = u'-';
  // Data4 is a byte array, written in index order: two bytes form the fourth group, the other six
  // the last.
  put(guid.Data4[0], 2);
  put(guid.Data4[1], 2);
  *out++ = u'-';
  for (int i = 2; i < 8; ++i) put(guid.Data4[i], 2);
}

int HexValue(WCHAR unit) {
  if (unit >= u'0' && unit <= u'9') return unit - u'0';
  if (unit >= u'a' && unit <= u'f') return unit - u'a' + 10;
  if (unit >= u'A' && unit <= u'F') return unit - u'A' + 10;
  return -1;
}

// Reads `count` hexadecimal digits; false at anything else.
bool ReadHex(const WCHAR*& text, int count, std::uint64_t* value) {
  std::uint64_t result = 0;
  for (int i = 0; i < count; ++i) {
    // A terminator is not a digit either, so reading stops there and never runs past the end of a
    // short string.
    const int digit = HexValue(*text++);
    if (digit < 0) return false;
    result = (result << 4) | static_cast<std::uint64_t>(digit);
  }
  *value = result;
  return true;
}

}  // namespace

// `size` counts characters, not bytes. The result includes the terminator, so it is 39 on success
// and 0 when the buffer is null or too small.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int size) {
  LONG ignored;
  if (platform::faults::ShouldFail(platform::faults::Call::StringFromGUID2, &ignored)) return 0;
  if (text == nullptr || size < kBracedLength + 1) return 0;
  text[0] = u'{';
  FormatGuid(guid, text + 1, true);
  text[kBracedLength - 1] = u'}';
  text[kBracedLength] = u'\0';
  return kBracedLength + 1;
}

RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* text) {
  if (text == nullptr) return RPC_S_INVALID_ARG;
  *text = nullptr;
  LONG code;
  if (platform::faults::ShouldFail(platform::faults::Call::UuidToStringW, &code)) return code;
  if (uuid == nullptr) return RPC_S_INVALID_ARG;
  // The caller owns this block and gives it back through RpcStringFreeW, whose free matches this
  // malloc.
  auto* made = static_cast<WCHAR*>(std::malloc((kUuidLength + 1) * sizeof(WCHAR)));
  if (made == nullptr) return RPC_S_OUT_OF_MEMORY;
  FormatGuid(*uuid, made, false);
  made[kUuidLength] = u'\0';
  *text = made;
  return RPC_S_OK;
}

RPC_STATUS RpcStringFreeW(RPC_WSTR* text) {
  if (text == nullptr) return RPC_S_INVALID_ARG;
  // The string goes even when a failure is armed: the switch reports a failure, it
  // does not make the caller leak.
  std::free(*text);
  *text = nullptr;
  LONG code;
  if (platform::faults::ShouldFail(platform::faults::Call::RpcStringFreeW, &code)) return code;
  return RPC_S_OK;
}

RPC_STATUS UuidFromStringW(RPC_WSTR text, UUID* uuid) {
  if (uuid == nullptr) return RPC_S_INVALID_ARG;
  if (text == nullptr) {
    *uuid = GUID_NULL;
    return RPC_S_OK;
  }
  const WCHAR* at = text;
  std::uint64_t data1, data2, data3, clock, node;
  // The checks run left to right and stop at the first mismatch, so nothing after an early
  // terminator is read. The last one rejects trailing text; a leading brace already fails as a
  // digit. `*uuid` is untouched on failure.
  if (!ReadHex(at, 8, &data1) || *at++ != u'-' || !ReadHex(at, 4, &data2) || *at++ != u'-' ||
      !ReadHex(at, 4, &data3) || *at++ != u'-' || !ReadHex(at, 4, &clock) || *at++ != u'-' ||
      !ReadHex(at, 12, &node) || *at != u'\0') {
    return RPC_S_INVALID_STRING_UUID;
  }
  UUID parsed;
  parsed.Data1 = static_cast<std::uint32_t>(data1);
  parsed.Data2 = static_cast<std::uint16_t>(data2);
  parsed.Data3 = static_cast<std::uint16_t>(data3);
  // The fourth group was read as one number, so its high byte comes first: 12ab gives 0x12, then
  // 0xab.
  parsed.Data4[0] = static_cast<std::uint8_t>(clock >> 8);
  parsed.Data4[1] = static_cast<std::uint8_t>(clock);
  // Twelve digits fill 48 bits; shifts of 40 down to 0 take the bytes in the order they were
  // written.
  for (int i = 0; i < 6; ++i) parsed.Data4[2 + i] = static_cast<std::uint8_t>(node >> (40 - 8 * i));
  *uuid = parsed;
  return RPC_S_OK;
}
