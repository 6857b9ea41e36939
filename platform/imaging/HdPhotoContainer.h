// The HD Photo container's tag table, read and checked before any codec sees the data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/com/Guid.h"

namespace platform::imaging {

struct ByteRange {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

// Everything the decoder takes from the container. Ranges lie inside the data.
struct HdPhotoContainer {
  GUID pixelFormat{};
  ByteRange image;
  // Alpha kept as a second codestream; only for pixel formats with alpha.
  std::optional<ByteRange> planarAlpha;
  std::optional<ByteRange> iccProfile;
  // How the stored pixels are to be shown: 0 as stored, 1 flipped vertically, 2 flipped
  // horizontally, 3 both, 4 to 7 the same after a quarter turn clockwise.
  std::uint8_t orientation = 0;
  // Dots per inch; 96 where the container gives none or nonsense.
  double dpiX = 96.0;
  double dpiY = 96.0;
};

// Reads the header and the tag table. WINCODEC_ERR_BADHEADER for a malformed table or an
// offset outside the data, WINCODEC_ERR_BADIMAGE when the image data is cut short or is
// not a codestream, WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT for a format with no JPEG mapping.
HdPhotoContainer ReadHdPhotoContainer(std::span<const std::uint8_t> data);

}  // namespace platform::imaging
