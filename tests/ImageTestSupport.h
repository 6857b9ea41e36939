// HD Photo images for the filter's tests, made with jxrlib at test time, and the check
// that a JPEG the filter made shows the image's pixels.
#pragma once

#include <string>

#include "ImagingTestFixtures.h"
#include "ImagingTestSupport.h"
#include "host/memory/Text.h"

namespace filter_tests {

// Dots per inch across and down.
struct Resolution {
  float x = 96.0f;
  float y = 96.0f;
};

struct HdPhotoImage {
  host::memory::Bytes bytes;
  imaging_test::SourceImage source;
  bool alpha = false;  // its pixels carry alpha, which makes it a PNG
  Resolution resolution;
};

HdPhotoImage MakeHdPhoto(const std::string& format, std::uint32_t width = 37, std::uint32_t height = 23,
                         imaging_test::AlphaStorage alpha = imaging_test::AlphaStorage::None,
                         Resolution resolution = {});

// The JPEG decodes to the image's size, resolution (whole dots per inch) and, within
// `minPsnr` dB, its pixels (alpha over white paper, CMYK as ink).
void ExpectJpegShows(const host::memory::Bytes& jpeg, const HdPhotoImage& image, double minPsnr = 30.0);

}  // namespace filter_tests
