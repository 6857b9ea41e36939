// The JPEG encoder's one frame: size, resolution and format, then rows, then Commit.
#pragma once

#include <memory>
#include <vector>

#include "ComSupport.h"
#include "ImagingFrameInfo.h"
#include "JpegWriter.h"
#include "PixelConversion.h"
#include "platform/imaging/ImagingInterfaces.h"
#include "platform/imaging/ImagingLimits.h"

namespace platform::imaging {

// What the encoder and its frame share: the output stream and whether the frame is done.
struct JpegEncoderOutput {
  ComRef<IStream> stream;
  bool frameCommitted = false;
};

// The format the JPEG encoder writes for pixels of `format`: 8bppGray for gray formats,
// 32bppCMYK for CMYK ones and 24bppBGR for everything else.
const GUID& JpegFormatFor(const GUID& format);

// Initialize first; then SetSize, SetResolution and SetPixelFormat in any order; then
// WriteSource or WritePixels until every row is written; then Commit. A call out of that
// order gives WINCODEC_ERR_WRONGSTATE, and so does every call after a failed write.
// WriteSource fills in what was not set: the size from the rectangle, the resolution from
// the source, the format from the source's. Rows are compressed as they arrive; a source
// is read 16 rows at a time.
//
// The encoder parses no colour profile: a source that offers IImagingJpegRows (a decoded
// HD Photo frame) gives rows already converted, through its profile, where it was decoded.
// Any other source is converted here as one without a profile; one that has a profile all
// the same (through IImagingFrameInfo) is refused with WINCODEC_ERR_UNSUPPORTEDOPERATION,
// rather than printed in colours it does not mean.
class JpegFrameEncode final : public ComObject<IWICBitmapFrameEncode> {
 public:
  explicit JpegFrameEncode(std::shared_ptr<JpegEncoderOutput> output);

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

  ~JpegFrameEncode() override;
  HRESULT CheckSize(UINT width, UINT height) const;
  static std::vector<BYTE> ProfileOf(IWICBitmapSource* source);
  void Start(IWICBitmapSource* source, std::vector<BYTE> iccProfile);
  // The rows of `area`, from a source that converts them (starting the JPEG with the
  // profile where the pixels keep it), or converted here.
  void WriteConverted(IImagingJpegRows* rows, IWICBitmapSource* source, const WICRect& area, JpegLayout layout);
  void WriteConverting(IWICBitmapSource* source, const PixelFormatInfo& info, const WICRect& area, JpegLayout layout);
  // Runs a write; any failure leaves the frame Failed.
  template <typename Body>
  HRESULT Write(Body&& body) noexcept;

  std::shared_ptr<JpegEncoderOutput> output_;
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
  std::unique_ptr<JpegWriter> writer_;
};

}  // namespace platform::imaging
