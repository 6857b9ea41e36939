// What the JPEG and the PNG writers share: where the bytes go and what every image's headers say.
#pragma once

#include <cstddef>

#include "platform/com/HResult.h"

namespace platform::imaging {

// Takes the image's bytes, in order. A failure code stops the image.
class EncoderSink {
 public:
  virtual ~EncoderSink() = default;
  virtual HRESULT Write(const BYTE* data, std::size_t size) noexcept = 0;
};

// The image's size, resolution and orientation, whatever its format.
struct ImageHeaders {
  UINT width = 0;
  UINT height = 0;
  // Dots per inch across and down.
  double dpiX = 96.0;
  double dpiY = 96.0;
  // 1 for pixels shown as stored; other EXIF values add EXIF data.
  UINT exifOrientation = 1;
};

}  // namespace platform::imaging
