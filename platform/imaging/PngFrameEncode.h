// The PNG encoder's one frame: size, resolution and format, then rows, then Commit.
#pragma once

#include <memory>
#include <vector>

#include "ComSupport.h"
#include "ImagingFrameInfo.h"
#include "PixelConversion.h"
#include "PngWriter.h"
#include "platform/imaging/ImagingInterfaces.h"
#include "platform/imaging/ImagingLimits.h"

namespace platform::imaging {

// What the encoder and its frame share: the output stream and whether the frame is done.
struct PngEncoderOutput {
  ComRef<IStream> stream;
  bool frameCommitted = false;
};

// The format the PNG encoder writes for pixels of `format`: 32bppRGBA for itself and
// 32bppBGRA for every other format with alpha; 24bppRGB for itself, 8bppGray for gray
// formats and 24bppBGR for everything else.
const GUID& PngFormatFor(const GUID& format);

// As JpegFrameEncode, whose calls, order, errors and limits it shares: Initialize; then
// SetSize, SetResolution and SetPixelFormat in any order; then WriteSource or WritePixels
// until every row is written; then Commit. A call out of that order gives
// WINCODEC_ERR_WRONGSTATE, and so does every call after a failed write.
//
// Alpha is written straight, as PNG has it: WritePixels takes straight alpha, and
// WriteSource un-premultiplies a premultiplied source. A decoded HD Photo frame
// (IImagingJpegRows) gives rows already converted through its profile where it was
// decoded; any other source with a profile is refused with WINCODEC_ERR_UNSUPPORTEDOPERATION.
class PngFrameEncode final : public ComObject<IWICBitmapFrameEncode> {
 public:
  explicit PngFrameEncode(std::shared_ptr<PngEncoderOutput> output);

  HRESULT Initialize(IPropertyBag2* options) noexcept override;
  HRESULT SetSize(UINT width, UINT height) noexcept override;
  HRESULT SetResolution(double dpiX, double dpiY) noexcept override;
  HRESULT SetPixelFormat(WICPixelFormatGUID* format) noexcept override;
  HRESULT WritePixels(UINT lineCount, UINT stride, UINT bufferSize, BYTE* pixels) noexcept override;
  HRESULT WriteSource(IWICBitmapSource* source, WICRect* rect) noexcept override;
  HRESULT Commit() noexcept override;

 private:
  enum class Stage { Created, Initialized, Writing, Committed, Failed };
  class StreamSink;

  ~PngFrameEncode() override;
  HRESULT CheckSize(UINT width, UINT height) const;
  void Start(IWICBitmapSource* source);
  void WriteConverted(IImagingJpegRows* rows, IWICBitmapSource* source, const WICRect& area, JpegLayout layout);
  void WriteConverting(IWICBitmapSource* source, const PixelFormatInfo& info, const WICRect& area, JpegLayout layout);
  // Runs a write; any failure leaves the frame Failed.
  template <typename Body>
  HRESULT Write(Body&& body) noexcept;

  std::shared_ptr<PngEncoderOutput> output_;
  std::unique_ptr<StreamSink> sink_;
  Stage stage_ = Stage::Created;
  ImagingLimits limits_;
  UINT width_ = 0;
  UINT height_ = 0;
  bool sizeSet_ = false;
  double dpiX_ = 96.0;
  double dpiY_ = 96.0;
  bool resolutionSet_ = false;
  GUID format_{};
  bool formatSet_ = false;
  std::unique_ptr<PngWriter> writer_;
};

}  // namespace platform::imaging
