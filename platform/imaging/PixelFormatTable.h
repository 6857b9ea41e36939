// The pixel formats the imaging component decodes and converts, and how their pixels are laid out.
#pragma once

#include <cstdint>

#include "platform/com/Guid.h"

namespace platform::imaging {

// How one stored sample is coded.
enum class Sample : std::uint8_t {
  Bit1,        // one bit, most significant first; 1 is white
  UInt8,       // 0..255
  UInt16,      // 0..65535
  Fixed16,     // signed, 13 fraction bits: 8192 is 1.0
  Fixed32,     // signed, 24 fraction bits
  Half,        // IEEE binary16
  Float,       // IEEE binary32
  Packed555,   // one 16-bit word: red in bits 0-4, green 5-9, blue 10-14, as the codec lays it out
  Packed565,   // one 16-bit word: red in bits 0-4, green 5-10, blue 11-15
  Packed101010,// one 32-bit word: red in bits 0-9, green 10-19, blue 20-29
  Rgbe,        // red, green, blue mantissas and a shared exponent byte
};

// NChannel samples are device values whose meaning only an ICC profile gives (inks,
// usually, the first four of them cyan, magenta, yellow and black; three, cyan, magenta and
// yellow). Without a profile they are read as those inks, never as light, however many.
enum class ColorModel : std::uint8_t { Gray, Rgb, Bgr, Cmyk, NChannel };

struct PixelFormatInfo {
  const GUID* guid;
  const char* name;
  std::uint32_t bitsPerPixel;
  ColorModel model;
  Sample sample;
  // Samples stored per pixel: colour, then alpha if any, then padding.
  std::uint32_t storedSamples;
  bool alpha;
  bool premultiplied;
  // Samples are light intensities (gamma 1.0); the others are sRGB-encoded.
  bool linear;

  std::uint32_t ColorSamples() const {
    switch (model) {
      case ColorModel::Gray:
        return 1;
      case ColorModel::Cmyk:
        return 4;
      case ColorModel::NChannel:
        return storedSamples - (alpha ? 1 : 0);
      default:
        return 3;
    }
  }
};

// Null for formats that are neither decoded nor converted here (YCbCr, indexed, ...).
const PixelFormatInfo* FindPixelFormat(const GUID& format);

// Bytes in one row of `width` pixels; 0 when it would not fit in 32 bits.
std::uint32_t RowBytes(const PixelFormatInfo& format, std::uint32_t width);

}  // namespace platform::imaging
