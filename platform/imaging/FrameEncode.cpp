// The frame encoder: where a decoded source meets a format's writer, a band at a time.
#include "FrameEncode.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "PixelFormatTable.h"

namespace platform::imaging {
namespace {

// Gathers a frame's settings, then feeds rows to a FrameWriter made on the first write, whose
// bytes go through StreamSink to the output stream. WriteSource takes one of two paths: a source
// that answers IImagingJpegRows hands over converted rows, while any other is copied and converted
// here. stage_ decides which calls are accepted, and the writer's RowsWritten is the count of
// progress, so rows may arrive over several writes. Commit ends the image only when that count
// equals the height.
constexpr UINT kSourceBandRows = 16;

// The comparison alone turns away NaN, zero and negatives; isfinite is there for positive
// infinity.
bool ValidResolution(double dpi) { return std::isfinite(dpi) && dpi > 0.0; }

// Rows of `bytes` 128-byte aligned, as the HD Photo decoder makes them, so that it can
// decode (or its worker send) straight into them.
UINT AlignedStride(std::uint64_t bytes) {
  // Rounds up to a multiple of 128: 100 pixels of 3 bytes are 300 bytes, (300 + 127) / 128 gives
  // 3, so the stride is 384.
  const std::uint64_t stride = (bytes + 127) / 128 * 128;
  // The upper bound keeps a whole band of kSourceBandRows strides within 32 bits, because the
  // callers pass the band's size on as a UINT.
  if (stride == 0 || stride > 0xFFFFFFFFull / kSourceBandRows) Fail(WINCODEC_ERR_IMAGESIZEOUTOFRANGE, "rows too wide");
  return static_cast<UINT>(stride);
}

}  // namespace

class FrameEncode::StreamSink final : public EncoderSink {
 public:
  explicit StreamSink(IStream* stream) : stream_(stream) {}
  HRESULT Write(const BYTE* data, std::size_t size) noexcept override {
    while (size > 0) {
      // A ULONG may be narrower than size_t, so a larger block goes out in several pieces.
      const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
      ULONG written = 0;
      const HRESULT code = stream_->Write(data, chunk, &written);
      if (FAILED(code)) return code;
      // A stream that reports success but takes nothing would keep this loop running forever, and
      // a count above the chunk would wrap `size` below zero.
      if (written == 0 || written > chunk) return WINCODEC_ERR_STREAMWRITE;
      data += written;
      size -= written;
    }
    return S_OK;
  }

 private:
  IStream* stream_;  // owned by the encoder output, which outlives the sink
};

// The sink reads the stream from output_, not from the parameter, which has been moved from by
// then. This relies on output_ being declared before sink_.
FrameEncode::FrameEncode(std::shared_ptr<EncoderOutput> output, const FrameFormat& format)
    : output_(std::move(output)), imageFormat_(format), sink_(std::make_unique<StreamSink>(output_->stream.Get())) {}

// Defined here because sink_ can only be destroyed where StreamSink is a complete type.
FrameEncode::~FrameEncode() = default;

// Used for work that may put bytes in the stream. Once that fails the image is broken part way, so
// the writer is dropped and the stage refuses every later call. Argument checks stay outside, so
// that a refused call leaves the frame usable.
template <typename Body>
HRESULT FrameEncode::Write(Body&& body) noexcept {
  const HRESULT code = Guarded(std::forward<Body>(body));
  if (FAILED(code)) {
    stage_ = Stage::Failed;
    writer_.reset();
  } else {
    stage_ = Stage::Writing;
  }
  return code;
}

HRESULT FrameEncode::Initialize(IPropertyBag2* options) noexcept {
  if (stage_ != Stage::Created) return WINCODEC_ERR_WRONGSTATE;
  // The stage has not moved yet, so the caller can still initialize again without options.
  if (options != nullptr) return WINCODEC_ERR_UNSUPPORTEDOPERATION;
  // Read once, so one set of limits holds for the whole frame.
  limits_ = GetImagingLimits();
  stage_ = Stage::Initialized;
  return S_OK;
}

HRESULT FrameEncode::CheckSize(UINT width, UINT height) const {
  if (width == 0 || height == 0) return E_INVALIDARG;
  const UINT maxSide = imageFormat_.MaxSide();
  // The product is taken in 64 bits: 65536 by 65536 would come to 0 in 32.
  if (width > std::min(maxSide, limits_.maxWidth) || height > std::min(maxSide, limits_.maxHeight) ||
      ULONGLONG{width} * height > limits_.maxPixels)
    return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
  return S_OK;
}

HRESULT FrameEncode::SetSize(UINT width, UINT height) noexcept {
  if (stage_ != Stage::Initialized) return WINCODEC_ERR_WRONGSTATE;
  const HRESULT checked = CheckSize(width, height);
  // A refused size leaves one set earlier in force.
  if (FAILED(checked)) return checked;
  width_ = width;
  height_ = height;
  sizeSet_ = true;
  return S_OK;
}

HRESULT FrameEncode::SetResolution(double dpiX, double dpiY) noexcept {
  if (stage_ != Stage::Initialized) return WINCODEC_ERR_WRONGSTATE;
  if (!ValidResolution(dpiX) || !ValidResolution(dpiY)) return E_INVALIDARG;
  dpiX_ = dpiX;
  dpiY_ = dpiY;
  // From now on Start ignores the resolution of the source.
  resolutionSet_ = true;
  return S_OK;
}

HRESULT FrameEncode::SetPixelFormat(WICPixelFormatGUID* format) noexcept {
  if (stage_ != Stage::Initialized) return WINCODEC_ERR_WRONGSTATE;
  if (format == nullptr) return E_INVALIDARG;
  // Succeeds even when the answer differs from the request, so the caller must read `*format`
  // again before laying out rows.
  format_ = imageFormat_.NearestFormat(*format);
  *format = format_;
  formatSet_ = true;
  return S_OK;
}

std::vector<BYTE> FrameEncode::ProfileOf(IWICBitmapSource* source) {
  std::vector<BYTE> profile;
  ComRef<IImagingFrameInfo> info;
  // A source without the interface counts as having no profile, but one that has it and fails to
  // answer throws, so callers must run under Guarded.
  if (FAILED(source->QueryInterface(IID_IImagingFrameInfo, reinterpret_cast<void**>(info.Put())))) return profile;
  UINT size = 0;
  ThrowIfFailed(info->GetColorProfile(0, nullptr, &size), "colour profile");
  if (size > 0) {
    profile.resize(size);
    ThrowIfFailed(info->GetColorProfile(size, profile.data(), &size), "colour profile");
  }
  return profile;
}

bool FrameEncode::HasProfile(IWICBitmapSource* source) {
  ComRef<IImagingFrameInfo> info;
  if (FAILED(source->QueryInterface(IID_IImagingFrameInfo, reinterpret_cast<void**>(info.Put())))) return false;
  UINT size = 0;
  ThrowIfFailed(info->GetColorProfile(0, nullptr, &size), "colour profile");
  return size > 0;
}

// Runs inside Write, just before the first rows, since the headers need the final size and format.
// A null source, as WritePixels passes, leaves the default orientation and the frame's own
// resolution.
void FrameEncode::Start(IWICBitmapSource* source, std::vector<BYTE> iccProfile) {
  FrameSettings settings;
  settings.headers.width = width_;
  settings.headers.height = height_;
  settings.headers.dpiX = dpiX_;
  settings.headers.dpiY = dpiY_;
  settings.format = format_;
  if (source != nullptr) {
    double dpiX = 0, dpiY = 0;
    // The source's two values are taken together or not at all: 300 across with 0 down leaves the
    // frame at its default 96 by 96.
    if (!resolutionSet_ && SUCCEEDED(source->GetResolution(&dpiX, &dpiY)) && ValidResolution(dpiX) &&
        ValidResolution(dpiY)) {
      settings.headers.dpiX = dpiX;
      settings.headers.dpiY = dpiY;
    }
    ComRef<IImagingFrameInfo> info;
    if (SUCCEEDED(source->QueryInterface(IID_IImagingFrameInfo, reinterpret_cast<void**>(info.Put()))))
      settings.headers.exifOrientation = info->GetExifOrientation();
  }
  settings.iccProfile = std::move(iccProfile);
  writer_ = imageFormat_.Start(*sink_, settings);
}

HRESULT FrameEncode::WritePixels(UINT lineCount, UINT stride, UINT bufferSize, BYTE* pixels) noexcept {
  if (stage_ != Stage::Initialized && stage_ != Stage::Writing) return WINCODEC_ERR_WRONGSTATE;
  // Bare rows tell nothing about the image, so unlike WriteSource this needs size and format set
  // beforehand.
  if (!sizeSet_ || !formatSet_) return WINCODEC_ERR_WRONGSTATE;
  if (lineCount == 0) return S_OK;
  if (pixels == nullptr) return E_INVALIDARG;
  const ULONGLONG rowBytes = ULONGLONG{width_} * imageFormat_.BytesPerPixel(format_);
  if (stride < rowBytes) return E_INVALIDARG;
  // The last row needs its pixels but not its padding: 4 rows of 30 bytes at stride 32 need 32 * 3
  // + 30 = 126 bytes. The return for zero lines above keeps lineCount - 1 from wrapping.
  if (ULONGLONG{stride} * (lineCount - 1) + rowBytes > bufferSize) return WINCODEC_ERR_INSUFFICIENTBUFFER;
  const UINT written = writer_ ? writer_->RowsWritten() : 0;
  // Compared with the rows left rather than by adding to `written`, a sum that could wrap.
  if (lineCount > height_ - written) return WINCODEC_ERR_CODECTOOMANYSCANLINES;
  // The rows are in the format SetPixelFormat wrote back.
  return Write([&] {
    if (!writer_) Start(nullptr, {});
    writer_->WriteRows(pixels, lineCount, stride);
    return S_OK;
  });
}

// The outer Guarded catches throws from the checks without failing the frame; only the inner Write
// makes a failure final.
HRESULT FrameEncode::WriteSource(IWICBitmapSource* source, WICRect* rect) noexcept {
  return Guarded([&]() -> HRESULT {
    if (stage_ != Stage::Initialized && stage_ != Stage::Writing) return WINCODEC_ERR_WRONGSTATE;
    if (source == nullptr) return E_INVALIDARG;
    UINT sourceWidth = 0, sourceHeight = 0;
    ThrowIfFailed(source->GetSize(&sourceWidth, &sourceHeight), "source size");
    const WICRect area = rect != nullptr
                             ? *rect
                             : WICRect{0, 0, static_cast<INT>(sourceWidth), static_cast<INT>(sourceHeight)};
    // The signs are tested first, so the conversions to unsigned keep their values, and the 64-bit
    // sums cannot wrap. A source side too large for an INT turns negative above and is refused
    // here.
    if (area.X < 0 || area.Y < 0 || area.Width < 0 || area.Height < 0 ||
        ULONGLONG(area.X) + ULONGLONG(area.Width) > sourceWidth ||
        ULONGLONG(area.Y) + ULONGLONG(area.Height) > sourceHeight)
      return E_INVALIDARG;
    // An empty area does not start the image, so the setters still work afterwards.
    if (area.Width == 0 || area.Height == 0) return S_OK;
    WICPixelFormatGUID sourceFormat{};
    ThrowIfFailed(source->GetPixelFormat(&sourceFormat), "source pixel format");
    const PixelFormatInfo* info = FindPixelFormat(sourceFormat);
    if (info == nullptr) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;

    // What was not set comes from this first write, and is kept only once it begins.
    UINT width = width_, height = height_;
    // The first rectangle then fixes the height of the whole image: after a first strip of 100
    // rows no more fit. To write an image in strips, call SetSize first.
    if (!sizeSet_) {
      width = static_cast<UINT>(area.Width);
      height = static_cast<UINT>(area.Height);
      const HRESULT checked = CheckSize(width, height);
      if (FAILED(checked)) return checked;
    }
    const GUID format = formatSet_ ? format_ : imageFormat_.NearestFormat(sourceFormat);
    // Rows are neither scaled nor padded, so the area must be exactly as wide as the image.
    if (static_cast<UINT>(area.Width) != width) return WINCODEC_ERR_SOURCERECTDOESNOTMATCHDIMENSIONS;
    const UINT written = writer_ ? writer_->RowsWritten() : 0;
    if (static_cast<UINT>(area.Height) > height - written) return WINCODEC_ERR_CODECTOOMANYSCANLINES;
    const JpegLayout layout = imageFormat_.ConvertedLayout(format);
    // What cannot be converted is refused before anything is written.
    const RowConverter check(*info, layout, width);

    return Write([&] {
      if (!writer_) {
        // Must come before the calls below, which size their bands and headers from width_ and the
        // other members.
        width_ = width, height_ = height, sizeSet_ = true;
        format_ = format, formatSet_ = true;
      }
      ComRef<IImagingJpegRows> rows;
      if (SUCCEEDED(source->QueryInterface(IID_IImagingJpegRows, reinterpret_cast<void**>(rows.Put()))))
        WriteConverted(rows.Get(), source, area, layout);
      else
        WriteConverting(source, *info, area, layout);
      return S_OK;
    });
  });
}

void FrameEncode::WriteConverted(IImagingJpegRows* rows, IWICBitmapSource* source, const WICRect& area,
                                 JpegLayout layout) {
  BOOL carryProfile = FALSE;
  // Comes before Start because its answer decides whether the headers carry a profile, and before
  // CopyJpegRows, which uses the layout readied here.
  ThrowIfFailed(rows->PrepareJpegRows(layout, &carryProfile), "converting the source");
  if (!writer_) Start(source, carryProfile && imageFormat_.KeepsProfile() ? ProfileOf(source) : std::vector<BYTE>{});
  const UINT stride = AlignedStride(std::uint64_t{width_} * SamplesPerPixel(layout));
  std::vector<BYTE> band(std::size_t{stride} * kSourceBandRows);
  for (UINT done = 0; done < static_cast<UINT>(area.Height);) {
    // The last band may be shorter: 40 rows go as 16, 16 and 8.
    const UINT count = std::min(kSourceBandRows, static_cast<UINT>(area.Height) - done);
    const WICRect part{area.X, area.Y + static_cast<INT>(done), area.Width, static_cast<INT>(count)};
    ThrowIfFailed(rows->CopyJpegRows(&part, stride, static_cast<UINT>(band.size()), band.data()), "reading the source");
    writer_->WriteConverted(band.data(), count, stride);
    done += count;
  }
}

void FrameEncode::WriteConverting(IWICBitmapSource* source, const PixelFormatInfo& info, const WICRect& area,
                                  JpegLayout layout) {
  // A format that keeps profiles reads the whole one, as it would to carry it; one that
  // keeps none only asks its size.
  if (imageFormat_.KeepsProfile() ? !ProfileOf(source).empty() : HasProfile(source))
    Fail(WINCODEC_ERR_UNSUPPORTEDOPERATION, "a colour profile is applied only where its image is decoded");
  BandConverter converter(info, layout, width_);
  // Starts only after the profile check and the converter's construction, so a source refused
  // there has put no headers in the stream.
  if (!writer_) Start(source, {});
  const UINT sourceStride = AlignedStride(RowBytes(info, width_));
  // Converted rows are packed without padding, unlike the source's, so the two strides must not be
  // mixed up.
  const std::size_t convertedStride = std::size_t{width_} * SamplesPerPixel(layout);
  // Rows stored as the image takes them (most photos) go to it straight from the source's.
  const bool asStored = converter.IsCopy();
  std::vector<BYTE> sourceRows(std::size_t{sourceStride} * kSourceBandRows);
  std::vector<BYTE> convertedRows(asStored ? 0 : convertedStride * kSourceBandRows);
  for (UINT done = 0; done < static_cast<UINT>(area.Height);) {
    const UINT count = std::min(kSourceBandRows, static_cast<UINT>(area.Height) - done);
    const WICRect part{area.X, area.Y + static_cast<INT>(done), area.Width, static_cast<INT>(count)};
    ThrowIfFailed(source->CopyPixels(&part, sourceStride, static_cast<UINT>(sourceRows.size()), sourceRows.data()),
                  "reading the source");
    if (asStored) {
      // Passes the source's own stride, so that the writer steps over the padding.
      writer_->WriteConverted(sourceRows.data(), count, sourceStride);
    } else {
      converter.Convert(sourceRows.data(), sourceStride, convertedRows.data(), convertedStride, count);
      writer_->WriteConverted(convertedRows.data(), count, convertedStride);
    }
    done += count;
  }
}

HRESULT FrameEncode::Commit() noexcept {
  // In the Writing stage a writer is present, since a failed write both drops it and leaves that
  // stage.
  if (stage_ != Stage::Writing || writer_->RowsWritten() != height_) return WINCODEC_ERR_WRONGSTATE;
  return Guarded([&] {
    const HRESULT code = Write([&] {
      writer_->Finish();
      return S_OK;
    });
    if (FAILED(code)) return code;
    writer_.reset();
    // Set after Write returns, because Write itself puts the stage back to Writing on success.
    stage_ = Stage::Committed;
    // Shared with the encoder, and set only once the end of the image has been written.
    output_->frameCommitted = true;
    return S_OK;
  });
}

}  // namespace platform::imaging
