// The JPEG's part of a frame: its formats, and its writer behind the frame's.
#include "JpegFrameEncode.h"

#include "JpegWriter.h"
#include "PixelFormatTable.h"

namespace platform::imaging {
namespace {

// Must not exceed libjpeg's JPEG_MAX_DIMENSION, above which JpegWriter's constructor throws
// instead of starting the image.
constexpr UINT kJpegMaxSide = 65500;

// Expects a format JpegFormatFor has already chosen. Anything else falls through to Bgr, so a
// 16-bit gray format passed in directly would be taken for three samples a pixel.
JpegLayout LayoutOf(const GUID& jpegFormat) {
  if (IsEqualGUID(jpegFormat, GUID_WICPixelFormat8bppGray)) return JpegLayout::Gray;
  if (IsEqualGUID(jpegFormat, GUID_WICPixelFormat32bppCMYK)) return JpegLayout::Cmyk;
  return JpegLayout::Bgr;
}

// The JPEG takes the converted rows as they are: its formats are the conversions' own.
class JpegFrameWriter final : public FrameWriter {
 public:
  // Constructing the writer already sends the JPEG's headers, so this can throw ImagingError. The
  // writer keeps the sink's address, so the sink must outlive it.
  JpegFrameWriter(EncoderSink& sink, const JpegSettings& settings) : writer_(sink, settings) {}
  void WriteRows(const BYTE* rows, UINT count, std::size_t stride) override { writer_.WriteRows(rows, count, stride); }
  void WriteConverted(const BYTE* rows, UINT count, std::size_t stride) override {
    writer_.WriteRows(rows, count, stride);
  }
  void Finish() override { writer_.Finish(); }
  UINT RowsWritten() const override { return writer_.RowsWritten(); }

 private:
  JpegWriter writer_;
};

class JpegFormat final : public FrameFormat {
 public:
  const GUID& Container() const override { return GUID_ContainerFormatJpeg; }
  UINT MaxSide() const override { return kJpegMaxSide; }
  const GUID& NearestFormat(const GUID& format) const override { return JpegFormatFor(format); }
  // Each sample is one byte, so the sample count is the byte count: 100 pixels of 24bppBGR take
  // 300 bytes.
  UINT BytesPerPixel(const GUID& format) const override { return SamplesPerPixel(LayoutOf(format)); }
  JpegLayout ConvertedLayout(const GUID& format) const override { return LayoutOf(format); }
  bool KeepsProfile() const override { return true; }
  std::unique_ptr<FrameWriter> Start(EncoderSink& sink, const FrameSettings& frame) const override {
    JpegSettings settings;
    // Assigns only the ImageHeaders part, such as size, resolution and orientation; the layout and
    // profile are JpegSettings' own and are set separately below.
    static_cast<ImageHeaders&>(settings) = frame.headers;
    settings.layout = LayoutOf(frame.format);
    settings.iccProfile = frame.iccProfile;
    return std::make_unique<JpegFrameWriter>(sink, settings);
  }
};

}  // namespace

// A format the table does not know is treated as colour and gets 24bppBGR, so the result is a
// format LayoutOf recognises.
const GUID& JpegFormatFor(const GUID& format) {
  const PixelFormatInfo* info = FindPixelFormat(format);
  if (info != nullptr && info->model == ColorModel::Gray) return GUID_WICPixelFormat8bppGray;
  if (info != nullptr && info->model == ColorModel::Cmyk) return GUID_WICPixelFormat32bppCMYK;
  return GUID_WICPixelFormat24bppBGR;
}

const FrameFormat& JpegFrameFormat() {
  static const JpegFormat format;
  return format;
}

}  // namespace platform::imaging
