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
// converting a band. Not for use on two threads at once, except a costly one (below), which
// keeps no cache of the last pixel for that reason.
//
// Little CMS parses the profile, which is as untrusted as the pixels, so this is made
// only in the decoding worker: the library that the printing process loads does not link
// Little CMS at all.
class ColorTransform final : public SampleTransform {
 public:
  ~ColorTransform() override;
  ColorTransform(const ColorTransform&) = delete;
  ColorTransform& operator=(const ColorTransform&) = delete;

  JpegLayout Output() const override { return output_; }
  bool ReadsStoredRows() const override { return readsStoredRows_; }
  // For five inks or more, each pixel is an interpolation in that many dimensions, which
  // costs more than decoding it (for eight, several times more).
  bool Costly() const override { return costly_; }
  void Convert(const void* from, BYTE* to, UINT pixels) const override;

 private:
  friend struct ColorPlan;
  struct Handles;
  ColorTransform(std::unique_ptr<Handles> handles, JpegLayout output, bool readsStoredRows, bool costly);

  std::unique_ptr<Handles> handles_;
  JpegLayout output_;
  bool readsStoredRows_;
  bool costly_;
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
