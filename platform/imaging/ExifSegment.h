// The EXIF block a JPEG carries to keep an image's orientation and resolution.
#pragma once

#include <vector>

#include "platform/com/Types.h"

namespace platform::imaging {

// The body of an APP1 marker: "Exif\0\0" and a little-endian TIFF directory with
// Orientation (1 to 8), XResolution, YResolution and ResolutionUnit (inches).
std::vector<BYTE> BuildExifSegment(UINT orientation, double dpiX, double dpiY);

}  // namespace platform::imaging
