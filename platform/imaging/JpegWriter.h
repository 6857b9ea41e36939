// Writes a baseline JPEG through libjpeg-turbo, rows at a time, into a sink of our own.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "EncodedImage.h"
#include "PixelConversion.h"

namespace platform::imaging {

using JpegSink = EncoderSink;

// The resolution goes to the JFIF density (and the EXIF resolution where an orientation
// other than 1 adds an EXIF block).
struct JpegSettings : ImageHeaders {
  JpegLayout layout = JpegLayout::Bgr;
  std::vector<BYTE> iccProfile;
};

// Quality 90 with 4:2:0 chroma, the platform encoder's defaults; CMYK is stored inverted
// with an Adobe marker, as readers of CMYK JPEGs expect. Nothing of the image is held
// beyond libjpeg's few rows: each row is compressed as it is given. Failures, libjpeg's
// and the sink's, are thrown as ImagingError; the writer is then done.
class JpegWriter {
 public:
  // Writes the headers.
  JpegWriter(JpegSink& sink, const JpegSettings& settings);
  ~JpegWriter();
  JpegWriter(const JpegWriter&) = delete;
  JpegWriter& operator=(const JpegWriter&) = delete;

  // `count` rows in the settings' layout, `stride` bytes apart.
  void WriteRows(const BYTE* rows, UINT count, std::size_t stride);
  // After the last row: writes the end of the image.
  void Finish();

  UINT RowsWritten() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::imaging
