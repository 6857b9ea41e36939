// What the JPEG brings to a frame: the formats it writes and its writer.
#pragma once

#include "FrameEncode.h"

namespace platform::imaging {

// The format the JPEG encoder writes for pixels of `format`: 8bppGray for gray formats,
// 32bppCMYK for CMYK ones and 24bppBGR for everything else.
const GUID& JpegFormatFor(const GUID& format);

// A frame of the JPEG encoder (see FrameEncode) writes sides of up to 65,500 pixels and
// carries the colour profile of a decoded source whose converted rows keep it.
const FrameFormat& JpegFrameFormat();

}  // namespace platform::imaging
