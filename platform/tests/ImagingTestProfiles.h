// ICC profiles made at test time with Little CMS, its own conversion of test images through them, and ΔE.
#pragma once

#include <cstdint>
#include <vector>

#include "ImagingTestSupport.h"

namespace imaging_test {

// A lookup-table profile for `channels` inks (3 to 8): colour space nCLR, or CMYK for
// four. The first inks are cyan, magenta, yellow and black (three: cyan, magenta,
// yellow), then orange, green, violet and a light black; full ink of all is near black.
// With `intent` other than perceptual, the header names that intent and only its table
// holds the inks' colours: the perceptual table, there too, makes everything a pale blue.
// The table has `gridPoints` a channel, or by default 17 for three inks down to 4 for eight.
std::vector<std::uint8_t> MakeInkProfile(int channels, int intent = 0, int gridPoints = 0);

// A matrix-shaper RGB profile with ProPhoto's primaries, D50 white and gamma 1.8: much
// wider than sRGB, so that colours taken as sRGB are far from what it means.
std::vector<std::uint8_t> MakeWideGamutRgbProfile();

// A gray profile with a tone curve of `gamma` and D50 white.
std::vector<std::uint8_t> MakeGrayProfile(double gamma);

// A device link profile, which no image may carry.
std::vector<std::uint8_t> MakeDeviceLinkProfile();

// What Little CMS makes of `image`'s stored pixels through `profile`, evaluating the
// profile's own tables for each pixel (no precalculated table), from the format's
// 8- or 16-bit samples (not premultiplied) to sRGB, or to gray on sRGB's tone curve for
// gray formats, in the profile's rendering intent (perceptual where it has none of its
// own); alpha composited over white after. Laid out as SourceImage::expected.
std::vector<std::uint8_t> ConvertThroughProfile(const TestFormat& format, const SourceImage& image,
                                                const std::vector<std::uint8_t>& profile);

// The mean CIE 1976 ΔE between two sRGB images of 8-bit RGB pixels.
double MeanDeltaE(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

// CIEDE2000 between two sRGB images of 8-bit RGB pixels: mean and largest.
struct DeltaE2000 {
  double mean;
  double max;
};
DeltaE2000 CompareDeltaE2000(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

}  // namespace imaging_test
