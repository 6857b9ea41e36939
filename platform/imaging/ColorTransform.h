// An image's ICC profile applied through Little CMS: what the profile means for the JPEG, and the transform to sRGB.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "PixelConversion.h"
#include "PixelFormatTable.h"
#include "TransformCache.h"
#include "platform/com/Types.h"

namespace platform::imaging {

// Pixels of one image from its profile's colours to sRGB (or, for gray images, to gray
// on sRGB's tone curve), 8 bits a sample. Building one costs more than converting a band,
// so what it converts through is kept for the process (ColorPlan) and shared by the images
// of one profile and layout, and by the threads that convert them: it keeps no cache of
// the last pixel, and Convert may be called on several threads at once.
//
// Little CMS parses the profile, which is as untrusted as the pixels, so this is made
// only in the decoding worker: the library that the printing process loads does not link
// Little CMS at all.
class ColorTransform final : public SampleTransform {
 public:
  struct Handles;  // Little CMS's, shared

  ~ColorTransform() override;
  ColorTransform(const ColorTransform&) = delete;
  ColorTransform& operator=(const ColorTransform&) = delete;

  JpegLayout Output() const override { return output_; }
  bool ReadsStoredRows() const override { return readsStoredRows_; }
  // For five inks or more, each pixel is an interpolation in that many dimensions, which
  // costs more than decoding it (for eight, several times more).
  bool Costly() const override { return costly_; }
  void Convert(const void* from, BYTE* to, UINT pixels) const override;

  // The points a channel of the grid the profile was precalculated into: its own table's,
  // or the finest subset of them that fits; 0 where Little CMS chose (no table) or where
  // the profile is evaluated for each pixel instead (Direct).
  unsigned GridPoints() const { return gridPoints_; }
  // Whether each pixel goes through the profile itself: for images with fewer pixels than
  // making the grid would evaluate.
  bool Direct() const { return direct_; }

 private:
  friend struct ColorPlan;
  ColorTransform(std::shared_ptr<const Handles> handles, JpegLayout output, bool readsStoredRows, bool costly,
                 unsigned gridPoints, bool direct);

  std::shared_ptr<const Handles> handles_;
  JpegLayout output_;
  bool readsStoredRows_;
  bool costly_;
  unsigned gridPoints_;
  bool direct_;
};

// What an image's profile (possibly none) does on the way to a JPEG in `target`:
// - no profile: nothing; gray and RGB are taken as sRGB, CMYK and n-channel pixels as
//   ink amounts (see RowConverter);
// - a CMYK profile on four channels written as CMYK: the pixels stay as they are and the
//   profile goes into the JPEG, so that the printer sees the inks the image means;
// - any other profile: a transform to sRGB, and the JPEG carries no profile.
// The rendering intent is the profile's own where it has one for it, else perceptual.
// `pixels` (0: not known, taken as many) decides whether the profile is precalculated into
// a grid or evaluated for each pixel, whichever costs less; a grid kept from an image before
// serves any. Transforms are kept for the process, found by the profile's bytes, the
// layouts and the intent (ResetColorTransformCache).
// WINCODEC_ERR_BADIMAGE for a profile Little CMS cannot read, whose colour space does not
// fit the format's channels, or from which it makes no transform (with Little CMS's
// message); WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT when colours would have to become ink.
struct ColorPlan {
  std::shared_ptr<const ColorTransform> transform;
  bool carryProfile = false;

  static ColorPlan For(std::span<const BYTE> profile, const PixelFormatInfo& format, JpegLayout target,
                       std::uint64_t pixels = 0);
};

// The points a channel of the grid a profile is precalculated into, for its colour table of
// `tablePoints` a channel (0: it has none) on `channels` inputs: the table's own, so that its
// nodes are reproduced exactly, or where that grid would be too large, the finest whose
// nodes are among the table's; 0 leaves the choice to Little CMS.
unsigned PrecalculatedGridPoints(unsigned tablePoints, unsigned channels);

// The process's transforms: builds since the last reset, hits, what is kept.
CacheStats ColorTransformCacheStats();
// Every kept transform dropped (those in use live on with their images) and the counts
// cleared; for tests, other limits and a hash of their own (one that collides, say).
void ResetColorTransformCache(std::optional<CacheLimits> limits = std::nullopt, BytesHash hash = &HashBytes);

}  // namespace platform::imaging
