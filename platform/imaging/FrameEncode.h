// An encoder's one frame, of any format: size, resolution and format, then rows, then Commit.
#pragma once

#include <memory>
#include <vector>

#include "ComSupport.h"
#include "EncodedImage.h"
#include "ImagingFrameInfo.h"
#include "PixelConversion.h"
#include "platform/imaging/ImagingInterfaces.h"
#include "platform/imaging/ImagingLimits.h"

namespace platform::imaging {

// What the encoder and its frame share: the output stream and whether the frame is done.
struct EncoderOutput {
  ComRef<IStream> stream;
  bool frameCommitted = false;
};

// What a frame begins its image with.
struct FrameSettings {
  ImageHeaders headers;
  // One that FrameFormat::NearestFormat answers.
  GUID format{};
  // Empty unless the format keeps profiles.
  std::vector<BYTE> iccProfile;
};

// One image being written: its headers are out, rows follow. Failures are thrown; the
// writer is then done.
class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  // `count` rows in the frame's format, `stride` bytes apart.
  virtual void WriteRows(const BYTE* rows, UINT count, std::size_t stride) = 0;
  // `count` rows in the format's ConvertedLayout, `stride` bytes apart.
  virtual void WriteConverted(const BYTE* rows, UINT count, std::size_t stride) = 0;
  // After the last row: writes the end of the image.
  virtual void Finish() = 0;
  virtual UINT RowsWritten() const = 0;
};

// What a container format brings to the frame: the pixel formats it writes and its writer.
// One object of each kind serves every frame, from any thread.
class FrameFormat {
 public:
  virtual const GUID& Container() const = 0;
  // The largest width and height the format holds, whatever the imaging limits allow.
  virtual UINT MaxSide() const = 0;
  // The format written for pixels of `format`: what SetPixelFormat answers.
  virtual const GUID& NearestFormat(const GUID& format) const = 0;
  // Bytes a pixel in rows of `format`, one NearestFormat answers.
  virtual UINT BytesPerPixel(const GUID& format) const = 0;
  // The rows a source is converted into for an image of `format`.
  virtual JpegLayout ConvertedLayout(const GUID& format) const = 0;
  // Whether the image carries the colour profile of a source whose converted rows keep it.
  virtual bool KeepsProfile() const = 0;
  // Writes the headers into `sink`, which outlives the writer.
  virtual std::unique_ptr<FrameWriter> Start(EncoderSink& sink, const FrameSettings& settings) const = 0;

 protected:
  ~FrameFormat() = default;
};

// Initialize first; then SetSize, SetResolution and SetPixelFormat in any order; then
// WriteSource or WritePixels until every row is written; then Commit. A call out of that
// order gives WINCODEC_ERR_WRONGSTATE, and so does every call after a failed write.
// WriteSource fills in what was not set: the size from the rectangle, the resolution from
// the source, the format from the source's. Rows are written as they arrive; a source
// is read 16 rows at a time.
//
// The encoder parses no colour profile: a source that offers IImagingJpegRows (a decoded
// HD Photo frame) gives rows already converted, through its profile, where it was decoded.
// Any other source is converted here as one without a profile; one that has a profile all
// the same (through IImagingFrameInfo) is refused with WINCODEC_ERR_UNSUPPORTEDOPERATION,
// rather than printed in colours it does not mean.
class FrameEncode final : public ComObject<IWICBitmapFrameEncode> {
 public:
  // `format` outlives the frame.
  FrameEncode(std::shared_ptr<EncoderOutput> output, const FrameFormat& format);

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

  ~FrameEncode() override;
  HRESULT CheckSize(UINT width, UINT height) const;
  static std::vector<BYTE> ProfileOf(IWICBitmapSource* source);
  static bool HasProfile(IWICBitmapSource* source);
  void Start(IWICBitmapSource* source, std::vector<BYTE> iccProfile);
  // The rows of `area`, from a source that converts them (starting the image with the
  // profile where the pixels keep it and the format does), or converted here.
  void WriteConverted(IImagingJpegRows* rows, IWICBitmapSource* source, const WICRect& area, JpegLayout layout);
  void WriteConverting(IWICBitmapSource* source, const PixelFormatInfo& info, const WICRect& area, JpegLayout layout);
  // Runs a write; any failure leaves the frame Failed.
  template <typename Body>
  HRESULT Write(Body&& body) noexcept;

  std::shared_ptr<EncoderOutput> output_;
  const FrameFormat& imageFormat_;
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
  std::unique_ptr<FrameWriter> writer_;
};

}  // namespace platform::imaging
