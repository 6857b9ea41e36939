// ICC profiles through Little CMS: reading and checking one, choosing what it does, and the transform.
#include "ColorTransform.h"

#include <lcms2.h>
#include <lcms2_plugin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <string>

#include "ImagingError.h"
#include "TransformCache.h"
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

// The points a channel of the profile's colour table for `intent`, as Little CMS reads it for
// input: the floating-point table where there is one, else the 16-bit one, else the
// perceptual one (absolute colorimetric reads the relative table); 0 where there is no table
// (a matrix and curves, say). Across dimensions and tables, the most.
cmsUInt32Number TablePoints(cmsHPROFILE profile, cmsUInt32Number intent) {
  static constexpr cmsTagSignature kFloatTables[4] = {cmsSigDToB0Tag, cmsSigDToB1Tag, cmsSigDToB2Tag, cmsSigDToB1Tag};
  static constexpr cmsTagSignature kTables[4] = {cmsSigAToB0Tag, cmsSigAToB1Tag, cmsSigAToB2Tag, cmsSigAToB1Tag};
  cmsTagSignature tag = kFloatTables[intent];
  if (!cmsIsTag(profile, tag)) tag = cmsIsTag(profile, kTables[intent]) ? kTables[intent] : cmsSigAToB0Tag;
  if (!cmsIsTag(profile, tag)) return 0;
  const auto* pipeline = static_cast<const cmsPipeline*>(cmsReadTag(profile, tag));
  if (pipeline == nullptr) return 0;
  cmsUInt32Number points = 0;
  for (const cmsStage* stage = cmsPipelineGetPtrToFirstStage(pipeline); stage != nullptr; stage = cmsStageNext(stage)) {
    if (cmsStageType(stage) != cmsSigCLutElemType) continue;
    const auto* table = static_cast<const _cmsStageCLutData*>(cmsStageData(stage));
    if (table == nullptr || table->Params == nullptr) continue;
    const cmsUInt32Number inputs = std::min<cmsUInt32Number>(cmsStageInputChannels(stage), MAX_INPUT_DIMENSIONS);
    for (cmsUInt32Number i = 0; i < inputs; ++i) points = std::max(points, table->Params->nSamples[i]);
  }
  return points;
}

std::uint64_t GridEntries(cmsUInt32Number points, UINT channels) {
  std::uint64_t entries = 1;
  for (UINT i = 0; i < channels; ++i) entries *= points;
  return entries;
}

// Little CMS precalculates a transform into a grid of its own (by default 7 points a channel
// beyond four channels, 17 for four, 33 below), each node an evaluation of the whole profile.
// A grid of the profile's own points reproduces the table's nodes exactly and interpolates
// between them nearly as the table does; a finer one costs more and a misaligned one (4
// points on an eight-ink table of 3) loses the nodes, by up to 6 ΔE00. Where the table's own points would make a
// grid beyond kMaxGridEntries, the finest one whose nodes are among the table's (every
// second, every fourth...). 0 keeps Little CMS's choice, for profiles without a table.
constexpr std::uint64_t kMaxGridEntries = std::uint64_t{1} << 20;  // 6 MiB of 16-bit RGB
constexpr cmsUInt32Number kMaxGridPoints = 255;                  // what the flags can say

}  // namespace

unsigned PrecalculatedGridPoints(unsigned tablePoints, unsigned channels) {
  if (tablePoints < 2) return 0;
  for (cmsUInt32Number step = 1; step < tablePoints - 1; ++step) {
    if ((tablePoints - 1) % step != 0) continue;
    const cmsUInt32Number points = (tablePoints - 1) / step + 1;
    if (points <= kMaxGridPoints && GridEntries(points, channels) <= kMaxGridEntries) return points;
  }
  return 2;
}

namespace {

// Making a grid evaluates the profile once a node, at about 1.3 times what a pixel evaluated
// directly costs, and a pixel through the grid then costs a share of one evaluated directly:
// little for few inks, more than half for eight, whose grid is interpolated in as many
// dimensions as the profile's own table (bench/ColorTransformBench, "costs"). An image is
// converted without a grid where that costs less: the time of one thread, although a costly
// image converts on several and the grid is made on one.
constexpr double kNodeCost = 1.3;
constexpr double kGridPixelShare[9] = {0.05, 0.05, 0.05, 0.05, 0.1, 0.23, 0.32, 0.48, 0.64};

bool EvaluatedDirectly(std::uint64_t gridEntries, std::uint64_t pixels, UINT channels) {
  const double share = kGridPixelShare[std::min<UINT>(channels, std::size(kGridPixelShare) - 1)];
  return pixels != 0 && gridEntries != 0 &&
         static_cast<double>(pixels) * (1.0 - share) < kNodeCost * static_cast<double>(gridEntries);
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
  // Of a transform that evaluates the profile for each pixel: the pixels it has evaluated
  // (a run of equal ones once), for images that together may be worth a grid.
  mutable std::atomic<std::uint64_t> pixelsServed{0};

  Handles() {
    context = cmsCreateContext(nullptr, &log);
    if (context == nullptr) throw std::bad_alloc();
    cmsSetLogErrorHandlerTHR(context, LogError);
  }
  ~Handles() {
    if (transform != nullptr) cmsDeleteTransform(transform);
    CloseProfiles();
    cmsDeleteContext(context);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  // A transform needs its profiles no more: closed, they free the tables read from them.
  void CloseProfiles() {
    if (output != nullptr) cmsCloseProfile(output);
    if (input != nullptr) cmsCloseProfile(input);
    output = input = nullptr;
  }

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

namespace {

// The transforms of the process, kept across its images: for many inks, building one costs
// more than converting an image of a document through it. Keyed by the profile's bytes and
// what the transform was made with: the layouts, the intent and the flags (its grid, or
// none). Eight entries and 24 MiB at most (each a grid of at most kMaxGridEntries, or a
// profile's own tables, beside a copy of the profile), so that a worker serving a job's
// images holds no more than that beside the image it decodes.
using TransformFields = std::array<std::uint32_t, 4>;  // input, output, intent, flags
constexpr CacheLimits kTransformCacheLimits{8, 24 * 1024 * 1024};

BytesKeyedCache<ColorTransform::Handles, TransformFields>& Transforms() {
  static BytesKeyedCache<ColorTransform::Handles, TransformFields> cache(kTransformCacheLimits);
  return cache;
}

}  // namespace

CacheStats ColorTransformCacheStats() { return Transforms().Stats(); }

void ResetColorTransformCache(std::optional<CacheLimits> limits, BytesHash hash) {
  Transforms().Reset(limits.value_or(kTransformCacheLimits), hash);
}

ColorTransform::ColorTransform(std::shared_ptr<const Handles> handles, JpegLayout output, bool readsStoredRows,
                               bool costly, unsigned gridPoints, bool direct)
    : handles_(std::move(handles)),
      output_(output),
      readsStoredRows_(readsStoredRows),
      costly_(costly),
      gridPoints_(direct ? 0 : gridPoints),
      direct_(direct) {}

ColorTransform::~ColorTransform() = default;

void ColorTransform::Convert(const void* from, BYTE* to, UINT pixels) const {
  cmsDoTransform(handles_->transform, from, to, pixels);
  if (direct_) handles_->pixelsServed.fetch_add(pixels, std::memory_order_relaxed);
}

ColorPlan ColorPlan::For(std::span<const BYTE> profile, const PixelFormatInfo& format, JpegLayout target,
                         std::uint64_t pixels) {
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
  const cmsUInt32Number points = PrecalculatedGridPoints(TablePoints(h.input, intent), colors);
  h.Check(h.input, "colour profile unreadable");  // what reading its table logged
  // A costly transform's rows go through it a run of equal pixels at a time, which leaves
  // the last-pixel cache nothing to find; none keeps one, so that the threads of one image,
  // or two images, may share a transform.
  const bool costly = colors >= 5;
  const cmsUInt32Number shared = cmsFLAGS_NOCACHE;
  const cmsUInt32Number gridFlags = shared | (points != 0 ? cmsFLAGS_GRIDPOINTS(points) : 0);
  const cmsUInt32Number directFlags = shared | cmsFLAGS_NOOPTIMIZE;
  const std::uint64_t entries = points != 0 ? GridEntries(points, colors) : 0;

  auto make = [&](cmsUInt32Number flags) {
    return [&handles, profile, output, inputFormat, outputFormat, intent, flags, entries] {
      // The profile as read for the plan, the first time; read again for a second transform.
      std::unique_ptr<ColorTransform::Handles> own = std::move(handles);
      if (own == nullptr) {
        own = std::make_unique<ColorTransform::Handles>();
        own->input = own->Check(
            cmsOpenProfileFromMemTHR(own->context, profile.data(), static_cast<cmsUInt32Number>(profile.size())),
            "colour profile unreadable");
      }
      ColorTransform::Handles& h = *own;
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
      h.transform = h.Check(cmsCreateTransformTHR(h.context, h.input, inputFormat, h.output, outputFormat, intent, flags),
                            "no transform from the colour profile");
      h.CloseProfiles();
      // What it holds: its grid, or the profile's tables at 16 bits a sample (twice an
      // 8-bit table's bytes); and Little CMS's own state.
      constexpr std::size_t kOverhead = 64 * 1024;
      const std::size_t bytes =
          (flags & cmsFLAGS_NOOPTIMIZE) != 0 ? 2 * profile.size() : static_cast<std::size_t>(entries) * 3 * 2;
      return BytesKeyedCache<ColorTransform::Handles, TransformFields>::Made(std::move(own), bytes + kOverhead);
    };
  };
  // A grid already made serves any image; else a small image is converted without one,
  // until the images before it, with its own pixels, have had as many evaluated as a grid
  // pays for: it makes the grid (so that a job of many small images costs at most about
  // twice what the better choice for all of them would). Flat images, whose runs of one
  // colour are evaluated once each, stay without one longer.
  const TransformFields gridKey{inputFormat, outputFormat, intent, gridFlags};
  const TransformFields directKey{inputFormat, outputFormat, intent, directFlags};
  std::shared_ptr<const ColorTransform::Handles> transform;
  bool direct = EvaluatedDirectly(entries, pixels, colors);
  if (direct) {
    transform = Transforms().Find(profile, gridKey);
    direct = transform == nullptr;
  }
  if (direct) {
    transform = Transforms().Get(profile, directKey, make(directFlags));
    direct = EvaluatedDirectly(entries, transform->pixelsServed.load(std::memory_order_relaxed) + pixels, colors);
  }
  if (!direct) transform = Transforms().Get(profile, gridKey, make(gridFlags));
  plan.transform.reset(new ColorTransform(std::move(transform), output, stored, costly, points, direct));
  return plan;
}

}  // namespace platform::imaging
