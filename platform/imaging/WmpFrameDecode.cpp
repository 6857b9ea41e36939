// The decoded frame: banded decoding behind CopyPixels, and the orientation and profile it carries.
#include "WmpFrameDecode.h"

#include <algorithm>
#include <cstring>

namespace platform::imaging {
namespace {

// jxrlib takes its fast paths for rows that are a multiple of this.
constexpr std::size_t kStrideAlignment = 128;

// Fail does not return, which is why the cases have no break. BadImage alone leaves the switch,
// and shares the last line with a kind that is not listed.
[[noreturn]] void FailFrom(const JxrError& error) {
  switch (error.kind()) {
    case JxrError::Kind::UnsupportedFormat:
      Fail(WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT, error.what());
    case JxrError::Kind::TooLarge:
      Fail(WINCODEC_ERR_IMAGESIZEOUTOFRANGE, error.what());
    case JxrError::Kind::Resources:
      Fail(E_OUTOFMEMORY, error.what());
    case JxrError::Kind::WorkerMissing:
      Fail(WINCODEC_ERR_COMPONENTNOTFOUND, error.what());
    case JxrError::Kind::BadImage:
      break;
  }
  Fail(WINCODEC_ERR_BADIMAGE, error.what());
}

// The container's orientation codes (turn clockwise first, then flip) as EXIF values.
constexpr UINT kExifOrientation[8] = {1, 4, 2, 3, 6, 7, 5, 8};

// Copies `count` bits starting at bit `fromBit` of `from` (most significant first) to the
// start of `to`; the unused low bits of the last byte are cleared.
void CopyBits(const BYTE* from, UINT fromBit, UINT count, BYTE* to) {
  const UINT bytes = (count + 7) / 8;
  // The loop only sets bits, so the target must start cleared. Ten bits from bit 3 fill 2 bytes:
  // output bit 5 is the top bit of from[1], and the low six bits of to[1] stay zero.
  std::memset(to, 0, bytes);
  for (UINT i = 0; i < count; ++i) {
    const UINT bit = fromBit + i;
    if ((from[bit / 8] >> (7 - bit % 8)) & 1) to[i / 8] |= static_cast<BYTE>(0x80 >> (i % 8));
  }
}

}  // namespace

// Serves the first opening as well as each restart after a decoder was dropped, so both take the
// same offsets and limits from the shared image.
std::unique_ptr<JxrDecoder> OpenJxrDecoder(const HdPhotoImage& image) {
  const HdPhotoContainer& container = image.container;
  JxrLayout layout;
  std::memcpy(layout.pixelFormat.data(), &container.pixelFormat, sizeof(GUID));
  layout.imageOffset = container.image.offset;
  layout.imageSize = container.image.size;
  if (container.planarAlpha) {
    layout.planarAlpha = true;
    layout.alphaOffset = container.planarAlpha->offset;
    layout.alphaSize = container.planarAlpha->size;
  }
  const JxrSizeLimits limits{image.limits.maxWidth, image.limits.maxHeight, image.limits.maxPixels};
  try {
    const auto bytes = image.data->bytes();
    return std::make_unique<JxrDecoder>(JxrInput{bytes.data(), bytes.size(), image.data->descriptor(), image.data},
                                        layout, limits, image.workers);
  } catch (const JxrError& error) {
    FailFrom(error);
  }
}

WmpFrameDecode::WmpFrameDecode(std::shared_ptr<const HdPhotoImage> image, std::unique_ptr<JxrDecoder> decoder)
    : image_(std::move(image)), decoder_(std::move(decoder)) {
  // The size comes from the decoder, so one is needed here even if no pixels are ever asked for.
  if (!decoder_) decoder_ = OpenJxrDecoder(*image_);
  format_ = FindPixelFormat(image_->container.pixelFormat);
  if (format_ == nullptr) Fail(WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT, "pixel format without a layout");
  width_ = decoder_->Width();
  height_ = decoder_->Height();
}

WmpFrameDecode::~WmpFrameDecode() = default;

HRESULT WmpFrameDecode::GetSize(UINT* width, UINT* height) noexcept {
  if (width == nullptr || height == nullptr) return E_INVALIDARG;
  *width = width_;
  *height = height_;
  return S_OK;
}

HRESULT WmpFrameDecode::GetPixelFormat(WICPixelFormatGUID* format) noexcept {
  if (format == nullptr) return E_INVALIDARG;
  *format = image_->container.pixelFormat;
  return S_OK;
}

HRESULT WmpFrameDecode::GetResolution(double* dpiX, double* dpiY) noexcept {
  if (dpiX == nullptr || dpiY == nullptr) return E_INVALIDARG;
  *dpiX = image_->container.dpiX;
  *dpiY = image_->container.dpiY;
  return S_OK;
}

HRESULT WmpFrameDecode::CopyPalette(IWICPalette*) noexcept { return WINCODEC_ERR_PALETTEUNAVAILABLE; }

void WmpFrameDecode::UseRows(std::optional<JpegLayout> jpeg) {
  if (jpeg == jpeg_) return;
  jpeg_ = jpeg;
  // A decoder whose worker has not started yet serves either kind.
  if (started_) decoder_.reset();
  started_ = false;
  // The stride depends on the kind of rows: zero makes BandStride work it out anew, and the
  // emptied band is sized to it on its next use.
  bandStride_ = 0;
  loadedBand_ = ~0u;
  band_.clear();
}

UINT WmpFrameDecode::RowBytesOf(UINT width) const {
  if (!jpeg_) return RowBytes(*format_, width);
  const std::uint64_t bytes = std::uint64_t{width} * SamplesPerPixel(*jpeg_);
  // Zero stands for a row too long for 32 bits; BandStride refuses it.
  return bytes > 0xFFFFFFFFull ? 0 : static_cast<UINT>(bytes);
}

UINT WmpFrameDecode::BandStride() {
  if (bandStride_ == 0) {
    const UINT rowBytes = RowBytesOf(width_);
    // Rounds up to the alignment: 1000 pixels of 24 bits are 3000 bytes and get a stride of 3072.
    const std::uint64_t stride = (std::uint64_t{rowBytes} + kStrideAlignment - 1) / kStrideAlignment * kStrideAlignment;
    // Keeps the size of a whole band, not just of one row, within 32 bits.
    if (rowBytes == 0 || stride > 0xFFFFFFFFull / JxrDecoder::kBandRows)
      Fail(WINCODEC_ERR_IMAGESIZEOUTOFRANGE, "rows too wide");
    bandStride_ = static_cast<UINT>(stride);
  }
  return bandStride_;
}

// For a JPEG's rows the worker decodes the stored rows (whole bytes, rounded up as above)
// and converts them; it answers at once whether it can.
void WmpFrameDecode::StartDecoder() {
  // DecodeBand drops the decoder without clearing started_, so the flag is brought back in step
  // here.
  if (!decoder_) {
    decoder_ = OpenJxrDecoder(*image_);
    started_ = false;
  }
  // carryProfile_ still holds the answer of the earlier start, so PrepareJpegRows may be repeated
  // for the same layout.
  if (started_) return;
  JxrRows rows;
  std::uint32_t storedStride = BandStride();
  if (jpeg_) {
    rows.jpegLayout = static_cast<std::uint8_t>(*jpeg_);
    if (image_->container.iccProfile) {
      rows.profileOffset = image_->container.iccProfile->offset;
      rows.profileSize = image_->container.iccProfile->size;
    }
    // BandStride follows the JPEG's rows here, so the stored rows need a stride of their own: 1000
    // pixels stored in 32 bits take 4096 bytes a row, while three samples a pixel take 3072.
    const UINT storedBytes = RowBytes(*format_, width_);
    const std::uint64_t stride = (std::uint64_t{storedBytes} + kStrideAlignment - 1) / kStrideAlignment * kStrideAlignment;
    if (storedBytes == 0 || stride > 0xFFFFFFFFull / JxrDecoder::kBandRows)
      Fail(WINCODEC_ERR_IMAGESIZEOUTOFRANGE, "rows too wide");
    storedStride = static_cast<std::uint32_t>(stride);
  }
  try {
    carryProfile_ = decoder_->Start(rows, BandStride(), storedStride);
    started_ = true;
  } catch (const JxrError& error) {
    // A decoder that failed to start is not tried again; the next call opens a fresh one.
    decoder_.reset();
    FailFrom(error);
  }
}

void WmpFrameDecode::DecodeBand(UINT band, BYTE* into) {
  const UINT top = band * JxrDecoder::kBandRows;
  // Skipped bands overwrite band_, and a failure may leave it half written, so it counts as empty
  // until LoadBand has a complete band.
  loadedBand_ = ~0u;
  // Bands come from the top down only. With band 4 just decoded the next top is 80: band 2 (top
  // 32) needs a new decoder, while band 7 (top 112) first decodes bands 5 and 6 and discards them.
  if (decoder_ && decoder_->NextBandTop() > top) decoder_.reset();
  StartDecoder();
  try {
    while (decoder_->NextBandTop() < top) {
      // The band may have no memory yet when the caller's own buffer is the target, but skipped
      // rows still need somewhere to go.
      if (band_.empty()) band_.resize(std::size_t{bandStride_} * JxrDecoder::kBandRows);
      decoder_->DecodeNextBand(band_.data(), bandStride_);
    }
    decoder_->DecodeNextBand(into, bandStride_);
  } catch (const JxrError& error) {
    decoder_.reset();
    FailFrom(error);
  }
}

void WmpFrameDecode::LoadBand(UINT band) {
  if (band == loadedBand_) return;
  // Called for its effect: it sets bandStride_, which the next line multiplies.
  BandStride();
  if (band_.empty()) band_.resize(std::size_t{bandStride_} * JxrDecoder::kBandRows);
  DecodeBand(band, band_.data());
  loadedBand_ = band;
}

HRESULT WmpFrameDecode::CopyPixels(const WICRect* rect, UINT stride, UINT bufferSize, BYTE* buffer) noexcept {
  return Guarded([&] {
    // Going back to stored rows clears jpeg_, so CopyJpegRows then gives WINCODEC_ERR_WRONGSTATE
    // until PrepareJpegRows is called again.
    UseRows(std::nullopt);
    return CopyRows(rect, stride, bufferSize, buffer);
  });
}

HRESULT WmpFrameDecode::PrepareJpegRows(JpegLayout layout, BOOL* carryProfile) noexcept {
  return Guarded([&] {
    if (carryProfile == nullptr) return E_INVALIDARG;
    *carryProfile = FALSE;
    UseRows(layout);
    // Started now rather than at the first rows, since carryProfile_ is known only from the
    // worker's answer.
    StartDecoder();
    *carryProfile = carryProfile_ ? TRUE : FALSE;
    return S_OK;
  });
}

HRESULT WmpFrameDecode::CopyJpegRows(const WICRect* rect, UINT stride, UINT bufferSize, BYTE* buffer) noexcept {
  return Guarded([&] {
    if (!jpeg_) return WINCODEC_ERR_WRONGSTATE;
    return CopyRows(rect, stride, bufferSize, buffer);
  });
}

// The rows in use, stored or a JPEG's, as CopyPixels gives them.
HRESULT WmpFrameDecode::CopyRows(const WICRect* rect, UINT stride, UINT bufferSize, BYTE* buffer) {
  {
    const WICRect whole{0, 0, static_cast<INT>(width_), static_cast<INT>(height_)};
    const WICRect area = rect != nullptr ? *rect : whole;
    // Negative values are refused first, because the casts to unsigned would turn them into large
    // positive ones.
    if (area.X < 0 || area.Y < 0 || area.Width < 0 || area.Height < 0 ||
        static_cast<std::uint64_t>(area.X) + static_cast<UINT>(area.Width) > width_ ||
        static_cast<std::uint64_t>(area.Y) + static_cast<UINT>(area.Height) > height_)
      return E_INVALIDARG;
    // An empty area succeeds before the buffer is looked at, so it may come with a null one.
    if (area.Width == 0 || area.Height == 0) return S_OK;
    if (buffer == nullptr) return E_INVALIDARG;
    const UINT rowBytes = RowBytesOf(static_cast<UINT>(area.Width));
    if (stride < rowBytes) return E_INVALIDARG;
    // The last row needs no padding: 10 rows of 3000 bytes at a stride of 3072 need 30648 bytes,
    // not 30720.
    if (std::uint64_t{stride} * static_cast<UINT>(area.Height - 1) + rowBytes > bufferSize)
      return WINCODEC_ERR_INSUFFICIENTBUFFER;

    const UINT firstRow = static_cast<UINT>(area.Y);
    const UINT endRow = firstRow + static_cast<UINT>(area.Height);
    // Whole bands in rows laid out as the decoder's own (an encoder reading the frame
    // band by band) are decoded straight into the caller's buffer rather than through
    // the frame's band.
    const UINT bandRows = JxrDecoder::kBandRows;
    // The area must end on a band's edge or at the image's end: in an image of 40 rows, rows 16 to
    // 39 qualify and rows 16 to 29 do not. The buffer must also hold the last row's padding, which
    // the check above does not ask for.
    if (area.X == 0 && static_cast<UINT>(area.Width) == width_ && firstRow % bandRows == 0 &&
        stride == BandStride() && (endRow % bandRows == 0 || endRow == height_) &&
        std::uint64_t{stride} * static_cast<UINT>(area.Height) <= bufferSize) {
      for (UINT row = firstRow; row < endRow; row += bandRows)
        DecodeBand(row / bandRows, buffer + std::size_t{stride} * (row - firstRow));
      return S_OK;
    }
    const std::uint64_t bitsPerPixel = jpeg_ ? 8 * SamplesPerPixel(*jpeg_) : format_->bitsPerPixel;
    // At 24 bits a pixel, column 10 starts at byte 30 and rows are copied whole; at 1 bit it
    // starts inside a byte, and CopyBits has to shift them.
    const std::uint64_t firstBit = bitsPerPixel * static_cast<UINT>(area.X);
    for (UINT row = firstRow; row < endRow;) {
      const UINT band = row / JxrDecoder::kBandRows;
      LoadBand(band);
      // Stops at the band's end or the area's: rows 20 to 39 take 20 to 31 from band 1 and 32 to
      // 39 from band 2.
      const UINT bandEnd = std::min(endRow, (band + 1) * JxrDecoder::kBandRows);
      for (; row < bandEnd; ++row) {
        const BYTE* from = band_.data() + std::size_t{bandStride_} * (row % JxrDecoder::kBandRows);
        BYTE* to = buffer + std::size_t{stride} * (row - firstRow);
        if (firstBit % 8 == 0)
          std::memcpy(to, from + firstBit / 8, rowBytes);
        else
          CopyBits(from, static_cast<UINT>(firstBit), static_cast<UINT>(area.Width), to);
      }
    }
    return S_OK;
  }
}

// The mask keeps the index within the eight entries; code 4 gives 6.
UINT WmpFrameDecode::GetExifOrientation() noexcept { return kExifOrientation[image_->container.orientation & 7]; }

HRESULT WmpFrameDecode::GetColorProfile(UINT bufferSize, BYTE* buffer, UINT* size) noexcept {
  if (size == nullptr) return E_INVALIDARG;
  const auto& profile = image_->container.iccProfile;
  *size = profile ? profile->size : 0;
  // The size is already written, so a null buffer serves to ask for it, and a caller whose buffer
  // is too small learns what is needed. Without a profile the size is 0 and the call succeeds.
  if (!profile || buffer == nullptr) return S_OK;
  if (bufferSize < profile->size) return WINCODEC_ERR_INSUFFICIENTBUFFER;
  std::memcpy(buffer, image_->data->bytes().data() + profile->offset, profile->size);
  return S_OK;
}

}  // namespace platform::imaging
