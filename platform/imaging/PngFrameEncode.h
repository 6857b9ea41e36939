// What the PNG brings to a frame: the formats it writes and its writer.
#pragma once

#include "FrameEncode.h"

namespace platform::imaging {

// The format the PNG encoder writes for pixels of `format`: 32bppRGBA for itself and
// 32bppBGRA for every other format with alpha; 24bppRGB for itself, 8bppGray for gray
// formats and 24bppBGR for everything else.
const GUID& PngFormatFor(const GUID& format);

// A frame of the PNG encoder (see FrameEncode), as large as the imaging limits allow.
// Alpha is written straight, as PNG has it: WritePixels takes straight alpha, and
// WriteSource un-premultiplies a premultiplied source. A PNG carries no profile: a decoded
// HD Photo frame gives its rows converted through its own, and any other source with a
// profile is refused.
const FrameFormat& PngFrameFormat();

}  // namespace platform::imaging
