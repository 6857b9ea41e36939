// The PNG's part of a frame: its formats, and its writer behind the frame's.
#include "PngFrameEncode.h"

#include <limits>

#include "PixelFormatTable.h"
#include "PngWriter.h"

namespace platform::imaging {
namespace {

PngLayout LayoutOf(const GUID& pngFormat) {
  if (IsEqualGUID(pngFormat, GUID_WICPixelFormat8bppGray)) return PngLayout::Gray;
  if (IsEqualGUID(pngFormat, GUID_WICPixelFormat24bppRGB)) return PngLayout::Rgb;
  if (IsEqualGUID(pngFormat, GUID_WICPixelFormat32bppRGBA)) return PngLayout::Rgba;
  if (IsEqualGUID(pngFormat, GUID_WICPixelFormat32bppBGRA)) return PngLayout::Bgra;
  return PngLayout::Bgr;
}

// The rows a source is converted into for a PNG of `layout`: blue first, as the
// conversions make them; the writer turns them round.
JpegLayout RowsFor(PngLayout layout) {
  switch (layout) {
    case PngLayout::Gray:
      return JpegLayout::Gray;
    case PngLayout::Bgr:
    case PngLayout::Rgb:
      return JpegLayout::Bgr;
    default:
      return JpegLayout::Bgra;
  }
}

PngLayout BlueFirst(JpegLayout rows) {
  return rows == JpegLayout::Gray ? PngLayout::Gray : rows == JpegLayout::Bgr ? PngLayout::Bgr : PngLayout::Bgra;
}

// Rows given in the frame's format keep their order of red and blue; converted rows are
// blue first whatever the PNG's.
class PngFrameWriter final : public FrameWriter {
 public:
  PngFrameWriter(EncoderSink& sink, const PngSettings& settings)
      : writer_(sink, settings), layout_(settings.layout), converted_(BlueFirst(RowsFor(settings.layout))) {}
  void WriteRows(const BYTE* rows, UINT count, std::size_t stride) override {
    writer_.WriteRows(rows, count, stride, layout_);
  }
  void WriteConverted(const BYTE* rows, UINT count, std::size_t stride) override {
    writer_.WriteRows(rows, count, stride, converted_);
  }
  void Finish() override { writer_.Finish(); }
  UINT RowsWritten() const override { return writer_.RowsWritten(); }

 private:
  PngWriter writer_;
  PngLayout layout_;
  PngLayout converted_;
};

class PngFormat final : public FrameFormat {
 public:
  const GUID& Container() const override { return GUID_ContainerFormatPng; }
  UINT MaxSide() const override { return std::numeric_limits<UINT>::max(); }
  const GUID& NearestFormat(const GUID& format) const override { return PngFormatFor(format); }
  UINT BytesPerPixel(const GUID& format) const override { return SamplesPerPixel(LayoutOf(format)); }
  JpegLayout ConvertedLayout(const GUID& format) const override { return RowsFor(LayoutOf(format)); }
  // The rows come out in sRGB however the image is made, so what a decoded frame answers of
  // keeping its profile is of no use here.
  bool KeepsProfile() const override { return false; }
  std::unique_ptr<FrameWriter> Start(EncoderSink& sink, const FrameSettings& frame) const override {
    PngSettings settings;
    static_cast<ImageHeaders&>(settings) = frame.headers;
    settings.layout = LayoutOf(frame.format);
    return std::make_unique<PngFrameWriter>(sink, settings);
  }
};

}  // namespace

const GUID& PngFormatFor(const GUID& format) {
  if (IsEqualGUID(format, GUID_WICPixelFormat32bppRGBA)) return GUID_WICPixelFormat32bppRGBA;
  if (IsEqualGUID(format, GUID_WICPixelFormat24bppRGB)) return GUID_WICPixelFormat24bppRGB;
  const PixelFormatInfo* info = FindPixelFormat(format);
  if (info != nullptr && info->alpha) return GUID_WICPixelFormat32bppBGRA;
  if (info != nullptr && info->model == ColorModel::Gray) return GUID_WICPixelFormat8bppGray;
  return GUID_WICPixelFormat24bppBGR;
}

const FrameFormat& PngFrameFormat() {
  static const PngFormat format;
  return format;
}

}  // namespace platform::imaging
