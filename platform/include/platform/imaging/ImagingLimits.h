// The imaging component's process-wide settings: the sizes of image it accepts and where
// its decoding worker lies.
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

// The program that decodes HD Photo pixels (xps-jxr-worker), for a host that installs it
// elsewhere; null or empty for the default, beside libxpsplatform.so. Applies to decodes
// started from now on. A worker that is not there or cannot be run fails the decode with
// WINCODEC_ERR_COMPONENTNOTFOUND.
void SetDecodingWorkerPath(const char* path);

}  // namespace platform::imaging
