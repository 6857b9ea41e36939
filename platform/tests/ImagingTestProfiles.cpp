// Test profiles built with Little CMS, and its own conversions to check the component's against.
#include "ImagingTestProfiles.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace imaging_test {
namespace {

// What each ink takes out of linear red, green and blue at full strength.
constexpr double kAbsorption[8][3] = {
    {0.90, 0.30, 0.05},  // cyan
    {0.10, 0.85, 0.25},  // magenta
    {0.02, 0.10, 0.90},  // yellow
    {0.92, 0.92, 0.92},  // black
    {0.05, 0.55, 0.95},  // orange
    {0.85, 0.10, 0.75},  // green
    {0.60, 0.85, 0.10},  // violet
    {0.40, 0.40, 0.40},  // light black
};
// Three inks are cyan, magenta and yellow.

std::vector<std::uint8_t> Saved(cmsHPROFILE profile) {
  // The first call, without a buffer, only asks for the size; the second fills the buffer. The
  // profile is closed here, so callers hand it over and must not use it again.
  cmsUInt32Number size = 0;
  if (profile == nullptr || !cmsSaveProfileToMem(profile, nullptr, &size)) throw std::runtime_error("profile not made");
  std::vector<std::uint8_t> bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

// cmsWriteTag keeps its own copy, so the text object is freed at once.
void Describe(cmsHPROFILE profile, const char* text) {
  cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(mlu, "en", "US", text);
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, mlu);
  cmsMLUfree(mlu);
}

// What InkSampler needs besides the grid point, passed through Little CMS as a plain pointer.
// `toLab` is borrowed from MakeInkProfile.
struct InkCargo {
  int channels;
  bool pale;
  cmsHTRANSFORM toLab;  // linear sRGB to Lab
};

// Called for every grid point with the ink amounts as 0 to 65535. Each ink multiplies the light
// left by what it lets through, starting from white: full cyan leaves 0.10, 0.70, 0.95, and full
// yellow on top of it 0.098, 0.63, 0.095, a green.
int InkSampler(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  const auto& c = *static_cast<const InkCargo*>(cargo);
  double rgb[3] = {1.0, 1.0, 1.0};
  for (int i = 0; i < c.channels; ++i)
    for (int k = 0; k < 3; ++k) rgb[k] *= 1.0 - kAbsorption[i][k] * (in[i] / 65535.0);
  // Overrides the inks, so that every grid point gets the same colour.
  if (c.pale) rgb[0] = 0.7, rgb[1] = 0.8, rgb[2] = 0.95;
  cmsCIELab lab;
  cmsDoTransform(c.toLab, rgb, &lab, 1);
  cmsFloat2LabEncoded(out, &lab);
  // Zero would stop the sampling.
  return TRUE;
}

// The caller frees the returned pipeline, and the stages inserted into it go with it.
cmsPipeline* InkTable(int channels, bool pale, cmsHTRANSFORM toLab, int gridPoints) {
  // Indexed by the number of inks, so the first three entries only fill up. The grid gets coarser
  // because its size is a power of the ink count: 17 points for three inks are 4913 nodes, 4
  // points for eight are already 65536.
  static constexpr cmsUInt32Number kGrid[9] = {0, 0, 0, 17, 9, 7, 5, 4, 4};
  const cmsUInt32Number points = gridPoints > 0 ? static_cast<cmsUInt32Number>(gridPoints) : kGrid[channels];
  cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, static_cast<cmsUInt32Number>(channels), 3);
  cmsStage* table = cmsStageAllocCLut16bit(nullptr, points, static_cast<cmsUInt32Number>(channels), 3, nullptr);
  // May live on the stack: sampling is over when the next call returns.
  InkCargo cargo{channels, pale, toLab};
  cmsStageSampleCLut16bit(table, InkSampler, &cargo, 0);
  // A version 4 table is written as curves, table, curves: identity curves around it.
  cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, static_cast<cmsUInt32Number>(channels), nullptr));
  cmsPipelineInsertStage(pipeline, cmsAT_END, table);
  cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  return pipeline;
}

// sRGB's primaries and white with a straight tone curve, so that the products InkSampler computes
// count as amounts of light. The profile copies the curve, which can therefore be freed here; the
// caller closes the profile.
cmsHPROFILE LinearSrgb() {
  cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[3] = {linear, linear, linear};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(linear);
  return profile;
}

// Describes a format's samples to Little CMS. The colour space and channel count come from the
// profile, not from the format, so the two must agree for a transform to be made.
cmsUInt32Number LayoutOf(const TestFormat& format, cmsHPROFILE profile) {
  if (format.kind != Kind::U8 && format.kind != Kind::U16) throw std::invalid_argument("only 8- and 16-bit samples");
  if (format.premultiplied) throw std::invalid_argument("no premultiplied samples");
  const int colors = format.ColorSamples();
  cmsUInt32Number layout = cmsFormatterForColorspaceOfProfile(profile, format.kind == Kind::U8 ? 1 : 2, FALSE);
  // Samples beyond the colours, alpha or padding, are to be skipped: four stored with three
  // colours gives 1.
  layout |= EXTRA_SH(format.storedSamples - colors);
  // DOSWAP alone would mean the extra sample comes first, as in ABGR; SWAPFIRST moves it behind
  // the colours, for BGRA.
  if (format.order == Order::Bgr) layout |= DOSWAP_SH(1) | (format.storedSamples > colors ? SWAPFIRST_SH(1) : 0);
  return layout;
}

}  // namespace

std::vector<std::uint8_t> MakeInkProfile(int channels, int intent, int gridPoints) {
  if (channels < 3 || channels > 8) throw std::invalid_argument("3 to 8 inks");
  // Indexed by `channels` - 3, so four inks find CMYK at index 1.
  static constexpr cmsColorSpaceSignature kSpaces[] = {cmsSig3colorData, cmsSigCmykData, cmsSig5colorData,
                                                      cmsSig6colorData, cmsSig7colorData, cmsSig8colorData};
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHPROFILE linear = LinearSrgb();
  // One transform serves both tables below and is deleted after the last of them. The two profiles
  // can be closed right away, since the transform no longer needs them.
  cmsHTRANSFORM toLab = cmsCreateTransform(linear, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsCloseProfile(linear);
  cmsCloseProfile(lab);

  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, 4.3);
  cmsSetDeviceClass(profile, cmsSigOutputClass);
  cmsSetColorSpace(profile, kSpaces[channels - 3]);
  cmsSetPCS(profile, cmsSigLabData);
  cmsSetHeaderRenderingIntent(profile, static_cast<cmsUInt32Number>(intent));
  Describe(profile, "test inks");
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  // The colour table last, so that a profile cut short loses it.
  static constexpr cmsTagSignature kTables[] = {cmsSigAToB0Tag, cmsSigAToB1Tag, cmsSigAToB2Tag};
  // The pale table is a decoy: a conversion that took the perceptual table in spite of the header
  // would show it clearly.
  if (intent != 0) {
    cmsPipeline* pale = InkTable(channels, true, toLab, gridPoints);
    cmsWriteTag(profile, cmsSigAToB0Tag, pale);
    cmsPipelineFree(pale);
  }
  cmsPipeline* inks = InkTable(channels, false, toLab, gridPoints);
  // `intent` picks the tag and must be 0, 1 or 2, the entries of kTables. For 0 this is the
  // perceptual table itself and no decoy is written.
  cmsWriteTag(profile, kTables[intent], inks);
  cmsPipelineFree(inks);
  cmsDeleteTransform(toLab);
  return Saved(profile);
}

std::vector<std::uint8_t> MakeWideGamutRgbProfile() {
  const cmsCIExyYTRIPLE primaries{{0.7347, 0.2653, 1.0}, {0.1596, 0.8404, 1.0}, {0.0366, 0.0001, 1.0}};
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.8);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(cmsD50_xyY(), &primaries, curves);
  cmsFreeToneCurve(curve);
  return Saved(profile);
}

std::vector<std::uint8_t> MakeGrayProfile(double gamma) {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
  cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
  cmsFreeToneCurve(curve);
  return Saved(profile);
}

// Maps RGB straight to RGB through the curves, with no connection space in between, so it can't
// say what a colour looks like.
std::vector<std::uint8_t> MakeDeviceLinkProfile() {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.0);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateLinearizationDeviceLink(cmsSigRgbData, curves);
  cmsFreeToneCurve(curve);
  return Saved(profile);
}

// Goes row by row: Little CMS converts the colours, then alpha is laid over white in a second
// pass. The profile is read from memory on each call, and bytes that don't open as one throw.
std::vector<std::uint8_t> ConvertThroughProfile(const TestFormat& format, const SourceImage& image,
                                                const std::vector<std::uint8_t>& profileBytes) {
  cmsHPROFILE profile = cmsOpenProfileFromMem(profileBytes.data(), static_cast<cmsUInt32Number>(profileBytes.size()));
  if (profile == nullptr) throw std::invalid_argument("unreadable profile");
  const bool gray = format.order == Order::Gray;
  cmsHPROFILE output;
  if (gray) {
    // Gamma, a, b, c and d of Little CMS's curve type 4: (a x + b)^gamma from d upwards, c x
    // below. An x of 0.5 gives about 0.214.
    const cmsFloat64Number srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
    cmsCIExyY d65{0.3127, 0.3290, 1.0};
    output = cmsCreateGrayProfile(&d65, curve);
    cmsFreeToneCurve(curve);
  } else {
    output = cmsCreate_sRGBProfile();
  }
  // The header's intent counts only if it is one of the four known ones and the profile supports
  // it as an input.
  cmsUInt32Number intent = cmsGetHeaderRenderingIntent(profile);
  if (intent > INTENT_ABSOLUTE_COLORIMETRIC || !cmsIsIntentSupported(profile, intent, LCMS_USED_AS_INPUT))
    intent = INTENT_PERCEPTUAL;
  cmsHTRANSFORM transform =
      cmsCreateTransform(profile, LayoutOf(format, profile), output, gray ? TYPE_GRAY_8 : TYPE_RGB_8, intent,
                         cmsFLAGS_NOOPTIMIZE);
  // Closed before the check, so that neither stays open when no transform could be made.
  cmsCloseProfile(profile);
  cmsCloseProfile(output);
  if (transform == nullptr) throw std::invalid_argument("no transform");

  const int components = gray ? 1 : 3;
  std::vector<std::uint8_t> shown(std::size_t{image.width} * image.height * components);
  const int sampleBytes = format.kind == Kind::U8 ? 1 : 2;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // Source rows start `stride` bytes apart, while the output has no padding; converting a row at
    // a time keeps the two in step.
    const std::uint8_t* row = image.pixels.data() + std::size_t{image.stride} * y;
    std::uint8_t* out = shown.data() + std::size_t{image.width} * components * y;
    cmsDoTransform(transform, row, out, image.width);
    if (!format.alpha) continue;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      // Alpha follows the colour samples. With five 16-bit samples, four of them colours, pixel 2
      // has its alpha at byte (2 * 5 + 4) * 2 = 28.
      const std::uint8_t* at = row + (std::size_t{x} * format.storedSamples + format.ColorSamples()) * sampleBytes;
      const double alpha = sampleBytes == 1 ? at[0] / 255.0 : (at[0] | (at[1] << 8)) / 65535.0;
      for (int c = 0; c < components; ++c) {
        std::uint8_t& v = out[std::size_t{x} * components + c];
        // Blends the finished 8-bit values: 100 at half alpha becomes 50 + 127.5, rounded to 178.
        v = static_cast<std::uint8_t>(std::lround(v * alpha + 255.0 * (1.0 - alpha)));
      }
    }
  }
  cmsDeleteTransform(transform);
  return shown;
}

// Two 8-bit sRGB pictures of one size, in Lab, for the colour differences below.
static std::pair<std::vector<cmsCIELab>, std::vector<cmsCIELab>> InLab(const std::vector<std::uint8_t>& a,
                                                                       const std::vector<std::uint8_t>& b) {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHTRANSFORM toLab = cmsCreateTransform(srgb, TYPE_RGB_8, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsCloseProfile(srgb);
  cmsCloseProfile(lab);
  // The count comes from `a` alone; both callers have checked that `b` is the same size and that
  // whole pixels fill it.
  const std::size_t pixels = a.size() / 3;
  std::vector<cmsCIELab> labA(pixels), labB(pixels);
  cmsDoTransform(toLab, a.data(), labA.data(), static_cast<cmsUInt32Number>(pixels));
  cmsDoTransform(toLab, b.data(), labB.data(), static_cast<cmsUInt32Number>(pixels));
  cmsDeleteTransform(toLab);
  return {std::move(labA), std::move(labB)};
}

double MeanDeltaE(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // Pictures that can't be compared get a huge difference, so that a test asking for a small one
  // fails.
  if (a.size() != b.size() || a.empty() || a.size() % 3 != 0) return 1e9;
  const auto [labA, labB] = InLab(a, b);
  const std::size_t pixels = labA.size();
  double sum = 0.0;
  for (std::size_t i = 0; i < pixels; ++i) sum += cmsDeltaE(&labA[i], &labB[i]);
  return sum / static_cast<double>(pixels);
}

// The largest difference shows what the mean hides: one pixel of 100 off by 20, the rest equal, is
// a mean of 0.2 but a maximum of 20.
DeltaE2000 CompareDeltaE2000(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty() || a.size() % 3 != 0) return {1e9, 1e9};
  const auto [labA, labB] = InLab(a, b);
  const std::size_t pixels = labA.size();
  DeltaE2000 result{0.0, 0.0};
  for (std::size_t i = 0; i < pixels; ++i) {
    const double e = cmsCIE2000DeltaE(&labA[i], &labB[i], 1.0, 1.0, 1.0);
    result.mean += e;
    result.max = std::max(result.max, e);
  }
  result.mean /= static_cast<double>(pixels);
  return result;
}

}  // namespace imaging_test
