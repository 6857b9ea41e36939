// libjpeg-turbo behind JpegWriter: a destination manager over the sink and errors that unwind.
#include "JpegWriter.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

extern "C" {
#include <jpeglib.h>
}

#include "ExifSegment.h"
#include "ImagingError.h"
#include "platform/imaging/ImagingTypes.h"

namespace platform::imaging {
namespace {

constexpr std::size_t kOutputChunk = 64 * 1024;
constexpr UINT kRowsPerCall = 16;
constexpr int kQuality = 90;
// jpeg_write_icc_profile splits a profile over at most 255 markers of this many bytes.
constexpr std::size_t kMaxIccProfile = 255u * 65519u;

// libjpeg must never call exit(): its fatal errors jump back to the call that started
// them, which then throws. Sink failures take the same way out, with their own code.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  HRESULT code;
  char message[JMSG_LENGTH_MAX];
};

struct Destination {
  jpeg_destination_mgr base;
  JpegSink* sink;
  std::vector<JOCTET> buffer;
};

[[noreturn]] void ErrorExit(j_common_ptr info) {
  auto* error = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, error->message);
  if (error->code == S_OK) error->code = WINCODEC_ERR_INTERNALERROR;
  std::longjmp(error->jump, 1);
}

void OutputMessage(j_common_ptr) {}  // warnings are not printed anywhere

[[noreturn]] void SinkFailed(j_compress_ptr info, HRESULT code) {
  auto* error = reinterpret_cast<ErrorManager*>(info->err);
  error->code = code;
  std::snprintf(error->message, sizeof error->message, "writing the JPEG failed");
  std::longjmp(error->jump, 1);
}

void InitDestination(j_compress_ptr info) {
  auto* dest = reinterpret_cast<Destination*>(info->dest);
  dest->base.next_output_byte = dest->buffer.data();
  dest->base.free_in_buffer = dest->buffer.size();
}

boolean EmptyOutputBuffer(j_compress_ptr info) {
  auto* dest = reinterpret_cast<Destination*>(info->dest);
  // libjpeg wants the whole buffer written here, whatever free_in_buffer says.
  const HRESULT code = dest->sink->Write(dest->buffer.data(), dest->buffer.size());
  if (FAILED(code)) SinkFailed(info, code);
  dest->base.next_output_byte = dest->buffer.data();
  dest->base.free_in_buffer = dest->buffer.size();
  return TRUE;
}

void TermDestination(j_compress_ptr info) {
  auto* dest = reinterpret_cast<Destination*>(info->dest);
  const std::size_t used = dest->buffer.size() - dest->base.free_in_buffer;
  if (used == 0) return;
  const HRESULT code = dest->sink->Write(dest->buffer.data(), used);
  if (FAILED(code)) SinkFailed(info, code);
}

UINT16 Density(double dpi) {
  if (!std::isfinite(dpi) || dpi <= 0.0) return 96;
  return static_cast<UINT16>(std::lround(std::clamp(dpi, 1.0, 65535.0)));
}

}  // namespace

struct JpegWriter::State {
  jpeg_compress_struct info{};
  ErrorManager error{};
  Destination destination{};
  JpegLayout layout = JpegLayout::Bgr;
  std::vector<JSAMPLE> inverted;  // CMYK rows with the ink amounts turned over
  UINT rows = 0;
  bool created = false;
  bool done = false;

  [[noreturn]] void Throw() {
    done = true;
    throw ImagingError(error.code, error.message);
  }
};

// Each function that calls into libjpeg sets the jump point itself and holds no object with
// a destructor across those calls, so a jump out of libjpeg skips nothing.
namespace {

bool Create(jpeg_compress_struct& info, ErrorManager& error) {
  if (setjmp(error.jump) != 0) return false;
  jpeg_create_compress(&info);
  return true;
}

bool Start(jpeg_compress_struct& info, ErrorManager& error, const JpegSettings& settings,
           const std::vector<BYTE>* exif) {
  if (setjmp(error.jump) != 0) return false;
  info.image_width = settings.width;
  info.image_height = settings.height;
  switch (settings.layout) {
    case JpegLayout::Gray:
      info.input_components = 1;
      info.in_color_space = JCS_GRAYSCALE;
      break;
    case JpegLayout::Bgr:
      info.input_components = 3;
      info.in_color_space = JCS_EXT_BGR;
      break;
    case JpegLayout::Cmyk:
      info.input_components = 4;
      info.in_color_space = JCS_CMYK;
      break;
    case JpegLayout::Bgra:  // refused before libjpeg is started
      break;
  }
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, kQuality, TRUE);
  if (settings.layout == JpegLayout::Bgr) {
    info.comp_info[0].h_samp_factor = 2;
    info.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
  } else {
    for (int c = 0; c < info.num_components; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
  }
  info.density_unit = 1;  // dots per inch
  info.X_density = Density(settings.dpiX);
  info.Y_density = Density(settings.dpiY);
  jpeg_start_compress(&info, TRUE);
  if (exif != nullptr) jpeg_write_marker(&info, JPEG_APP0 + 1, exif->data(), static_cast<unsigned>(exif->size()));
  if (!settings.iccProfile.empty() && settings.iccProfile.size() <= kMaxIccProfile)
    jpeg_write_icc_profile(&info, settings.iccProfile.data(), static_cast<unsigned>(settings.iccProfile.size()));
  return true;
}

bool WriteScanlines(jpeg_compress_struct& info, ErrorManager& error, JSAMPROW* rows, UINT count) {
  if (setjmp(error.jump) != 0) return false;
  // The destination never suspends, so libjpeg takes every row at once.
  jpeg_write_scanlines(&info, rows, count);
  return true;
}

bool FinishCompress(jpeg_compress_struct& info, ErrorManager& error) {
  if (setjmp(error.jump) != 0) return false;
  jpeg_finish_compress(&info);
  return true;
}

}  // namespace

JpegWriter::JpegWriter(JpegSink& sink, const JpegSettings& settings) : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (settings.width == 0 || settings.height == 0 || settings.width > JPEG_MAX_DIMENSION ||
      settings.height > JPEG_MAX_DIMENSION)
    Fail(WINCODEC_ERR_IMAGESIZEOUTOFRANGE, "JPEG size out of range");
  if (settings.layout == JpegLayout::Bgra) Fail(WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT, "a JPEG has no alpha");
  s.layout = settings.layout;
  s.info.err = jpeg_std_error(&s.error.base);
  s.error.base.error_exit = ErrorExit;
  s.error.base.output_message = OutputMessage;
  s.error.code = S_OK;
  s.destination.sink = &sink;
  s.destination.buffer.resize(kOutputChunk);
  s.destination.base.init_destination = InitDestination;
  s.destination.base.empty_output_buffer = EmptyOutputBuffer;
  s.destination.base.term_destination = TermDestination;
  if (settings.layout == JpegLayout::Cmyk) s.inverted.resize(std::size_t{settings.width} * 4 * kRowsPerCall);
  // An EXIF block where JFIF alone would lose something: a turn or flip, or the
  // resolution of a CMYK image, which has no JFIF header to keep it.
  std::vector<BYTE> exif;
  if (settings.exifOrientation != 1 || settings.layout == JpegLayout::Cmyk)
    exif = BuildExifSegment(settings.exifOrientation >= 1 && settings.exifOrientation <= 8 ? settings.exifOrientation : 1,
                            settings.dpiX, settings.dpiY);

  if (!Create(s.info, s.error)) s.Throw();
  s.created = true;
  s.info.dest = &s.destination.base;
  if (!Start(s.info, s.error, settings, exif.empty() ? nullptr : &exif)) s.Throw();
}

JpegWriter::~JpegWriter() {
  if (state_->created) jpeg_destroy_compress(&state_->info);
}

UINT JpegWriter::RowsWritten() const { return state_->rows; }

void JpegWriter::WriteRows(const BYTE* rows, UINT count, std::size_t stride) {
  State& s = *state_;
  if (s.done) Fail(WINCODEC_ERR_WRONGSTATE, "the JPEG is finished");
  if (count > s.info.image_height - s.rows) Fail(WINCODEC_ERR_CODECTOOMANYSCANLINES, "more rows than the image has");
  const std::size_t cmykRow = std::size_t{s.info.image_width} * 4;
  for (UINT done = 0; done < count;) {
    const UINT batch = std::min(kRowsPerCall, count - done);
    JSAMPROW pointers[kRowsPerCall];
    for (UINT i = 0; i < batch; ++i) {
      // libjpeg only reads the rows it is given.
      auto* row = const_cast<JSAMPLE*>(rows + stride * (done + i));
      if (s.layout == JpegLayout::Cmyk) {
        JSAMPLE* inverted = s.inverted.data() + cmykRow * i;
        for (std::size_t k = 0; k < cmykRow; ++k) inverted[k] = static_cast<JSAMPLE>(255 - row[k]);
        row = inverted;
      }
      pointers[i] = row;
    }
    if (!WriteScanlines(s.info, s.error, pointers, batch)) s.Throw();
    done += batch;
    s.rows += batch;
  }
}

void JpegWriter::Finish() {
  State& s = *state_;
  if (s.done) Fail(WINCODEC_ERR_WRONGSTATE, "the JPEG is finished");
  if (s.rows != s.info.image_height) Fail(WINCODEC_ERR_WRONGSTATE, "rows missing");
  if (!FinishCompress(s.info, s.error)) s.Throw();
  s.done = true;
}

}  // namespace platform::imaging
