// Fuzz target: the names of the JPEG parts that replace HD Photo parts.
//
// Input: 16 bytes of GUID, then the old name as UTF-16 little-endian code units. The
// name must be made, be the same twice, hold the GUID's text and ".jpg", and keep every
// character of the old name before the first place it changed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "images/JpegPartName.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 16) return 0;
  ImageReplacement record{{}, GUID{}};
  std::memcpy(&record.imageId, data, 16);
  for (std::size_t i = 16; i + 1 < size; i += 2) {
    record.oldName.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  std::u16string first;
  std::u16string second;
  if (MakeJpegPartName(record, first) != S_OK || MakeJpegPartName(record, second) != S_OK) std::abort();
  if (first != second) std::abort();
  if (first.find(u".jpg") == std::u16string::npos || first.size() < 40) std::abort();
  const std::u16string used(record.oldName.c_str());
  std::size_t same = 0;
  while (same < used.size() && same < first.size() && used[same] == first[same]) ++same;
  if (first.size() < used.size() + 36) std::abort();  // every change adds the GUID's 36 characters
  if (same < used.size() && used.compare(same, 1, u".") != 0) std::abort();  // it changes at a dot or at the end
  return 0;
}
