// The imaging component's interfaces: factory, HD Photo decoder and frames, JPEG encoder and frames.
#pragma once

#include "platform/com/Stream.h"
#include "platform/com/Unknown.h"
#include "platform/imaging/ImagingTypes.h"

// The version-2 and version-1 factory classes both make the same factory here.
inline constexpr CLSID CLSID_WICImagingFactory2 = {0x317d06e8, 0x5f24, 0x433d, {0xbd, 0xf7, 0x79, 0xce, 0x68, 0xd8, 0xab, 0xc2}};
inline constexpr CLSID CLSID_WICImagingFactory = {0xcacaf262, 0x9370, 0x4615, {0xa1, 0x3b, 0x9f, 0x55, 0x39, 0xda, 0x4c, 0x0a}};

inline constexpr IID IID_IWICImagingFactory = {0xec5ec8a9, 0xc395, 0x4314, {0x9c, 0x77, 0x54, 0xd7, 0xa9, 0x35, 0xff, 0x70}};
inline constexpr IID IID_IWICBitmapSource = {0x00000120, 0xa8f2, 0x4877, {0xba, 0x0a, 0xfd, 0x2b, 0x66, 0x45, 0xfb, 0x94}};
inline constexpr IID IID_IWICBitmapFrameDecode = {0x3b16811b, 0x6a43, 0x4ec9, {0xa8, 0x13, 0x3d, 0x93, 0x0c, 0x13, 0xb9, 0x40}};
inline constexpr IID IID_IWICBitmapDecoder = {0x9edde9e7, 0x8dee, 0x47ea, {0x99, 0xdf, 0xe6, 0xfa, 0xf2, 0xed, 0x44, 0xbf}};
inline constexpr IID IID_IWICBitmapEncoder = {0x00000103, 0xa8f2, 0x4877, {0xba, 0x0a, 0xfd, 0x2b, 0x66, 0x45, 0xfb, 0x94}};
inline constexpr IID IID_IWICBitmapFrameEncode = {0x00000105, 0xa8f2, 0x4877, {0xba, 0x0a, 0xfd, 0x2b, 0x66, 0x45, 0xfb, 0x94}};
inline constexpr IID IID_IWICPalette = {0x00000040, 0xa8f2, 0x4877, {0xba, 0x0a, 0xfd, 0x2b, 0x66, 0x45, 0xfb, 0x94}};
inline constexpr IID IID_IPropertyBag2 = {0x22f55882, 0x280b, 0x11d0, {0xa8, 0xa9, 0x00, 0xa0, 0xc9, 0x0c, 0x20, 0x04}};

// Encoder options. Named only: this platform's encoders take no options, so nothing
// here calls its operations.
struct IPropertyBag2 : IUnknown {};

// Colour tables of indexed formats. Named only: no format this component produces has
// one, so CopyPalette never fills it.
struct IWICPalette : IUnknown {};

// Pixels with a size, a format and a resolution, read a rectangle at a time.
struct IWICBitmapSource : IUnknown {
  virtual HRESULT GetSize(UINT* width, UINT* height) = 0;
  virtual HRESULT GetPixelFormat(WICPixelFormatGUID* format) = 0;
  // Dots per inch; 96 by 96 when the image does not say.
  virtual HRESULT GetResolution(double* dpiX, double* dpiY) = 0;
  virtual HRESULT CopyPalette(IWICPalette* palette) = 0;
  // Copies `rect` (the whole source when null) row by row, `stride` bytes apart, into
  // `buffer` of `bufferSize` bytes. The rectangle must lie inside the source.
  virtual HRESULT CopyPixels(const WICRect* rect, UINT stride, UINT bufferSize, BYTE* buffer) = 0;
};

struct IWICBitmapFrameDecode : IWICBitmapSource {};

struct IWICBitmapDecoder : IUnknown {
  // Reads the image from `stream`, from its current position to its end, and checks it;
  // the decoder keeps no reference to the stream.
  virtual HRESULT Initialize(IStream* stream, WICDecodeOptions options) = 0;
  virtual HRESULT GetContainerFormat(GUID* format) = 0;
  virtual HRESULT GetFrameCount(UINT* count) = 0;
  virtual HRESULT GetFrame(UINT index, IWICBitmapFrameDecode** frame) = 0;
};

struct IWICBitmapFrameEncode : IUnknown {
  // A non-null `options` bag gives WINCODEC_ERR_UNSUPPORTEDOPERATION.
  virtual HRESULT Initialize(IPropertyBag2* options) = 0;
  virtual HRESULT SetSize(UINT width, UINT height) = 0;
  virtual HRESULT SetResolution(double dpiX, double dpiY) = 0;
  // Writes back the format the encoder will actually write, which may differ.
  virtual HRESULT SetPixelFormat(WICPixelFormatGUID* format) = 0;
  // Appends `lineCount` rows of pixels in the format SetPixelFormat wrote back.
  virtual HRESULT WritePixels(UINT lineCount, UINT stride, UINT bufferSize, BYTE* pixels) = 0;
  // Appends the rows of `rect` of `source` (all of it when null), converted as needed.
  virtual HRESULT WriteSource(IWICBitmapSource* source, WICRect* rect) = 0;
  virtual HRESULT Commit() = 0;
};

struct IWICBitmapEncoder : IUnknown {
  // The encoded image is written to `stream` from its current position on.
  virtual HRESULT Initialize(IStream* stream, WICBitmapEncoderCacheOption cacheOption) = 0;
  virtual HRESULT GetContainerFormat(GUID* format) = 0;
  // `options` may be null; when given, it receives null (there are no encoder options).
  virtual HRESULT CreateNewFrame(IWICBitmapFrameEncode** frame, IPropertyBag2** options) = 0;
  virtual HRESULT Commit() = 0;
};

struct IWICImagingFactory : IUnknown {
  // WINCODEC_ERR_COMPONENTNOTFOUND for a container format with no decoder (or encoder).
  // A vendor is only a preference: this platform has one codec per format.
  virtual HRESULT CreateDecoder(REFGUID containerFormat, const GUID* vendor, IWICBitmapDecoder** decoder) = 0;
  virtual HRESULT CreateEncoder(REFGUID containerFormat, const GUID* vendor, IWICBitmapEncoder** encoder) = 0;
};
