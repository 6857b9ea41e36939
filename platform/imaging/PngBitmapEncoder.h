// The PNG encoder: one frame, written straight into the output stream (see BitmapEncoder).
#pragma once

#include "BitmapEncoder.h"
#include "PngFrameEncode.h"

namespace platform::imaging {

using PngBitmapEncoder = EncoderOf<PngFrameFormat>;

}  // namespace platform::imaging
