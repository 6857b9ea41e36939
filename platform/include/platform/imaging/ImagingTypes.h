// Imaging component values: rectangles, options, result codes, container and pixel-format GUIDs.
#pragma once

#include "platform/com/Guid.h"
#include "platform/com/HResult.h"

using WICPixelFormatGUID = GUID;
using REFWICPixelFormatGUID = const WICPixelFormatGUID&;

// A corner and an extent in pixels, not two corners: in a source 100 pixels wide, X = 90 with
// Width = 10 just fits, and X = 91 reaches column 101 and does not. The fields are signed while
// image sizes are UINT, so negative values must be ruled out before the two are compared: -1
// converted to UINT becomes 4294967295.
struct WICRect {
  INT X;
  INT Y;
  INT Width;
  INT Height;
};

// The fixed DWORD base gives the enum a 32-bit size and lets it hold values that are not listed,
// so a receiver cannot assume that one of the named options arrives.
enum WICDecodeOptions : DWORD {
  WICDecodeMetadataCacheOnDemand = 0,
  WICDecodeMetadataCacheOnLoad = 1,
};

// Also based on DWORD. An integer needs an explicit cast to become one of these, while the reverse
// conversion is implicit.
enum WICBitmapEncoderCacheOption : DWORD {
  WICBitmapEncoderCacheInMemory = 0,
  WICBitmapEncoderCacheTempFile = 1,
  WICBitmapEncoderNoCache = 2,
};

// Imaging result codes.
constexpr HRESULT WINCODEC_ERR_WRONGSTATE = MakeHResult(0x88982F04);
// Like the other codes of this group, it starts with 0x8898, so the top bit is set and FAILED is
// true for it.
constexpr HRESULT WINCODEC_ERR_VALUEOUTOFRANGE = MakeHResult(0x88982F05);
constexpr HRESULT WINCODEC_ERR_UNKNOWNIMAGEFORMAT = MakeHResult(0x88982F07);
constexpr HRESULT WINCODEC_ERR_UNSUPPORTEDVERSION = MakeHResult(0x88982F0B);
constexpr HRESULT WINCODEC_ERR_NOTINITIALIZED = MakeHResult(0x88982F0C);
constexpr HRESULT WINCODEC_ERR_PALETTEUNAVAILABLE = MakeHResult(0x88982F45);
constexpr HRESULT WINCODEC_ERR_CODECTOOMANYSCANLINES = MakeHResult(0x88982F46);
constexpr HRESULT WINCODEC_ERR_INTERNALERROR = MakeHResult(0x88982F48);
constexpr HRESULT WINCODEC_ERR_SOURCERECTDOESNOTMATCHDIMENSIONS = MakeHResult(0x88982F49);
// Has two sources: the factory, for a container format without a codec, and a decode whose worker
// program is absent or cannot start. The code alone does not tell which.
constexpr HRESULT WINCODEC_ERR_COMPONENTNOTFOUND = MakeHResult(0x88982F50);
// Depends on the process-wide ImagingLimits, so the same image can pass or fail as that setting
// changes.
constexpr HRESULT WINCODEC_ERR_IMAGESIZEOUTOFRANGE = MakeHResult(0x88982F51);
// Also covers a decoding worker that stalls or dies of a signal, so it does not prove that the
// image data itself is at fault.
constexpr HRESULT WINCODEC_ERR_BADIMAGE = MakeHResult(0x88982F60);
constexpr HRESULT WINCODEC_ERR_BADHEADER = MakeHResult(0x88982F61);
constexpr HRESULT WINCODEC_ERR_FRAMEMISSING = MakeHResult(0x88982F62);
constexpr HRESULT WINCODEC_ERR_BADSTREAMDATA = MakeHResult(0x88982F70);
constexpr HRESULT WINCODEC_ERR_STREAMWRITE = MakeHResult(0x88982F71);
constexpr HRESULT WINCODEC_ERR_STREAMREAD = MakeHResult(0x88982F72);
constexpr HRESULT WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT = MakeHResult(0x88982F80);
constexpr HRESULT WINCODEC_ERR_UNSUPPORTEDOPERATION = MakeHResult(0x88982F81);
// A different value from the converted Win32 code ERROR_INSUFFICIENT_BUFFER (0x8007007A), so a
// check for one does not catch the other.
constexpr HRESULT WINCODEC_ERR_INSUFFICIENTBUFFER = MakeHResult(0x88982F8C);

// Container formats.
inline constexpr GUID GUID_ContainerFormatWmp = {0x57a37caa, 0x367a, 0x4540, {0x91, 0x6b, 0xf1, 0x83, 0xc5, 0x09, 0x3a, 0x4b}};
// A GUID being defined here does not mean that the format can be both read and written: decoders
// and encoders are looked up separately by the factory.
inline constexpr GUID GUID_ContainerFormatJpeg = {0x19e4a5aa, 0x5662, 0x4fc5, {0xa0, 0xc0, 0x17, 0x58, 0x02, 0x8e, 0x10, 0x57}};
inline constexpr GUID GUID_ContainerFormatPng = {0x1b7cfaf4, 0x713f, 0x473c, {0xbb, 0xcd, 0x61, 0x37, 0x42, 0x5f, 0xae, 0xaf}};

// Pixel formats. Most share one base and differ in the last byte.
namespace platform::imaging::detail {
// Fills in only Data4[7], so WicFormat(0x0c) and WicFormat(0x0d) agree in their first 15 bytes.
// Being constexpr, it lets the constants below be fixed at compile time, so static initialisers
// elsewhere can use them whatever order they run in.
constexpr GUID WicFormat(std::uint8_t last) {
  return {0x6fddc324, 0x4e03, 0x4bfe, {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, last}};
}
}  // namespace platform::imaging::detail

inline constexpr GUID GUID_WICPixelFormatDontCare = platform::imaging::detail::WicFormat(0x00);
// One bit per pixel, so a row's bytes must be rounded up: 10 pixels need (10 + 7) / 8 = 2 bytes.
inline constexpr GUID GUID_WICPixelFormatBlackWhite = platform::imaging::detail::WicFormat(0x05);
inline constexpr GUID GUID_WICPixelFormat8bppGray = platform::imaging::detail::WicFormat(0x08);
// Three channels of 5 bits use 15 of the 16 bits; the 565 format gives the spare bit to green.
inline constexpr GUID GUID_WICPixelFormat16bppBGR555 = platform::imaging::detail::WicFormat(0x09);
inline constexpr GUID GUID_WICPixelFormat16bppBGR565 = platform::imaging::detail::WicFormat(0x0a);
inline constexpr GUID GUID_WICPixelFormat16bppGray = platform::imaging::detail::WicFormat(0x0b);
// Blue is the first byte of each pixel, and the RGB format after it has red first; taking one for
// the other swaps red and blue. Pixels are 3 bytes, so a row of 5 holds 15 bytes and is not a
// multiple of 4 by itself.
inline constexpr GUID GUID_WICPixelFormat24bppBGR = platform::imaging::detail::WicFormat(0x0c);
inline constexpr GUID GUID_WICPixelFormat24bppRGB = platform::imaging::detail::WicFormat(0x0d);
// The fourth byte of each pixel is unused, not alpha, so it must not be read as opacity.
inline constexpr GUID GUID_WICPixelFormat32bppBGR = platform::imaging::detail::WicFormat(0x0e);
inline constexpr GUID GUID_WICPixelFormat32bppBGRA = platform::imaging::detail::WicFormat(0x0f);
// The P marks colour already multiplied by alpha: full red (255) at alpha 128 is stored as red
// 128. Treating it as plain BGRA would apply the alpha twice when blending.
inline constexpr GUID GUID_WICPixelFormat32bppPBGRA = platform::imaging::detail::WicFormat(0x10);
inline constexpr GUID GUID_WICPixelFormat32bppGrayFloat = platform::imaging::detail::WicFormat(0x11);
// Three signed 16-bit fixed-point channels. The size equals that of 48bppRGB, so the bit count
// alone cannot tell how to read the samples.
inline constexpr GUID GUID_WICPixelFormat48bppRGBFixedPoint = platform::imaging::detail::WicFormat(0x12);
inline constexpr GUID GUID_WICPixelFormat16bppGrayFixedPoint = platform::imaging::detail::WicFormat(0x13);
// Three channels of 10 bits fill 30 of the 32 bits, so channels cross byte boundaries and need
// shifts and masks.
inline constexpr GUID GUID_WICPixelFormat32bppBGR101010 = platform::imaging::detail::WicFormat(0x14);
inline constexpr GUID GUID_WICPixelFormat48bppRGB = platform::imaging::detail::WicFormat(0x15);
inline constexpr GUID GUID_WICPixelFormat64bppRGBA = platform::imaging::detail::WicFormat(0x16);
inline constexpr GUID GUID_WICPixelFormat64bppPRGBA = platform::imaging::detail::WicFormat(0x17);
inline constexpr GUID GUID_WICPixelFormat96bppRGBFixedPoint = platform::imaging::detail::WicFormat(0x18);
inline constexpr GUID GUID_WICPixelFormat128bppRGBAFloat = platform::imaging::detail::WicFormat(0x19);
inline constexpr GUID GUID_WICPixelFormat128bppPRGBAFloat = platform::imaging::detail::WicFormat(0x1a);
// Three 32-bit floats take 96 bits; the other 32 are padding, which the separate 96bppRGBFloat
// format does without.
inline constexpr GUID GUID_WICPixelFormat128bppRGBFloat = platform::imaging::detail::WicFormat(0x1b);
// Four ink channels of 8 bits: the same pixel size as BGRA, but the fourth byte is black ink and
// not alpha.
inline constexpr GUID GUID_WICPixelFormat32bppCMYK = platform::imaging::detail::WicFormat(0x1c);
inline constexpr GUID GUID_WICPixelFormat64bppRGBAFixedPoint = platform::imaging::detail::WicFormat(0x1d);
inline constexpr GUID GUID_WICPixelFormat128bppRGBAFixedPoint = platform::imaging::detail::WicFormat(0x1e);
inline constexpr GUID GUID_WICPixelFormat64bppCMYK = platform::imaging::detail::WicFormat(0x1f);
// The nChannels formats name no colours, so their meaning has to come from elsewhere, such as a
// colour profile. Dividing gives the sample size: 24 / 3 = 8 bits here, and 48 / 3 = 16 bits in
// 48bpp3Channels.
inline constexpr GUID GUID_WICPixelFormat24bpp3Channels = platform::imaging::detail::WicFormat(0x20);
inline constexpr GUID GUID_WICPixelFormat32bpp4Channels = platform::imaging::detail::WicFormat(0x21);
inline constexpr GUID GUID_WICPixelFormat40bpp5Channels = platform::imaging::detail::WicFormat(0x22);
inline constexpr GUID GUID_WICPixelFormat48bpp6Channels = platform::imaging::detail::WicFormat(0x23);
inline constexpr GUID GUID_WICPixelFormat56bpp7Channels = platform::imaging::detail::WicFormat(0x24);
inline constexpr GUID GUID_WICPixelFormat64bpp8Channels = platform::imaging::detail::WicFormat(0x25);
inline constexpr GUID GUID_WICPixelFormat48bpp3Channels = platform::imaging::detail::WicFormat(0x26);
inline constexpr GUID GUID_WICPixelFormat64bpp4Channels = platform::imaging::detail::WicFormat(0x27);
inline constexpr GUID GUID_WICPixelFormat80bpp5Channels = platform::imaging::detail::WicFormat(0x28);
inline constexpr GUID GUID_WICPixelFormat96bpp6Channels = platform::imaging::detail::WicFormat(0x29);
inline constexpr GUID GUID_WICPixelFormat112bpp7Channels = platform::imaging::detail::WicFormat(0x2a);
inline constexpr GUID GUID_WICPixelFormat128bpp8Channels = platform::imaging::detail::WicFormat(0x2b);
// Alpha adds a fifth channel to the four inks: 5 x 8 = 40 bits, or 5 x 16 = 80 in the next format.
inline constexpr GUID GUID_WICPixelFormat40bppCMYKAlpha = platform::imaging::detail::WicFormat(0x2c);
inline constexpr GUID GUID_WICPixelFormat80bppCMYKAlpha = platform::imaging::detail::WicFormat(0x2d);
// The number in the name leaves alpha out, so the divisor is one higher: 32 / (3 + 1) = 8 bits a
// sample.
inline constexpr GUID GUID_WICPixelFormat32bpp3ChannelsAlpha = platform::imaging::detail::WicFormat(0x2e);
inline constexpr GUID GUID_WICPixelFormat40bpp4ChannelsAlpha = platform::imaging::detail::WicFormat(0x2f);
inline constexpr GUID GUID_WICPixelFormat48bpp5ChannelsAlpha = platform::imaging::detail::WicFormat(0x30);
inline constexpr GUID GUID_WICPixelFormat56bpp6ChannelsAlpha = platform::imaging::detail::WicFormat(0x31);
inline constexpr GUID GUID_WICPixelFormat64bpp7ChannelsAlpha = platform::imaging::detail::WicFormat(0x32);
inline constexpr GUID GUID_WICPixelFormat72bpp8ChannelsAlpha = platform::imaging::detail::WicFormat(0x33);
// From here the channel-plus-alpha formats have 16-bit samples: 64 / (3 + 1) = 16.
inline constexpr GUID GUID_WICPixelFormat64bpp3ChannelsAlpha = platform::imaging::detail::WicFormat(0x34);
inline constexpr GUID GUID_WICPixelFormat80bpp4ChannelsAlpha = platform::imaging::detail::WicFormat(0x35);
inline constexpr GUID GUID_WICPixelFormat96bpp5ChannelsAlpha = platform::imaging::detail::WicFormat(0x36);
inline constexpr GUID GUID_WICPixelFormat112bpp6ChannelsAlpha = platform::imaging::detail::WicFormat(0x37);
inline constexpr GUID GUID_WICPixelFormat128bpp7ChannelsAlpha = platform::imaging::detail::WicFormat(0x38);
inline constexpr GUID GUID_WICPixelFormat144bpp8ChannelsAlpha = platform::imaging::detail::WicFormat(0x39);
inline constexpr GUID GUID_WICPixelFormat64bppRGBAHalf = platform::imaging::detail::WicFormat(0x3a);
inline constexpr GUID GUID_WICPixelFormat48bppRGBHalf = platform::imaging::detail::WicFormat(0x3b);
// Three 8-bit mantissas share one 8-bit exponent, so the bytes are not independent channels. The
// last byte skips 0x3c, so the values cannot be walked as an unbroken range.
inline constexpr GUID GUID_WICPixelFormat32bppRGBE = platform::imaging::detail::WicFormat(0x3d);
inline constexpr GUID GUID_WICPixelFormat16bppGrayHalf = platform::imaging::detail::WicFormat(0x3e);
inline constexpr GUID GUID_WICPixelFormat32bppGrayFixedPoint = platform::imaging::detail::WicFormat(0x3f);
// Three 16-bit channels occupy 48 of the 64 bits; the rest is padding, so step by 8 bytes a pixel
// and not 6.
inline constexpr GUID GUID_WICPixelFormat64bppRGBFixedPoint = platform::imaging::detail::WicFormat(0x40);
inline constexpr GUID GUID_WICPixelFormat128bppRGBFixedPoint = platform::imaging::detail::WicFormat(0x41);
inline constexpr GUID GUID_WICPixelFormat64bppRGBHalf = platform::imaging::detail::WicFormat(0x42);
// This and the three GUIDs after it do not share the common base, so a format must be identified
// by all 16 bytes; a switch on the last byte would misread them.
inline constexpr GUID GUID_WICPixelFormat32bppRGB = {0xd98c6b95, 0x3efe, 0x47d6, {0xbb, 0x25, 0xeb, 0x17, 0x48, 0xab, 0x0c, 0xf1}};
inline constexpr GUID GUID_WICPixelFormat32bppRGBA = {0xf5c7ad2d, 0x6a8d, 0x43dd, {0xa7, 0xa8, 0xa2, 0x99, 0x35, 0x26, 0x1a, 0xe9}};
// Premultiplied like PBGRA, but with red first.
inline constexpr GUID GUID_WICPixelFormat32bppPRGBA = {0x3cc4a650, 0xa527, 0x4d37, {0xa9, 0x16, 0x31, 0x42, 0xc7, 0xeb, 0xed, 0xba}};
// Three 32-bit floats with no padding, 12 bytes a pixel against 16 for 128bppRGBFloat.
inline constexpr GUID GUID_WICPixelFormat96bppRGBFloat = {0xe3fed78f, 0xe8db, 0x4acf, {0x84, 0xc1, 0xe9, 0x7f, 0x61, 0x36, 0xb3, 0x27}};
