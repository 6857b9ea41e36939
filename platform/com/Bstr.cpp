// BSTR allocation: a 4-byte byte length, the UTF-16 units, then a NUL unit.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "BstrAllocation.h"
#include "platform/FaultInjection.h"

namespace {

using Prefix = std::uint32_t;

// The byte length must fit the prefix, with room left for the prefix and the NUL.
constexpr UINT kMaxLength = (UINT32_MAX - sizeof(Prefix) - sizeof(OLECHAR)) / sizeof(OLECHAR);

// A BSTR points at its first code unit; the prefix just before it is also the start of the malloc
// block.
Prefix* PrefixOf(BSTR text) { return reinterpret_cast<Prefix*>(text) - 1; }

UINT LengthUpToNul(const OLECHAR* text) {
  UINT length = 0;
  while (text[length] != 0) ++length;
  return length;
}

}  // namespace

namespace platform::com {

BSTR AllocateBstr(const OLECHAR* text, UINT length) noexcept {
  // Checked first, so that the byte count below fits the 32-bit prefix.
  if (length > kMaxLength) return nullptr;
  const std::size_t bytes = std::size_t{length} * sizeof(OLECHAR);
  void* block = std::malloc(sizeof(Prefix) + bytes + sizeof(OLECHAR));
  if (block == nullptr) return nullptr;
  auto* prefix = static_cast<Prefix*>(block);
  *prefix = static_cast<Prefix>(bytes);
  auto* units = reinterpret_cast<OLECHAR*>(prefix + 1);
  if (text != nullptr) {
    std::memcpy(units, text, bytes);
  } else {
    std::memset(units, 0, bytes);
  }
  // The NUL is not counted in the prefix: two units store a length of 4 in a block of 4 + 4 + 2 =
  // 10 bytes.
  units[length] = 0;
  return units;
}

}  // namespace platform::com

BSTR SysAllocString(const OLECHAR* text) {
  LONG ignored;
  // Asked before the null check, so a call with null text also counts towards an armed failure.
  if (platform::faults::ShouldFail(platform::faults::Call::SysAllocString, &ignored)) return nullptr;
  if (text == nullptr) return nullptr;
  return platform::com::AllocateBstr(text, LengthUpToNul(text));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  LONG ignored;
  if (platform::faults::ShouldFail(platform::faults::Call::SysAllocString, &ignored)) return nullptr;
  return platform::com::AllocateBstr(text, length);
}

void SysFreeString(BSTR text) {
  // free needs the address malloc returned, which is the prefix and not the text.
  if (text != nullptr) std::free(PrefixOf(text));
}

UINT SysStringLen(BSTR text) {
  // Read from the prefix, so embedded NULs count; a null BSTR has the length of an empty string.
  return text == nullptr ? 0 : *PrefixOf(text) / sizeof(OLECHAR);
}

UINT SysStringByteLen(BSTR text) { return text == nullptr ? 0 : *PrefixOf(text); }
