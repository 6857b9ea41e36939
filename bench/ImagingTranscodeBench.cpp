// Time and peak memory of a large HD Photo to JPEG transcode, banded as the filter does it,
// against decoding the whole bitmap first and encoding it after; and what converting from
// an ICC profile adds. With XPS_BENCH_JPEG_DIR set, each banded transcode's JPEG is written
// there (named after the case), so that two builds' outputs can be compared byte for byte.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "../platform/imaging/ComSupport.h"
#include "../platform/tests/ImagingTestFixtures.h"
#include "../platform/tests/ImagingTestProfiles.h"
#include "platform/com/Com.h"
#include "platform/com/Stream.h"
#include "platform/imaging/Imaging.h"

namespace {

using platform::imaging::ComRef;

// Any failing HRESULT ends the whole benchmark with exit code 1, so no figure is printed for a
// transcode that broke off halfway. Success codes other than S_OK pass, since FAILED looks at the
// sign alone.
void Check(HRESULT hr, const char* what) {
  if (FAILED(hr)) {
    std::fprintf(stderr, "%s failed: 0x%08x\n", what, static_cast<unsigned>(hr));
    std::exit(1);
  }
}

// Kilobytes from /proc/self/status: "VmRSS" now, "VmHWM" the peak since the last reset.
long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The colon ties the match to the whole field name, and rfind with position 0 tests the start of
  // the line without searching further along it. From "VmRSS:     5120 kB" strtol skips the
  // blanks, reads 5120 and stops at the unit.
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  // A missing field gives -1, which callers subtract or print like any other number.
  return -1;
}

// Starts a new peak at the present resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Copies the bytes into a stream that owns its memory: TRUE frees the block with the last
// reference. The write leaves the position at the end, so without the seek back a decoder would
// find nothing to read.
ComRef<IStream> StreamOf(const std::vector<std::uint8_t>& bytes) {
  ComRef<IStream> stream;
  Check(CreateStreamOnHGlobal(nullptr, TRUE, stream.Put()), "CreateStreamOnHGlobal");
  ULONG written = 0;
  Check(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written), "Write");
  Check(stream->Seek(MakeLargeInteger(0), STREAM_SEEK_SET, nullptr), "Seek");
  return stream;
}

// `channels` inks (4 to 8) from the picture's colours: cyan, magenta and yellow as their
// complements, black under all three, then inks where two or three of them meet.
std::vector<std::uint8_t> Inks(const std::vector<std::uint8_t>& rgb, std::size_t channels) {
  // Three bytes in become `channels` bytes out for each pixel, so 300 bytes of colour give 800
  // bytes for eight inks.
  std::vector<std::uint8_t> inks(rgb.size() / 3 * channels);
  for (std::size_t i = 0, o = 0; i < rgb.size(); i += 3, o += channels) {
    const int c = 255 - rgb[i], m = 255 - rgb[i + 1], y = 255 - rgb[i + 2];
    // Black is the part the three complements share, and it is taken out of them. For the pixel
    // 200, 100, 50 the complements are 55, 155 and 205, so k is 55 and the first four inks are 0,
    // 100, 150 and 55; the other four are 77, 27, 27 and 18.
    const int k = std::min({c, m, y});
    const std::uint8_t all[8] = {std::uint8_t(c - k),          std::uint8_t(m - k),          std::uint8_t(y - k),
                                 std::uint8_t(k),              std::uint8_t(std::min(m, y) / 2), std::uint8_t(std::min(c, y) / 2),
                                 std::uint8_t(std::min(c, m) / 2), std::uint8_t(k / 3)};
    // Takes the first `channels` entries of the eight, so four channels give plain CMYK. A count
    // above 8 would read past the array.
    std::memcpy(inks.data() + o, all, channels);
  }
  return inks;
}

// A photo-like picture: gradients, texture and edges, so the codecs have work to do.
std::vector<std::uint8_t> Picture(std::uint32_t width, std::uint32_t height) {
  // The product is widened before it is multiplied, since width * height * 3 in 32 bits would wrap
  // for very large pictures.
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 3);
  // A fixed seed gives the same picture on every run, so timings and JPEG sizes can be compared
  // between runs.
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // The multiplication wraps modulo 2^32, which is defined for unsigned types. The grain comes
      // from the top four bits, as the low bits of such a generator repeat quickly; 0 to 15 less 8
      // gives -8 to 7.
      noise = noise * 1664525u + 1013904223u;
      const int grain = static_cast<int>(noise >> 28) - 8;
      std::uint8_t* p = pixels.data() + (std::size_t{y} * width + x) * 3;
      // Tiles of 400 by 300 pixels, flat in the third channel wherever the tile indices add up to
      // a multiple of five. The pixel (1600, 300) has indices 4 and 1, so it lies in such a tile;
      // its borders are the hard edges.
      const bool block = ((x / 400) + (y / 300)) % 5 == 0;
      // The clamp must come before the cast: at x = 0 a grain of -8 would otherwise wrap to 248
      // and put bright specks in the dark end of the gradient.
      p[0] = static_cast<std::uint8_t>(std::clamp(int(255.0 * x / width) + grain, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(int(255.0 * y / height) + grain, 0, 255));
      p[2] = static_cast<std::uint8_t>(block ? 230 : std::clamp(128 + int(100 * std::sin(x * 0.01 + y * 0.02)) + grain, 0, 255));
    }
  }
  return pixels;
}

struct Result {
  double milliseconds;
  long peakKb;  // above the resident size at the start
  std::size_t jpegBytes;
  double cpuMilliseconds;  // this process's and the decoding worker's, user and system
  std::vector<std::uint8_t> jpeg;
};

// The JPEG of a case into XPS_BENCH_JPEG_DIR, when that is set.
void KeepJpeg(const char* name, const Result& result) {
  const char* folder = std::getenv("XPS_BENCH_JPEG_DIR");
  if (folder == nullptr || *folder == '\0') return;
  std::string file = std::string(folder) + "/";
  for (const char* c = name; *c != '\0'; ++c) file += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '-';
  std::ofstream(file + ".jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(result.jpeg.data()), static_cast<std::streamsize>(result.jpeg.size()));
}

// CPU time of this process and of its children that have been waited for.
double CpuMilliseconds() {
  double total = 0.0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    // Seconds and microseconds are both brought to milliseconds: 2 s and 500,000 us make 2500.
    total += (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  }
  return total;
}

// One transcode through the factory's objects, timed and measured; `feed` hands the
// decoded frame to the encoder frame, which is all that differs between the two ways.
template <typename Feed>
Result Measure(IWICImagingFactory* factory, const std::vector<std::uint8_t>& file, Feed feed) {
  ComRef<IStream> input = StreamOf(file);
  ComRef<IStream> output;
  Check(CreateStreamOnHGlobal(nullptr, TRUE, output.Put()), "output stream");
  ResetPeak();
  const long start = StatusKb("VmRSS");
  const double cpuStart = CpuMilliseconds();
  const auto begin = std::chrono::steady_clock::now();
  {
    ComRef<IWICBitmapDecoder> decoder;
    ComRef<IWICBitmapEncoder> encoder;
    Check(factory->CreateDecoder(GUID_ContainerFormatWmp, nullptr, decoder.Put()), "CreateDecoder");
    Check(factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.Put()), "CreateEncoder");
    Check(decoder->Initialize(input.Get(), WICDecodeMetadataCacheOnDemand), "decoder Initialize");
    Check(encoder->Initialize(output.Get(), WICBitmapEncoderNoCache), "encoder Initialize");
    ComRef<IWICBitmapFrameDecode> frame;
    Check(decoder->GetFrame(0, frame.Put()), "GetFrame");
    UINT width = 0, height = 0;
    Check(frame->GetSize(&width, &height), "GetSize");
    ComRef<IWICBitmapFrameEncode> target;
    Check(encoder->CreateNewFrame(target.Put(), nullptr), "CreateNewFrame");
    Check(target->Initialize(nullptr), "frame Initialize");
    feed(frame.Get(), target.Get(), width, height);
    Check(target->Commit(), "frame Commit");
    Check(encoder->Commit(), "encoder Commit");
  }
  const auto end = std::chrono::steady_clock::now();
  const double cpu = CpuMilliseconds() - cpuStart;
  ULARGE_INTEGER size{};
  Check(output->Seek(MakeLargeInteger(0), STREAM_SEEK_END, &size), "Seek");
  std::vector<std::uint8_t> jpeg(static_cast<std::size_t>(size.QuadPart));
  Check(output->Seek(MakeLargeInteger(0), STREAM_SEEK_SET, nullptr), "Seek");
  ULONG read = 0;
  Check(output->Read(jpeg.data(), static_cast<ULONG>(jpeg.size()), &read), "Read");
  return {std::chrono::duration<double, std::milli>(end - begin).count(), StatusKb("VmHWM") - start,
          static_cast<std::size_t>(size.QuadPart), cpu, std::move(jpeg)};
}

// The filter's way: WriteSource pulls the frame through in bands.
Result Banded(IWICImagingFactory* factory, const std::vector<std::uint8_t>& file) {
  return Measure(factory, file, [](IWICBitmapFrameDecode* frame, IWICBitmapFrameEncode* target, UINT width, UINT height) {
    // The format is asked of the frame and not fixed, so this path serves the ink formats of the
    // colour management runs as well as 24bppBGR.
    WICPixelFormatGUID format{};
    Check(frame->GetPixelFormat(&format), "GetPixelFormat");
    Check(target->SetPixelFormat(&format), "SetPixelFormat");
    Check(target->SetSize(width, height), "SetSize");
    WICRect whole{0, 0, static_cast<INT>(width), static_cast<INT>(height)};
    Check(target->WriteSource(frame, &whole), "WriteSource");
  });
}

// The baseline: the whole frame into one bitmap, then the bitmap into the encoder.
Result WholeBitmap(IWICImagingFactory* factory, const std::vector<std::uint8_t>& file) {
  return Measure(factory, file, [](IWICBitmapFrameDecode* frame, IWICBitmapFrameEncode* target, UINT width, UINT height) {
    // Rows are packed without padding and the format is fixed at three bytes per pixel, so this
    // baseline fits 24bpp files alone. At 6000 by 4000 the stride is 18,000 and the bitmap takes
    // 72,000,000 bytes.
    const UINT stride = width * 3;
    std::vector<BYTE> bitmap(std::size_t{stride} * height);
    // A null rectangle asks for the whole frame in one call, so all decoded pixels are in memory
    // before the first one is encoded.
    Check(frame->CopyPixels(nullptr, stride, static_cast<UINT>(bitmap.size()), bitmap.data()), "CopyPixels");
    WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
    Check(target->SetPixelFormat(&format), "SetPixelFormat");
    Check(target->SetSize(width, height), "SetSize");
    Check(target->WritePixels(height, stride, static_cast<UINT>(bitmap.size()), bitmap.data()), "WritePixels");
  });
}

// Takes its own copy because it sorts. The list must not be empty. With an even count the slower
// of the two middle runs is chosen: of four runs, index 2.
Result Median(std::vector<Result> runs) {
  std::sort(runs.begin(), runs.end(), [](const Result& a, const Result& b) { return a.milliseconds < b.milliseconds; });
  Result middle = runs[runs.size() / 2];
  // The peak is the worst of the runs and not the median, as a memory bound is of use only if it
  // covers every run.
  for (const Result& run : runs) middle.peakKb = std::max(middle.peakKb, run.peakKb);
  return middle;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t width = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 6000;
  const std::uint32_t height = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 4000;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

  const std::vector<std::uint8_t> picture = Picture(width, height);
  auto encode = [&](const GUID& format, std::uint32_t bytesPerPixel, const std::vector<std::uint8_t>& pixels,
                    std::vector<std::uint8_t> profile) {
    imaging_test::HdPhotoSpec spec;
    std::memcpy(spec.pixelFormat.data(), &format, sizeof format);
    spec.width = width;
    spec.height = height;
    spec.stride = width * bytesPerPixel;
    spec.pixels = pixels;
    spec.quantizer = 10;  // a photograph's usual loss, not a lossless archive
    spec.iccProfile = std::move(profile);
    return imaging_test::EncodeHdPhoto(spec);
  };
  const std::vector<std::uint8_t> file = encode(GUID_WICPixelFormat24bppBGR, 3, picture, {});

  Check(CoInitializeEx(nullptr, COINIT_MULTITHREADED), "CoInitializeEx");
  ComRef<IWICImagingFactory> factory;
  Check(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                         reinterpret_cast<void**>(factory.Put())),
        "CoCreateInstance");

  std::vector<Result> banded, whole;
  for (int i = 0; i < runs; ++i) {
    banded.push_back(Banded(factory.Get(), file));
    whole.push_back(WholeBitmap(factory.Get(), file));
  }
  const Result b = Median(banded), w = Median(whole);
  KeepJpeg("24bppBGR", b);

  std::printf("HD Photo %ux%u 24bppBGR, %zu bytes in, JPEG %zu bytes out, %d runs\n", width, height, file.size(),
              b.jpegBytes, runs);
  std::printf("%-34s %10s %14s\n", "", "time (ms)", "peak (KiB)");
  std::printf("%-34s %10.1f %14ld\n", "banded (WriteSource of the frame)", b.milliseconds, b.peakKb);
  std::printf("%-34s %10.1f %14ld\n", "whole bitmap, then WritePixels", w.milliseconds, w.peakKb);
  std::printf("%-34s %10.2f %14.3f\n", "banded / whole", b.milliseconds / w.milliseconds,
              w.peakKb > 0 ? double(b.peakKb) / double(w.peakKb) : 0.0);
  std::printf("the whole bitmap alone is %zu KiB; pixels are decoded in the worker process, whose own\n"
              "memory (jxrlib's two macroblock rows and one band) is not in these peaks\n",
              std::size_t{width} * height * 3 / 1024);

  // The cost of colour management: the same transcodes with an ICC profile to convert
  // from, against the same pixels without one.
  std::printf("\ncolour management, banded: time and peak as above, and against the same pixels without a profile\n");
  const auto compare = [&](const char* name, const std::vector<std::uint8_t>& plain,
                           const std::vector<std::uint8_t>& managed) {
    std::vector<Result> without, with;
    for (int i = 0; i < runs; ++i) {
      without.push_back(Banded(factory.Get(), plain));
      with.push_back(Banded(factory.Get(), managed));
    }
    const Result p = Median(without), m = Median(with);
    KeepJpeg(name, m);
    std::printf("%-34s %10.1f %14ld   x%.2f time (%.0f ms without), x%.2f CPU (%.0f ms against %.0f)\n", name,
                m.milliseconds, m.peakKb, m.milliseconds / p.milliseconds, p.milliseconds,
                m.cpuMilliseconds / p.cpuMilliseconds, m.cpuMilliseconds, p.cpuMilliseconds);
  };
  compare("24bppBGR, wide-gamut RGB profile", file,
          encode(GUID_WICPixelFormat24bppBGR, 3, picture, imaging_test::MakeWideGamutRgbProfile()));
  const struct {
    const char* name;
    GUID format;
    std::size_t channels;
  } inkRuns[] = {
      {"32bpp4Channels, CMYK profile", GUID_WICPixelFormat32bpp4Channels, 4},
      {"48bpp6Channels, six-ink profile", GUID_WICPixelFormat48bpp6Channels, 6},
      {"64bpp8Channels, eight-ink profile", GUID_WICPixelFormat64bpp8Channels, 8},
  };
  for (const auto& run : inkRuns) {
    const std::vector<std::uint8_t> inks = Inks(picture, run.channels);
    compare(run.name, encode(run.format, static_cast<std::uint32_t>(run.channels), inks, {}),
            encode(run.format, static_cast<std::uint32_t>(run.channels), inks,
                   imaging_test::MakeInkProfile(static_cast<int>(run.channels))));
  }
  CoUninitialize();
  return 0;
}
