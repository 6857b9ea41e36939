// Writes an 8-bit PNG through libpng, rows at a time, into a sink of our own.
#pragma once

#include <cstddef>
#include <memory>

#include "EncodedImage.h"

namespace platform::imaging {

using PngSink = EncoderSink;

// What a pixel is made of in the rows given, 8 bits a sample; alpha is straight.
enum class PngLayout : std::uint8_t { Gray, Bgr, Rgb, Bgra, Rgba };

UINT SamplesPerPixel(PngLayout layout);

// The resolution is written as pixels per metre (pHYs), each its own, and the same in an
// eXIf chunk; held to 1 to 65,535, as a JPEG's. An orientation other than 1 adds an eXIf chunk.
struct PngSettings : ImageHeaders {
  PngLayout layout = PngLayout::Bgra;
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
