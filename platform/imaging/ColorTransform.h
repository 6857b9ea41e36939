// An image's ICC profile applied through Little CMS: what the profile means for the JPEG, and the transform to sRGB.
#pragma once

#include <memory>
#include <span>

#include "PixelConversion.h"
#include "PixelFormatTable.h"
#include "platform/com/Types.h"

namespace platform::imaging {

// Pixels of one image from its profile's colours to sRGB (or, for gray images, to gray
// on sRGB's tone curve), 8 bits a sample. Made once per image: building it costs more than
// converting a band. Not for use on two threads at once unless ForManyThreads().
class ColorTransform {
 public:
  ~ColorTransform();
  ColorTransform(const ColorTransform&) = delete;
  ColorTransform& operator=(const ColorTransform&) = delete;

  // The layout the pixels come out in: Bgr or Gray.
  JpegLayout Output() const { return output_; }
  // Whether Convert reads rows of the format as stored (alpha and padding skipped);
  // otherwise it takes its colour samples packed, 16 bits each, not premultiplied.
  bool ReadsStoredRows() const { return readsStoredRows_; }
  // For five inks or more, each pixel is an interpolation in that many dimensions, which
  // costs more than decoding it (for eight, several times more): such a transform keeps
  // no last-pixel cache, so that rows can be converted on several threads at once.
  bool ForManyThreads() const { return forManyThreads_; }
  void Convert(const void* from, BYTE* to, UINT pixels) const;

 private:
  friend struct ColorPlan;
  struct Handles;
  ColorTransform(std::unique_ptr<Handles> handles, JpegLayout output, bool readsStoredRows, bool forManyThreads);

  std::unique_ptr<Handles> handles_;
  JpegLayout output_;
  bool readsStoredRows_;
  bool forManyThreads_;
};

// What an image's profile (possibly none) does on the way to a JPEG in `target`:
// - no profile: nothing; gray and RGB are taken as sRGB, CMYK and n-channel pixels as
//   ink amounts (see RowConverter);
// - a CMYK profile on four channels written as CMYK: the pixels stay as they are and the
//   profile goes into the JPEG, so that the printer sees the inks the image means;
// - any other profile: a transform to sRGB, and the JPEG carries no profile.
// The rendering intent is the profile's own where it has one for it, else perceptual.
// WINCODEC_ERR_BADIMAGE for a profile Little CMS cannot read, whose colour space does not
// fit the format's channels, or from which it makes no transform (with Little CMS's
// message); WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT when colours would have to become ink.
struct ColorPlan {
  std::unique_ptr<ColorTransform> transform;
  bool carryProfile = false;

  static ColorPlan For(std::span<const BYTE> profile, const PixelFormatInfo& format, JpegLayout target);
};

}  // namespace platform::imaging
