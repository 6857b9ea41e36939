// The sizes of image the imaging component accepts: a process-wide setting.
#pragma once

#include "platform/com/Types.h"

namespace platform::imaging {

// Images beyond these get WINCODEC_ERR_IMAGESIZEOUTOFRANGE, from the decoder before any
// pixel is decoded and from the encoder's SetSize. The defaults take the largest JPEG
// (65,500 on a side) and 256 Mi pixels, which bounds the time a hostile header can ask for.
struct ImagingLimits {
  UINT maxWidth = 65500;
  UINT maxHeight = 65500;
  ULONGLONG maxPixels = 1ull << 28;
};

ImagingLimits GetImagingLimits();
// Applies to decoders and encoder frames initialised from now on. The JPEG encoder never
// takes more than 65,500 on a side, whatever the setting: no JPEG can be larger.
void SetImagingLimits(const ImagingLimits& limits);

}  // namespace platform::imaging
