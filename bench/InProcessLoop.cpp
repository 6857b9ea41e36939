// The floor of a page of many small images: the same decode and encode as a transcode, of
// one HD Photo file `count` times over, in this one process (jxrlib in bands of 16 rows,
// libjpeg-turbo at the filter's quality), with no worker to start and nothing confined. What
// the command spends above this per image is its own: worker starts, requests, the package.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

extern "C" {
#include <JXRGlue.h>
}
#undef min
#undef max

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: in_process_loop FILE.wdp COUNT\n");
    return 2;
  }
  const int count = std::atoi(argv[2]);
  PKFactory* factory = nullptr;
  PKCodecFactory* codecs = nullptr;
  if (Failed(PKCreateFactory(&factory, PK_SDK_VERSION)) || Failed(PKCreateCodecFactory(&codecs, WMP_SDK_VERSION))) return 1;
  std::size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    PKImageDecode* decoder = nullptr;
    if (Failed(codecs->CreateDecoderFromFile(argv[1], &decoder))) {
      std::fprintf(stderr, "in_process_loop: cannot open %s\n", argv[1]);
      return 1;
    }
    I32 width = 0, height = 0;
    decoder->GetSize(decoder, &width, &height);
    const U32 stride = (static_cast<U32>(width) * 3 + 127) / 128 * 128;
    constexpr I32 kBandRows = 16;
    std::vector<U8> band(static_cast<std::size_t>(stride) * kBandRows);

    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    jpeg_start_compress(&info, TRUE);
    for (I32 top = 0; top < height; top += kBandRows) {
      const I32 rows = std::min(kBandRows, height - top);
      const PKRect rect{0, top, width, rows};
      if (Failed(decoder->Copy(decoder, &rect, band.data(), stride))) {
        std::fprintf(stderr, "in_process_loop: decoding failed at row %d\n", static_cast<int>(top));
        return 1;
      }
      for (I32 r = 0; r < rows; ++r) {
        JSAMPROW row = band.data() + static_cast<std::size_t>(stride) * r;
        jpeg_write_scanlines(&info, &row, 1);
      }
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    bytes += size;
    std::free(out);
    decoder->Release(&decoder);
  }
  std::printf("%d images, %zu bytes of JPEG\n", count, bytes);
  return 0;
}
