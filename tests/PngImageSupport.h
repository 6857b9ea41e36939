// The check that a PNG the filter made shows an HD Photo image with its alpha.
#pragma once

#include "ImageTestSupport.h"

namespace filter_tests {

// The PNG decodes to the image's size and resolution (the HD Photo file's, in pixels per
// metre, each axis its own), 8-bit RGBA whose alpha is the image's scene (opaque, then
// rising across, then clear) and whose colours, over white, are within `minPsnr` dB of the
// image's own over white.
void ExpectPngShows(const host::memory::Bytes& png, const HdPhotoImage& image, double minPsnr = 30.0);

}  // namespace filter_tests
