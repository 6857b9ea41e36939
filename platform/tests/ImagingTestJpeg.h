// Reads back the JPEGs the encoder writes, with libjpeg, for the imaging tests.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace imaging_test {

struct DecodedJpeg {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;  // 1 gray, 3 RGB (converted from YCbCr), 4 CMYK as stored
  std::vector<std::uint8_t> pixels;
  bool jfif = false;
  int densityUnit = 0;
  int densityX = 0;
  int densityY = 0;
  bool adobe = false;
  int adobeTransform = -1;
  // The sampling factors of the first component.
  int lumaH = 0;
  int lumaV = 0;
  std::optional<std::uint16_t> exifOrientation;
  std::vector<std::uint8_t> exif;  // the APP1 body, "Exif\0\0" first
  std::vector<std::uint8_t> iccProfile;
};

// Empty optional when libjpeg rejects the data.
std::optional<DecodedJpeg> DecodeJpeg(const std::vector<std::uint8_t>& jpeg);

}  // namespace imaging_test
