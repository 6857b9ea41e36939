// A decoded HD Photo frame: its size, format and resolution, and its pixels decoded on demand.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "ComSupport.h"
#include "EncodedBytes.h"
#include "HdPhotoContainer.h"
#include "ImagingFrameInfo.h"
#include "JxrDecoder.h"
#include "PixelFormatTable.h"
#include "platform/imaging/ImagingInterfaces.h"
#include "platform/imaging/ImagingLimits.h"

namespace platform::imaging {

// What the decoder read at Initialize, shared by the frames it hands out.
struct HdPhotoImage {
  SharedEncodedBytes data;
  HdPhotoContainer container;
  ImagingLimits limits;
  // The job's decoding workers (its imaging factory's); null for a worker per decode.
  std::shared_ptr<JxrWorkerPool> workers;
};

// Reads the codestream headers of `image`; throws ImagingError with the imaging codes.
std::unique_ptr<JxrDecoder> OpenJxrDecoder(const HdPhotoImage& image);

// Pixels are decoded as CopyPixels (or CopyJpegRows) asks for them, one band of 16 rows at
// a time, and only that band is kept. Rows below the last band decoded cost nothing extra;
// rows above it, or rows of the other kind (stored or a JPEG's), mean decoding again from
// the top.
class WmpFrameDecode final : public ComObject<IWICBitmapFrameDecode, IImagingFrameInfo, IImagingJpegRows> {
 public:
  // `decoder` may be null; the frame then opens its own when pixels are first asked for.
  WmpFrameDecode(std::shared_ptr<const HdPhotoImage> image, std::unique_ptr<JxrDecoder> decoder);

  HRESULT GetSize(UINT* width, UINT* height) noexcept override;
  HRESULT GetPixelFormat(WICPixelFormatGUID* format) noexcept override;
  HRESULT GetResolution(double* dpiX, double* dpiY) noexcept override;
  HRESULT CopyPalette(IWICPalette* palette) noexcept override;
  HRESULT CopyPixels(const WICRect* rect, UINT stride, UINT bufferSize, BYTE* buffer) noexcept override;

  UINT GetExifOrientation() noexcept override;
  HRESULT GetColorProfile(UINT bufferSize, BYTE* buffer, UINT* size) noexcept override;

  HRESULT PrepareJpegRows(JpegLayout layout, BOOL* carryProfile) noexcept override;
  HRESULT CopyJpegRows(const WICRect* rect, UINT stride, UINT bufferSize, BYTE* buffer) noexcept override;

 private:
  ~WmpFrameDecode() override;
  // What the decoder makes: the stored rows, or a JPEG's rows of a layout. A change drops
  // the decoder and the band.
  void UseRows(std::optional<JpegLayout> jpeg);
  UINT RowBytesOf(UINT width) const;
  // The stride bands are decoded with: whole bytes, rounded up for jxrlib's fast paths.
  UINT BandStride();
  // Opens a decoder if there is none and starts its worker for the rows in use.
  void StartDecoder();
  // Decodes `band` into `into` (BandStride() apart), from the top again if it lies above
  // the last one decoded. The frame's own band no longer holds any band afterwards.
  void DecodeBand(UINT band, BYTE* into);
  void LoadBand(UINT band);
  HRESULT CopyRows(const WICRect* rect, UINT stride, UINT bufferSize, BYTE* buffer);

  std::shared_ptr<const HdPhotoImage> image_;
  std::unique_ptr<JxrDecoder> decoder_;
  const PixelFormatInfo* format_;
  UINT width_;
  UINT height_;
  std::optional<JpegLayout> jpeg_;  // the layout of the rows made, when they are a JPEG's
  bool started_ = false;            // whether decoder_'s worker was started
  bool carryProfile_ = false;       // what it answered for a JPEG's rows
  std::vector<BYTE> band_;
  UINT bandStride_ = 0;
  UINT loadedBand_ = ~0u;
};

}  // namespace platform::imaging
