// Writes a baseline JPEG through libjpeg-turbo, rows at a time, into a sink of our own.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "PixelConversion.h"
#include "platform/com/HResult.h"

namespace platform::imaging {

// Where the JPEG's bytes go, in order. A failure code stops the JPEG.
class JpegSink {
 public:
  virtual ~JpegSink() = default;
  virtual HRESULT Write(const BYTE* data, std::size_t size) noexcept = 0;
};

struct JpegSettings {
  UINT width = 0;
  UINT height = 0;
  JpegLayout layout = JpegLayout::Bgr;
  // Dots per inch for the JFIF density (and the EXIF resolution where one is written).
  double dpiX = 96.0;
  double dpiY = 96.0;
  // 1 for pixels shown as stored; other EXIF values add an EXIF block.
  UINT exifOrientation = 1;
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
