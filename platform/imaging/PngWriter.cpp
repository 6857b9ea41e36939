// libpng behind PngWriter: output through the sink, and errors that unwind no C++ frame.
#include "PngWriter.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "ExifSegment.h"
#include "ImagingError.h"
#include "platform/imaging/ImagingTypes.h"

namespace platform::imaging {
namespace {

constexpr std::size_t kOutputChunk = 64 * 1024;
// Sub turns a run of equal pixels into zeros, which zlib's run-length strategy (matches one
// byte back only) takes in a stride. Measured on 6000 x 4000 RGBA, a photo with sensor-like
// noise and flat graphics, whose JPEGs take 0.08 s: run-length 1.2 s / 40.7 MB and
// 0.25 s / 1.0 MB; zlib's level 6, 17.7 s / 41.0 MB and 0.7 s / 0.9 MB (23 s / 39.6 MB for
// the photo with every filter tried); level 1, 2.2 s / 48.8 MB and 0.3 s / 1.6 MB.
constexpr int kStrategy = Z_RLE;
constexpr int kFilters = PNG_FILTER_SUB;
// "Exif\0\0", which a JPEG's marker holds before the TIFF directory and an eXIf chunk not.
constexpr std::size_t kExifHeader = 6;

// libpng must never return from its error function: its errors, and the sink's, jump back
// to the call that started them, which then throws. An allocation libpng could not make
// keeps its own code.
struct Failure {
  std::jmp_buf jump;
  HRESULT code = S_OK;
  char message[160] = {};
};

struct Output {
  PngSink* sink = nullptr;
  std::vector<BYTE> buffer;
  std::size_t used = 0;
};

struct Io {
  Failure failure;
  Output output;
};

[[noreturn]] void ErrorExit(png_structp png, png_const_charp message) {
  auto* io = static_cast<Io*>(png_get_error_ptr(png));
  if (io->failure.code == S_OK) {
    io->failure.code = WINCODEC_ERR_INTERNALERROR;
    std::snprintf(io->failure.message, sizeof io->failure.message, "PNG: %s", message != nullptr ? message : "");
  }
  std::longjmp(io->failure.jump, 1);
}

// libpng warns where it leaves out what it was asked to write (and goes on without an
// allocation it could not make: the eXIf chunk's copy, which lost the orientation), so a
// warning fails the PNG as an error does, once the call that gave it returns.
void Warning(png_structp png, png_const_charp message) {
  auto* io = static_cast<Io*>(png_get_error_ptr(png));
  if (io->failure.code == S_OK) {
    io->failure.code = WINCODEC_ERR_INTERNALERROR;
    std::snprintf(io->failure.message, sizeof io->failure.message, "PNG: %s", message != nullptr ? message : "");
  }
}

// libpng's memory through operator new, as the rest of the component's, so that a
// program that watches or limits allocations sees these too.
png_voidp Allocate(png_structp png, png_alloc_size_t size) {
  void* block = ::operator new(size, std::nothrow);
  if (block == nullptr) {
    auto* io = static_cast<Io*>(png_get_mem_ptr(png));
    if (io->failure.code == S_OK) {
      io->failure.code = E_OUTOFMEMORY;
      std::snprintf(io->failure.message, sizeof io->failure.message, "no memory for the PNG");
    }
  }
  return block;
}

void Free(png_structp, png_voidp block) { ::operator delete(block); }

HRESULT Flush(Output& output) noexcept {
  if (output.used == 0) return S_OK;
  const HRESULT code = output.sink->Write(output.buffer.data(), output.used);
  output.used = 0;
  return code;
}

void WriteData(png_structp png, png_bytep data, size_t size) {
  auto* io = static_cast<Io*>(png_get_io_ptr(png));
  Output& output = io->output;
  while (size > 0) {
    const std::size_t room = output.buffer.size() - output.used;
    const std::size_t part = std::min(room, size);
    std::memcpy(output.buffer.data() + output.used, data, part);
    output.used += part;
    data += part;
    size -= part;
    if (output.used == output.buffer.size()) {
      const HRESULT code = Flush(output);
      if (FAILED(code)) {
        io->failure.code = code;
        std::snprintf(io->failure.message, sizeof io->failure.message, "writing the PNG failed");
        png_error(png, "writing the PNG failed");
      }
    }
  }
}

void FlushData(png_structp) {}  // the sink is written at the end, and as the buffer fills

// The resolution both pHYs and the eXIf chunk carry, so that they agree: 1 to 65,535 dots
// per inch, as a JPEG's 16-bit density holds it, so that a hostile file's resolution is the
// same whichever the image becomes. Beyond it, a reader drew the image so small that the
// page scaled it up past its memory (xpstopng at 4 million dpi: "Cairo error: out of memory").
double WrittenDpi(double dpi) {
  if (!std::isfinite(dpi) || dpi <= 0.0) return 96.0;
  return std::clamp(dpi, 1.0, 65535.0);
}

// Pixels per metre for a resolution in dots per inch.
png_uint_32 PerMetre(double dpi) { return static_cast<png_uint_32>(std::lround(WrittenDpi(dpi) / 0.0254)); }

int ColorType(PngLayout layout) {
  switch (layout) {
    case PngLayout::Gray:
      return PNG_COLOR_TYPE_GRAY;
    case PngLayout::Bgr:
    case PngLayout::Rgb:
      return PNG_COLOR_TYPE_RGB;
    case PngLayout::Bgra:
    case PngLayout::Rgba:
      return PNG_COLOR_TYPE_RGB_ALPHA;
  }
  return PNG_COLOR_TYPE_RGB_ALPHA;
}

bool BlueFirst(PngLayout layout) { return layout == PngLayout::Bgr || layout == PngLayout::Bgra; }

// Each function that calls into libpng sets the jump point itself and holds no object with
// a destructor across those calls, so a jump out of libpng skips nothing. Each fails, too,
// for a warning or a refused allocation that libpng went on after.
bool Start(png_structp png, png_infop info, Io& io, const PngSettings& settings, const std::vector<BYTE>* exif) {
  if (setjmp(io.failure.jump) != 0) return false;
  png_set_write_fn(png, &io, WriteData, FlushData);
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_compression_strategy(png, kStrategy);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, kFilters);
  png_set_compression_buffer_size(png, kOutputChunk);
  png_set_IHDR(png, info, settings.width, settings.height, 8, ColorType(settings.layout), PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_pHYs(png, info, PerMetre(settings.dpiX), PerMetre(settings.dpiY), PNG_RESOLUTION_METER);
  if (exif != nullptr)
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif->size() - kExifHeader),
                   const_cast<png_bytep>(exif->data() + kExifHeader));
  png_write_info(png, info);
  return io.failure.code == S_OK;
}

bool WriteRow(png_structp png, Io& io, const BYTE* row) {
  if (setjmp(io.failure.jump) != 0) return false;
  png_write_row(png, row);
  return io.failure.code == S_OK;
}

// Nothing follows the pixels: given the info, libpng writes its eXIf a second time there,
// after the IDAT, and a reader may take either.
bool End(png_structp png, Io& io) {
  if (setjmp(io.failure.jump) != 0) return false;
  png_write_end(png, nullptr);
  return io.failure.code == S_OK;
}

}  // namespace

UINT SamplesPerPixel(PngLayout layout) {
  switch (layout) {
    case PngLayout::Gray:
      return 1;
    case PngLayout::Bgr:
    case PngLayout::Rgb:
      return 3;
    default:
      return 4;
  }
}

struct PngWriter::State {
  Io io;
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngLayout layout = PngLayout::Bgra;
  UINT width = 0;
  UINT height = 0;
  std::vector<BYTE> swapped;  // a row with red and blue turned round, as PNG stores them
  UINT rows = 0;
  bool done = false;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Here rather than in the writer's destructor, which a constructor that throws skips.
  ~State() {
    if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  }

  [[noreturn]] void Throw() {
    done = true;
    throw ImagingError(io.failure.code, io.failure.message);
  }
};

PngWriter::PngWriter(PngSink& sink, const PngSettings& settings) : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (settings.width == 0 || settings.height == 0 || settings.width > PNG_UINT_31_MAX ||
      settings.height > PNG_UINT_31_MAX)
    Fail(WINCODEC_ERR_IMAGESIZEOUTOFRANGE, "PNG size out of range");
  s.layout = settings.layout;
  s.width = settings.width;
  s.height = settings.height;
  s.io.output.sink = &sink;
  s.io.output.buffer.resize(kOutputChunk);
  const UINT samples = SamplesPerPixel(settings.layout);
  if (samples > 1) s.swapped.resize(std::size_t{settings.width} * samples);
  std::vector<BYTE> exif;
  if (settings.exifOrientation >= 2 && settings.exifOrientation <= 8)
    exif = BuildExifSegment(settings.exifOrientation, WrittenDpi(settings.dpiX), WrittenDpi(settings.dpiY));

  s.png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &s.io, ErrorExit, Warning, &s.io, Allocate, Free);
  if (s.png == nullptr) throw std::bad_alloc();
  s.info = png_create_info_struct(s.png);
  if (s.info == nullptr) throw std::bad_alloc();
  if (!Start(s.png, s.info, s.io, settings, exif.empty() ? nullptr : &exif)) s.Throw();
}

PngWriter::~PngWriter() = default;

UINT PngWriter::RowsWritten() const { return state_->rows; }

void PngWriter::WriteRows(const BYTE* rows, UINT count, std::size_t stride, PngLayout layout) {
  State& s = *state_;
  if (s.done) Fail(WINCODEC_ERR_WRONGSTATE, "the PNG is finished");
  if (count > s.height - s.rows) Fail(WINCODEC_ERR_CODECTOOMANYSCANLINES, "more rows than the image has");
  const UINT samples = SamplesPerPixel(layout);
  if (samples != SamplesPerPixel(s.layout)) Fail(WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT, "rows of another layout");
  for (UINT i = 0; i < count; ++i) {
    const BYTE* row = rows + stride * i;
    if (BlueFirst(layout)) {
      BYTE* to = s.swapped.data();
      for (UINT x = 0; x < s.width; ++x, row += samples, to += samples) {
        to[0] = row[2];
        to[1] = row[1];
        to[2] = row[0];
        if (samples == 4) to[3] = row[3];
      }
      row = s.swapped.data();
    }
    if (!WriteRow(s.png, s.io, row)) s.Throw();
    ++s.rows;
  }
}

void PngWriter::Finish() {
  State& s = *state_;
  if (s.done) Fail(WINCODEC_ERR_WRONGSTATE, "the PNG is finished");
  if (s.rows != s.height) Fail(WINCODEC_ERR_WRONGSTATE, "rows missing");
  if (!End(s.png, s.io)) s.Throw();
  s.done = true;
  ThrowIfFailed(Flush(s.io.output), "writing the PNG failed");
}

}  // namespace platform::imaging
