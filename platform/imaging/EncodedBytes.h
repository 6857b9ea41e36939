// The encoded image, read once from the caller's stream and shared by whatever decodes it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/com/Stream.h"

namespace platform::imaging {

using EncodedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Reads `stream` from its current position to its end. The stream's code when a read
// fails, WINCODEC_ERR_IMAGESIZEOUTOFRANGE for more than an HD Photo's 32-bit offsets reach.
EncodedBytes ReadStreamToEnd(IStream* stream);

}  // namespace platform::imaging
