// The table of pixel formats with a JPEG mapping.
#include "PixelFormatTable.h"

#include <iterator>

#include "platform/imaging/ImagingTypes.h"

namespace platform::imaging {
namespace {

using enum Sample;
// Describes each supported pixel format in one constant row, finds the row for a GUID, and works
// out how many bytes a line of such pixels takes. The fields steer RowConverter: the model picks
// the native layout, sample and bits say how a pixel is read, the alpha flags choose the
// compositing, and linear decides on the sRGB transfer. A wrong field therefore gives wrong
// colours or misplaced reads rather than an error. Nothing changes the table, so threads can share
// its rows freely.
constexpr ColorModel kGray = ColorModel::Gray;
// Red is stored first. Formats with four samples but no alpha, such as 32bppRGB, carry a fourth
// that the conversion skips; their bits per pixel still count it, so that the step from pixel to
// pixel is right. The packed formats are listed under this model too, but ToNative takes their
// bits apart without looking at the model.
constexpr ColorModel kRgb = ColorModel::Rgb;
// Blue is stored first, which is the order the JPEG rows use, so 24bppBGR is the one colour format
// of three samples that can be copied unchanged. ToNative and PackColors swap red and blue
// according to this value.
constexpr ColorModel kBgr = ColorModel::Bgr;
// Samples are ink amounts, not light, so even the 16-bit rows are not linear and skip the sRGB
// transfer. Where there is alpha it is the fifth sample, after the four inks.
constexpr ColorModel kCmyk = ColorModel::Cmyk;
// The stored sample count includes alpha, so 40bpp5Channels and 40bpp4ChannelsAlpha both say 40
// bits and 5 samples, and only the alpha flag tells them apart. The linear flag matters at 16
// bits: a sample of 32768 becomes 128 in 48bpp3Channels, but 188 in 48bppRGB, which goes through
// the sRGB transfer.
constexpr ColorModel kN = ColorModel::NChannel;

// guid, name, bits, model, sample, stored samples, alpha, premultiplied, linear
const PixelFormatInfo kFormats[] = {
    {&GUID_WICPixelFormatBlackWhite, "BlackWhite", 1, kGray, Bit1, 1, false, false, false},
    {&GUID_WICPixelFormat8bppGray, "8bppGray", 8, kGray, UInt8, 1, false, false, false},
    {&GUID_WICPixelFormat16bppGray, "16bppGray", 16, kGray, UInt16, 1, false, false, true},
    {&GUID_WICPixelFormat16bppGrayFixedPoint, "16bppGrayFixedPoint", 16, kGray, Fixed16, 1, false, false, true},
    {&GUID_WICPixelFormat16bppGrayHalf, "16bppGrayHalf", 16, kGray, Half, 1, false, false, true},
    {&GUID_WICPixelFormat32bppGrayFixedPoint, "32bppGrayFixedPoint", 32, kGray, Fixed32, 1, false, false, true},
    {&GUID_WICPixelFormat32bppGrayFloat, "32bppGrayFloat", 32, kGray, Float, 1, false, false, true},

    {&GUID_WICPixelFormat24bppRGB, "24bppRGB", 24, kRgb, UInt8, 3, false, false, false},
    {&GUID_WICPixelFormat24bppBGR, "24bppBGR", 24, kBgr, UInt8, 3, false, false, false},
    {&GUID_WICPixelFormat32bppRGB, "32bppRGB", 32, kRgb, UInt8, 4, false, false, false},
    {&GUID_WICPixelFormat32bppBGR, "32bppBGR", 32, kBgr, UInt8, 4, false, false, false},
    {&GUID_WICPixelFormat48bppRGB, "48bppRGB", 48, kRgb, UInt16, 3, false, false, true},
    {&GUID_WICPixelFormat48bppRGBFixedPoint, "48bppRGBFixedPoint", 48, kRgb, Fixed16, 3, false, false, true},
    {&GUID_WICPixelFormat48bppRGBHalf, "48bppRGBHalf", 48, kRgb, Half, 3, false, false, true},
    {&GUID_WICPixelFormat64bppRGBFixedPoint, "64bppRGBFixedPoint", 64, kRgb, Fixed16, 4, false, false, true},
    {&GUID_WICPixelFormat64bppRGBHalf, "64bppRGBHalf", 64, kRgb, Half, 4, false, false, true},
    {&GUID_WICPixelFormat96bppRGBFixedPoint, "96bppRGBFixedPoint", 96, kRgb, Fixed32, 3, false, false, true},
    {&GUID_WICPixelFormat96bppRGBFloat, "96bppRGBFloat", 96, kRgb, Float, 3, false, false, true},
    {&GUID_WICPixelFormat128bppRGBFixedPoint, "128bppRGBFixedPoint", 128, kRgb, Fixed32, 4, false, false, true},
    {&GUID_WICPixelFormat128bppRGBFloat, "128bppRGBFloat", 128, kRgb, Float, 4, false, false, true},

    {&GUID_WICPixelFormat32bppBGRA, "32bppBGRA", 32, kBgr, UInt8, 4, true, false, false},
    {&GUID_WICPixelFormat32bppRGBA, "32bppRGBA", 32, kRgb, UInt8, 4, true, false, false},
    {&GUID_WICPixelFormat64bppRGBA, "64bppRGBA", 64, kRgb, UInt16, 4, true, false, true},
    {&GUID_WICPixelFormat64bppRGBAFixedPoint, "64bppRGBAFixedPoint", 64, kRgb, Fixed16, 4, true, false, true},
    {&GUID_WICPixelFormat64bppRGBAHalf, "64bppRGBAHalf", 64, kRgb, Half, 4, true, false, true},
    {&GUID_WICPixelFormat128bppRGBAFixedPoint, "128bppRGBAFixedPoint", 128, kRgb, Fixed32, 4, true, false, true},
    {&GUID_WICPixelFormat128bppRGBAFloat, "128bppRGBAFloat", 128, kRgb, Float, 4, true, false, true},
    {&GUID_WICPixelFormat32bppPBGRA, "32bppPBGRA", 32, kBgr, UInt8, 4, true, true, false},
    {&GUID_WICPixelFormat32bppPRGBA, "32bppPRGBA", 32, kRgb, UInt8, 4, true, true, false},
    {&GUID_WICPixelFormat64bppPRGBA, "64bppPRGBA", 64, kRgb, UInt16, 4, true, true, true},
    {&GUID_WICPixelFormat128bppPRGBAFloat, "128bppPRGBAFloat", 128, kRgb, Float, 4, true, true, true},

    {&GUID_WICPixelFormat16bppBGR555, "16bppBGR555", 16, kRgb, Packed555, 1, false, false, false},
    {&GUID_WICPixelFormat16bppBGR565, "16bppBGR565", 16, kRgb, Packed565, 1, false, false, false},
    {&GUID_WICPixelFormat32bppBGR101010, "32bppBGR101010", 32, kRgb, Packed101010, 1, false, false, false},
    {&GUID_WICPixelFormat32bppRGBE, "32bppRGBE", 32, kRgb, Rgbe, 4, false, false, true},

    {&GUID_WICPixelFormat32bppCMYK, "32bppCMYK", 32, kCmyk, UInt8, 4, false, false, false},
    {&GUID_WICPixelFormat64bppCMYK, "64bppCMYK", 64, kCmyk, UInt16, 4, false, false, false},
    {&GUID_WICPixelFormat40bppCMYKAlpha, "40bppCMYKAlpha", 40, kCmyk, UInt8, 5, true, false, false},
    {&GUID_WICPixelFormat80bppCMYKAlpha, "80bppCMYKAlpha", 80, kCmyk, UInt16, 5, true, false, false},

    // Device values at either depth, never light intensities.
    {&GUID_WICPixelFormat24bpp3Channels, "24bpp3Channels", 24, kN, UInt8, 3, false, false, false},
    {&GUID_WICPixelFormat48bpp3Channels, "48bpp3Channels", 48, kN, UInt16, 3, false, false, false},
    {&GUID_WICPixelFormat32bpp4Channels, "32bpp4Channels", 32, kN, UInt8, 4, false, false, false},
    {&GUID_WICPixelFormat64bpp4Channels, "64bpp4Channels", 64, kN, UInt16, 4, false, false, false},
    {&GUID_WICPixelFormat40bpp5Channels, "40bpp5Channels", 40, kN, UInt8, 5, false, false, false},
    {&GUID_WICPixelFormat80bpp5Channels, "80bpp5Channels", 80, kN, UInt16, 5, false, false, false},
    {&GUID_WICPixelFormat48bpp6Channels, "48bpp6Channels", 48, kN, UInt8, 6, false, false, false},
    {&GUID_WICPixelFormat96bpp6Channels, "96bpp6Channels", 96, kN, UInt16, 6, false, false, false},
    {&GUID_WICPixelFormat56bpp7Channels, "56bpp7Channels", 56, kN, UInt8, 7, false, false, false},
    {&GUID_WICPixelFormat112bpp7Channels, "112bpp7Channels", 112, kN, UInt16, 7, false, false, false},
    {&GUID_WICPixelFormat64bpp8Channels, "64bpp8Channels", 64, kN, UInt8, 8, false, false, false},
    {&GUID_WICPixelFormat128bpp8Channels, "128bpp8Channels", 128, kN, UInt16, 8, false, false, false},
    {&GUID_WICPixelFormat32bpp3ChannelsAlpha, "32bpp3ChannelsAlpha", 32, kN, UInt8, 4, true, false, false},
    {&GUID_WICPixelFormat64bpp3ChannelsAlpha, "64bpp3ChannelsAlpha", 64, kN, UInt16, 4, true, false, false},
    {&GUID_WICPixelFormat40bpp4ChannelsAlpha, "40bpp4ChannelsAlpha", 40, kN, UInt8, 5, true, false, false},
    {&GUID_WICPixelFormat80bpp4ChannelsAlpha, "80bpp4ChannelsAlpha", 80, kN, UInt16, 5, true, false, false},
    {&GUID_WICPixelFormat48bpp5ChannelsAlpha, "48bpp5ChannelsAlpha", 48, kN, UInt8, 6, true, false, false},
    {&GUID_WICPixelFormat96bpp5ChannelsAlpha, "96bpp5ChannelsAlpha", 96, kN, UInt16, 6, true, false, false},
    {&GUID_WICPixelFormat56bpp6ChannelsAlpha, "56bpp6ChannelsAlpha", 56, kN, UInt8, 7, true, false, false},
    {&GUID_WICPixelFormat112bpp6ChannelsAlpha, "112bpp6ChannelsAlpha", 112, kN, UInt16, 7, true, false, false},
    {&GUID_WICPixelFormat64bpp7ChannelsAlpha, "64bpp7ChannelsAlpha", 64, kN, UInt8, 8, true, false, false},
    {&GUID_WICPixelFormat128bpp7ChannelsAlpha, "128bpp7ChannelsAlpha", 128, kN, UInt16, 8, true, false, false},
    {&GUID_WICPixelFormat72bpp8ChannelsAlpha, "72bpp8ChannelsAlpha", 72, kN, UInt8, 9, true, false, false},
    {&GUID_WICPixelFormat144bpp8ChannelsAlpha, "144bpp8ChannelsAlpha", 144, kN, UInt16, 9, true, false, false},
};

}  // namespace

// Compares GUIDs by value, row by row, and returns null for a format that has no row, so callers
// must check before using the result. The pointer leads into the static table: it is not to be
// freed, and it stays valid for as long as a RowConverter keeps its reference.
const PixelFormatInfo* FindPixelFormat(const GUID& format) {
  for (const PixelFormatInfo& info : kFormats)
    if (IsEqualGUID(*info.guid, format)) return &info;
  return nullptr;
}

// Returns 0 when the size does not fit in 32 bits. A width of 0 gives 0 as well, so the result
// alone does not tell the two apart.
std::uint32_t RowBytes(const PixelFormatInfo& format, std::uint32_t width) {
  // The product is formed in 64 bits, because 144 bits times a large width overflows 32. Adding 7
  // rounds up to whole bytes, which matters for BlackWhite: 10 pixels need (10 + 7) / 8 = 2 bytes.
  // Rows are not padded any further, so 5 pixels of 24 bits take 15 bytes, not 16.
  const std::uint64_t bytes = (std::uint64_t{format.bitsPerPixel} * width + 7) / 8;
  // At 144 bits, or 18 bytes, a pixel, the widest row that fits has 238609294 pixels and takes
  // 4294967292 bytes; one pixel more gives 0 instead of a size cut down to its low 32 bits.
  return bytes > 0xFFFFFFFFull ? 0 : static_cast<std::uint32_t>(bytes);
}

}  // namespace platform::imaging
