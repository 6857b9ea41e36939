// ICC profiles through Little CMS: reading and checking one, choosing what it does, and the transform.
#include "ColorTransform.h"

#include <lcms2.h>

#include <cstdint>
#include <iterator>
#include <string>

#include "ImagingError.h"
#include "platform/imaging/ImagingTypes.h"

namespace platform::imaging {
namespace {

// Little CMS reports what went wrong through its context's error handler, from inside C
// code that must not be unwound; the first message is kept and raised once it returns.
struct ErrorLog {
  bool failed = false;
  std::string message;
};

void LogError(cmsContext context, cmsUInt32Number, const char* text) {
  auto* log = static_cast<ErrorLog*>(cmsGetContextUserData(context));
  if (log == nullptr || log->failed) return;
  log->failed = true;
  log->message = text != nullptr ? text : "";
}

// The header fields a plan depends on, as the integers they are. Little CMS hands them
// back in its enum types, which cannot hold every value a profile may put there.
struct ProfileHeader {
  std::uint32_t deviceClass = 0;
  std::uint32_t colorSpace = 0;
};

std::uint32_t BigEndian32(std::span<const BYTE> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
         bytes[at + 3];
}

ProfileHeader ReadProfileHeader(std::span<const BYTE> profile) {
  constexpr std::size_t kHeaderBytes = 128;
  if (profile.size() < kHeaderBytes) Fail(WINCODEC_ERR_BADIMAGE, "colour profile unreadable");
  return ProfileHeader{BigEndian32(profile, 12), BigEndian32(profile, 16)};
}

// What an image may carry: a profile for input, display, output or a colour space. Device
// links, abstract and named-colour profiles, and classes no profile has, describe no image.
bool ClassFits(std::uint32_t deviceClass) {
  return deviceClass == cmsSigInputClass || deviceClass == cmsSigDisplayClass || deviceClass == cmsSigOutputClass ||
         deviceClass == cmsSigColorSpaceClass;
}

// The colour spaces a profile may give each kind of format: its own model, and for
// n-channel formats the profile classes for that many channels.
bool SpaceFits(std::uint32_t space, const PixelFormatInfo& format) {
  const UINT channels = format.ColorSamples();
  switch (format.model) {
    case ColorModel::Gray:
      return space == cmsSigGrayData;
    case ColorModel::Rgb:
    case ColorModel::Bgr:
      return space == cmsSigRgbData;
    case ColorModel::Cmyk:
      return space == cmsSigCmykData;
    case ColorModel::NChannel:
      break;
  }
  if (channels == 3 && (space == cmsSigRgbData || space == cmsSigCmyData)) return true;
  if (channels == 4 && space == cmsSigCmykData) return true;
  static constexpr std::uint32_t kColorSpaces[] = {cmsSig3colorData, cmsSig4colorData, cmsSig5colorData,
                                                  cmsSig6colorData, cmsSig7colorData, cmsSig8colorData};
  static constexpr std::uint32_t kMultiChannel[] = {cmsSigMCH3Data, cmsSigMCH4Data, cmsSigMCH5Data,
                                                   cmsSigMCH6Data, cmsSigMCH7Data, cmsSigMCH8Data};
  return channels >= 3 && channels <= 8 &&
         (space == kColorSpaces[channels - 3] || space == kMultiChannel[channels - 3]);
}

// Little CMS precalculates a transform into a table with, by default, 7 points a channel
// beyond four channels: 5.8 million entries for eight, each an interpolation in the
// profile's own table, which takes longer than decoding a large image. Fewer points for
// more channels keep the table near 100,000 entries, so that making it costs less than a
// band; 0 keeps Little CMS's own choice.
cmsUInt32Number GridPointsFor(UINT channels) {
  static constexpr cmsUInt32Number kPoints[9] = {0, 0, 0, 0, 0, 9, 7, 5, 4};
  return channels < std::size(kPoints) ? kPoints[channels] : 0;
}

bool ReadsStored(const PixelFormatInfo& format) {
  return (format.sample == Sample::UInt8 || format.sample == Sample::UInt16) && !format.premultiplied;
}

}  // namespace

struct ColorTransform::Handles {
  ErrorLog log;
  cmsContext context = nullptr;
  cmsHPROFILE input = nullptr;
  cmsHPROFILE output = nullptr;
  cmsHTRANSFORM transform = nullptr;

  Handles() {
    context = cmsCreateContext(nullptr, &log);
    if (context == nullptr) throw std::bad_alloc();
    cmsSetLogErrorHandlerTHR(context, LogError);
  }
  ~Handles() {
    if (transform != nullptr) cmsDeleteTransform(transform);
    if (output != nullptr) cmsCloseProfile(output);
    if (input != nullptr) cmsCloseProfile(input);
    cmsDeleteContext(context);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  // A null result or a logged error fails the image with what Little CMS said.
  template <typename T>
  T Check(T result, const char* what) {
    if (result == nullptr || log.failed) {
      const std::string message = std::string(what) + (log.message.empty() ? "" : ": " + log.message);
      Fail(WINCODEC_ERR_BADIMAGE, message.c_str());
    }
    return result;
  }
};

ColorTransform::ColorTransform(std::unique_ptr<Handles> handles, JpegLayout output, bool readsStoredRows,
                               bool costly)
    : handles_(std::move(handles)), output_(output), readsStoredRows_(readsStoredRows), costly_(costly) {}

ColorTransform::~ColorTransform() = default;

void ColorTransform::Convert(const void* from, BYTE* to, UINT pixels) const {
  cmsDoTransform(handles_->transform, from, to, pixels);
}

ColorPlan ColorPlan::For(std::span<const BYTE> profile, const PixelFormatInfo& format, JpegLayout target) {
  ColorPlan plan;
  if (profile.empty()) return plan;
  auto handles = std::make_unique<ColorTransform::Handles>();
  ColorTransform::Handles& h = *handles;
  h.input = h.Check(cmsOpenProfileFromMemTHR(h.context, profile.data(), static_cast<cmsUInt32Number>(profile.size())),
                    "colour profile unreadable");
  const ProfileHeader header = ReadProfileHeader(profile);
  const std::uint32_t space = header.colorSpace;
  if (!SpaceFits(space, format)) Fail(WINCODEC_ERR_BADIMAGE, "colour profile does not describe the image's channels");
  if (!ClassFits(header.deviceClass)) Fail(WINCODEC_ERR_BADIMAGE, "colour profile is not an image's");

  if (space == cmsSigCmykData && target == JpegLayout::Cmyk) {
    plan.carryProfile = true;
    return plan;
  }
  if (target == JpegLayout::Cmyk) Fail(WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT, "no ink amounts from a colour profile");

  const JpegLayout output = format.model == ColorModel::Gray && target == JpegLayout::Gray ? JpegLayout::Gray
                                                                                          : JpegLayout::Bgr;
  if (output == JpegLayout::Gray) {
    // sRGB's tone curve on a D65 white: what a gray JPEG without a profile is taken as.
    const cmsFloat64Number srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    cmsToneCurve* curve = h.Check(cmsBuildParametricToneCurve(h.context, 4, srgb), "tone curve");
    cmsCIExyY white{0.3127, 0.3290, 1.0};
    h.output = cmsCreateGrayProfileTHR(h.context, &white, curve);
    cmsFreeToneCurve(curve);
    h.Check(h.output, "gray output profile");
  } else {
    h.output = h.Check(cmsCreate_sRGBProfileTHR(h.context), "sRGB output profile");
  }

  const bool stored = ReadsStored(format);
  const UINT colors = format.ColorSamples();
  cmsUInt32Number inputFormat = cmsFormatterForColorspaceOfProfile(h.input, stored && format.sample == Sample::UInt8 ? 1 : 2, FALSE);
  if (stored) {
    inputFormat |= EXTRA_SH(format.storedSamples - colors);
    // Blue first, then whatever follows the colour samples.
    if (format.model == ColorModel::Bgr) inputFormat |= DOSWAP_SH(1) | (format.storedSamples > colors ? SWAPFIRST_SH(1) : 0);
  }
  const cmsUInt32Number outputFormat = output == JpegLayout::Gray ? TYPE_GRAY_8 : TYPE_BGR_8;

  cmsUInt32Number intent = cmsGetHeaderRenderingIntent(h.input);
  if (intent > INTENT_ABSOLUTE_COLORIMETRIC || !cmsIsIntentSupported(h.input, intent, LCMS_USED_AS_INPUT))
    intent = INTENT_PERCEPTUAL;
  const cmsUInt32Number points = GridPointsFor(colors);
  // A costly transform's rows go through it a run of equal pixels at a time, which leaves
  // the last-pixel cache nothing to find.
  const bool costly = colors >= 5;
  const cmsUInt32Number flags = (points != 0 ? cmsFLAGS_GRIDPOINTS(points) : 0) | (costly ? cmsFLAGS_NOCACHE : 0);
  h.transform = h.Check(cmsCreateTransformTHR(h.context, h.input, inputFormat, h.output, outputFormat, intent, flags),
                        "no transform from the colour profile");
  plan.transform.reset(new ColorTransform(std::move(handles), output, stored, costly));
  return plan;
}

}  // namespace platform::imaging
