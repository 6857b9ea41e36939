// The JPEG encoder: one frame, written straight into the output stream (see BitmapEncoder).
#pragma once

#include "BitmapEncoder.h"
#include "JpegFrameEncode.h"

namespace platform::imaging {

using JpegBitmapEncoder = EncoderOf<JpegFrameFormat>;

}  // namespace platform::imaging
