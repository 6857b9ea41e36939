// Writes an 8-bit PNG through libpng, rows at a time, into a sink of our own.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/com/HResult.h"

namespace platform::imaging {

// Where the PNG's bytes go, in order. A failure code stops the PNG.
class PngSink {
 public:
  virtual ~PngSink() = default;
  virtual HRESULT Write(const BYTE* data, std::size_t size) noexcept = 0;
};

// What a pixel is made of in the rows given, 8 bits a sample; alpha is straight.
enum class PngLayout : std::uint8_t { Gray, Bgr, Rgb, Bgra, Rgba };

UINT SamplesPerPixel(PngLayout layout);

struct PngSettings {
  UINT width = 0;
  UINT height = 0;
  PngLayout layout = PngLayout::Bgra;
  // Dots per inch across and down, written as pixels per metre (pHYs), each its own, and
  // the same in an eXIf chunk; held to 1 to 65,535, as a JPEG's.
  double dpiX = 96.0;
  double dpiY = 96.0;
  // 1 for pixels shown as stored; other EXIF values add an eXIf chunk.
  UINT exifOrientation = 1;
};

// The Sub filter on every row and zlib's run-length strategy: for photos as small as zlib's
// default makes them and for flat graphics near it, at a tenth of its time or less (see
// PngWriter.cpp). Nothing of the image is held beyond a
// row and zlib's window: each row is compressed as it is given. Failures, libpng's and the
// sink's, are thrown as ImagingError; the writer is then done.
class PngWriter {
 public:
  // Writes the headers.
  PngWriter(PngSink& sink, const PngSettings& settings);
  ~PngWriter();
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  // `count` rows of `layout` (the settings' or, with the same samples a pixel, their other
  // order of red and blue), `stride` bytes apart.
  void WriteRows(const BYTE* rows, UINT count, std::size_t stride, PngLayout layout);
  // After the last row: writes the end of the image.
  void Finish();

  UINT RowsWritten() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::imaging
