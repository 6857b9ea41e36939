// libjpeg decoding for the imaging tests, with the markers the encoder is expected to write.
#include "ImagingTestJpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <jpeglib.h>
}

namespace imaging_test {
namespace {

// Turns a JPEG held in memory into pixels plus the header facts the tests check. DecodeJpeg owns
// the decompressor and its error manager and hands both to Decode, which makes the libjpeg calls
// in the order the library needs. A fatal libjpeg error jumps back into Decode through ErrorExit,
// so rejected data ends as an empty optional. The orientation is read last, from the Exif bytes
// saved on the way.
struct Error {
  // Must stay the first member: libjpeg hands back a pointer to it, which ErrorExit casts to the
  // whole Error.
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

// libjpeg expects error_exit not to return, and its stock handler ends the process.
[[noreturn]] void ErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<Error*>(info->err)->jump, 1); }
void Quiet(j_common_ptr) {}

std::optional<std::uint16_t> ExifOrientation(const std::vector<std::uint8_t>& app1) {
  // "Exif\0\0", then a little-endian TIFF header and directory.
  if (app1.size() < 6 + 8 + 2 || std::memcmp(app1.data(), "Exif\0\0", 6) != 0) return std::nullopt;
  const std::uint8_t* tiff = app1.data() + 6;
  const std::size_t size = app1.size() - 6;
  if (tiff[0] != 'I' || tiff[1] != 'I') return std::nullopt;
  const std::uint32_t dir = tiff[4] | (tiff[5] << 8) | (tiff[6] << 16) | (static_cast<std::uint32_t>(tiff[7]) << 24);
  if (dir + 2 > size) return std::nullopt;
  const unsigned count = tiff[dir] | (tiff[dir + 1] << 8);
  // Entries are 12 bytes, so a table cut short ends the loop: with dir 8, entry 0 needs 22 bytes.
  for (unsigned i = 0; i < count && dir + 2 + 12 * (i + 1) <= size; ++i) {
    const std::uint8_t* e = tiff + dir + 2 + 12 * i;
    if ((e[0] | (e[1] << 8)) == 0x0112) return static_cast<std::uint16_t>(e[8] | (e[9] << 8));
  }
  return std::nullopt;
}

bool Decode(jpeg_decompress_struct& info, Error& error, const std::vector<std::uint8_t>& jpeg, DecodedJpeg& out) {
  // info, error and out belong to the caller, so they outlive the jump.
  if (setjmp(error.jump) != 0) return false;
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  // Asked for before the header is read; otherwise libjpeg skips these markers' contents.
  jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&info, TRUE);
  if (info.jpeg_color_space == JCS_YCbCr) info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  out.width = info.output_width;
  out.height = info.output_height;
  out.components = info.output_components;
  out.jfif = info.saw_JFIF_marker;
  out.densityUnit = info.density_unit;
  out.densityX = info.X_density;
  out.densityY = info.Y_density;
  out.adobe = info.saw_Adobe_marker;
  out.adobeTransform = info.Adobe_transform;
  out.lumaH = info.comp_info[0].h_samp_factor;
  out.lumaV = info.comp_info[0].v_samp_factor;
  for (jpeg_saved_marker_ptr m = info.marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0)
      out.exif.assign(m->data, m->data + m->data_length);
  }
  JOCTET* icc = nullptr;
  unsigned int iccSize = 0;
  if (jpeg_read_icc_profile(&info, &icc, &iccSize)) {
    out.iccProfile.assign(icc, icc + iccSize);
    // libjpeg allocates the joined profile with malloc and leaves freeing it to the caller.
    std::free(icc);
  }
  const std::size_t stride = std::size_t{out.width} * out.components;
  out.pixels.resize(stride * out.height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.pixels.data() + stride * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  return true;
}

}  // namespace

std::optional<DecodedJpeg> DecodeJpeg(const std::vector<std::uint8_t>& jpeg) {
  jpeg_decompress_struct info{};
  Error error{};
  info.err = jpeg_std_error(&error.base);
  error.base.error_exit = ErrorExit;
  error.base.output_message = Quiet;
  DecodedJpeg out;
  const bool ok = !jpeg.empty() && Decode(info, error, jpeg, out);
  // Runs on failure too; the zeroed info makes it harmless when empty input kept Decode from
  // running.
  jpeg_destroy_decompress(&info);
  if (!ok) return std::nullopt;
  out.exifOrientation = ExifOrientation(out.exif);
  return out;
}

}  // namespace imaging_test
