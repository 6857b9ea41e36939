// CoCreateGuid: random (version 4) GUIDs from the kernel's random source.
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/FaultInjection.h"
#include "platform/com/GuidText.h"

HRESULT CoCreateGuid(GUID* guid) {
  if (guid == nullptr) return E_INVALIDARG;
  LONG code;
  if (platform::faults::ShouldFail(platform::faults::Call::CoCreateGuid, &code)) return code;
  unsigned char bytes[sizeof(GUID)];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return E_FAIL;  // no random source: better no GUID than a guessable one
    }
    filled += static_cast<size_t>(got);
  }
  GUID made;
  std::memcpy(&made, bytes, sizeof made);
  // RFC 4122: version 4 in the high nibble of the third group, variant 10 in the two
  // high bits of the fourth.
  made.Data3 = static_cast<std::uint16_t>((made.Data3 & 0x0FFF) | 0x4000);
  made.Data4[0] = static_cast<std::uint8_t>((made.Data4[0] & 0x3F) | 0x80);
  *guid = made;
  return S_OK;
}
