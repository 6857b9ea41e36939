// Reads back the PNGs the encoder writes, with libpng, for the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imaging_test {

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bitDepth = 0;
  int channels = 0;  // as stored: 1 gray, 2 gray and alpha, 3 RGB, 4 RGBA
  // Red, green, blue and alpha, 8 bits each, whatever was stored.
  std::vector<std::uint8_t> rgba;
  // The pHYs chunk: pixels per unit across and down, unit 1 for the metre.
  bool physical = false;
  std::uint32_t perUnitX = 0;
  std::uint32_t perUnitY = 0;
  int unit = -1;
  std::vector<std::uint8_t> exif;  // the eXIf chunk's data: a TIFF directory
  std::vector<std::string> chunks;  // every chunk's type, in order
  bool warned = false;              // libpng's reader found something to warn of
};

// Empty optional when libpng rejects the data.
std::optional<DecodedPng> DecodePng(const std::vector<std::uint8_t>& png);

}  // namespace imaging_test
