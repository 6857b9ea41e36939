// The codec floor of a transcode: jxrlib decodes an HD Photo file in bands of 16 rows, as
// the decoding worker does, and the pixels are thrown away. Nothing a transcode does can
// take less than this.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" {
#include <JXRGlue.h>
}
#undef min
#undef max

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: jxr_decode_floor FILE.wdp\n");
    return 2;
  }
  PKFactory* factory = nullptr;
  PKCodecFactory* codecs = nullptr;
  PKImageDecode* decoder = nullptr;
  if (Failed(PKCreateFactory(&factory, PK_SDK_VERSION)) || Failed(PKCreateCodecFactory(&codecs, WMP_SDK_VERSION)) ||
      Failed(codecs->CreateDecoderFromFile(argv[1], &decoder))) {
    std::fprintf(stderr, "jxr_decode_floor: cannot open %s\n", argv[1]);
    return 1;
  }
  I32 width = 0, height = 0;
  decoder->GetSize(decoder, &width, &height);
  PKPixelInfo info{};
  info.pGUIDPixFmt = &decoder->guidPixFormat;
  PixelFormatLookup(&info, LOOKUP_FORWARD);
  const U32 stride = (static_cast<U32>(width) * info.cbitUnit + 7) / 8;
  constexpr I32 kBandRows = 16;
  std::vector<U8> band(static_cast<std::size_t>(stride) * kBandRows + 128);
  for (I32 top = 0; top < height; top += kBandRows) {
    const PKRect rect{0, top, width, std::min(kBandRows, height - top)};
    if (Failed(decoder->Copy(decoder, &rect, band.data(), stride))) {
      std::fprintf(stderr, "jxr_decode_floor: decoding failed at row %d\n", static_cast<int>(top));
      return 1;
    }
  }
  std::printf("%d %d\n", static_cast<int>(width), static_cast<int>(height));
  return 0;
}
