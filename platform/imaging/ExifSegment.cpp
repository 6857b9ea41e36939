// Builds the EXIF APP1 body with orientation and resolution.
#include "ExifSegment.h"
#include "TiffEntries.h"

#include <cmath>
#include <cstdint>

namespace platform::imaging {
namespace {

struct Rational {
  std::uint32_t numerator;
  std::uint32_t denominator;
};

// Whole numbers exactly, others to a thousandth.
Rational ToRational(double value) {
  if (!(value > 0.0) || value > 4.0e6) return {96, 1};
  if (std::fabs(value - std::round(value)) < 1e-9) return {static_cast<std::uint32_t>(std::lround(value)), 1};
  return {static_cast<std::uint32_t>(std::llround(value * 1000.0)), 1000};
}

constexpr std::uint16_t kShort = 3;
constexpr std::uint16_t kRational = 5;

}  // namespace

std::vector<BYTE> BuildExifSegment(UINT orientation, double dpiX, double dpiY) {
  std::vector<BYTE> out = {'E', 'x', 'i', 'f', 0, 0};
  out.insert(out.end(), {'I', 'I', 42, 0});
  PutU32(out, 8);  // the directory follows the TIFF header
  constexpr std::uint16_t kEntries = 4;
  const std::uint32_t valuesOffset = 8 + 2 + 12 * kEntries + 4;
  PutU16(out, kEntries);
  PutEntry(out, 0x0112, kShort, 1, orientation);             // Orientation
  PutEntry(out, 0x011A, kRational, 1, valuesOffset);         // XResolution
  PutEntry(out, 0x011B, kRational, 1, valuesOffset + 8);     // YResolution
  PutEntry(out, 0x0128, kShort, 1, 2);                       // ResolutionUnit: inches
  PutU32(out, 0);                                              // no next directory
  for (const Rational r : {ToRational(dpiX), ToRational(dpiY)}) {
    PutU32(out, r.numerator);
    PutU32(out, r.denominator);
  }
  return out;
}

}  // namespace platform::imaging
