// What converting n-ink images through their profiles costs: the grid a transform is precalculated
// into (or none), against evaluating the profile for each pixel, in time and ΔE00; and a
// document of many images sharing a few profiles, with a transform made for each image or
// kept for the process, against the same images without profiles.
//   color_transform_bench [costs] [grid] [document] [--rounds N]
#include <lcms2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "../platform/imaging/ColorTransform.h"
#include "../platform/imaging/PixelConversion.h"
#include "../platform/imaging/PixelFormatTable.h"
#include "../platform/tests/ImagingTestProfiles.h"
#include "../platform/tests/ImagingTestSupport.h"
#include "platform/com/Com.h"

namespace {

using namespace platform::imaging;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of this process and of its children that have been waited for.
double CpuMilliseconds() {
  double total = 0.0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    total += (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  }
  return total;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

const PixelFormatInfo& Format(const imaging_test::TestFormat& format) { return *FindPixelFormat(format.guid); }

// Stored 8-bit rows of `format` in BGR through a Little CMS transform of the given flags:
// what a variant costs to make and to convert with, and what it puts out.
struct Variant {
  double buildMs = 0;
  double convertMs = 0;
  std::vector<std::uint8_t> rgb;
};

Variant ThroughFlags(const std::vector<std::uint8_t>& profile, const imaging_test::SourceImage& image,
                     cmsUInt32Number flags) {
  Variant v;
  const auto start = Clock::now();
  cmsHPROFILE input = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
  cmsHPROFILE output = cmsCreate_sRGBProfile();
  cmsUInt32Number intent = cmsGetHeaderRenderingIntent(input);
  if (!cmsIsIntentSupported(input, intent, LCMS_USED_AS_INPUT)) intent = INTENT_PERCEPTUAL;
  cmsHTRANSFORM transform = cmsCreateTransform(input, cmsFormatterForColorspaceOfProfile(input, 1, FALSE), output,
                                               TYPE_RGB_8, intent, flags | cmsFLAGS_NOCACHE);
  cmsCloseProfile(input);
  cmsCloseProfile(output);
  if (transform == nullptr) std::exit(1);
  v.buildMs = Since(start);
  v.rgb.resize(std::size_t{image.width} * image.height * 3);
  const auto convert = Clock::now();
  for (std::uint32_t y = 0; y < image.height; ++y)
    cmsDoTransform(transform, image.pixels.data() + std::size_t{image.stride} * y,
                   v.rgb.data() + std::size_t{image.width} * 3 * y, image.width);
  v.convertMs = Since(convert);
  cmsDeleteTransform(transform);
  return v;
}

// The plan's own choice, made and used as the decoding worker does (one thread, no runs
// taken out, so that it compares with the others pixel for pixel).
Variant ThroughPlan(const std::vector<std::uint8_t>& profile, const imaging_test::TestFormat& format,
                    const imaging_test::SourceImage& image, unsigned* points, bool* direct) {
  Variant v;
  ResetColorTransformCache();
  const auto start = Clock::now();
  const ColorPlan plan = ColorPlan::For(profile, Format(format), JpegLayout::Bgr, std::uint64_t{image.width} * image.height);
  v.buildMs = Since(start);
  *points = plan.transform->GridPoints();
  *direct = plan.transform->Direct();
  v.rgb.resize(std::size_t{image.width} * image.height * 3);
  const auto convert = Clock::now();
  for (std::uint32_t y = 0; y < image.height; ++y)
    plan.transform->Convert(image.pixels.data() + std::size_t{image.stride} * y,
                            v.rgb.data() + std::size_t{image.width} * 3 * y, image.width);
  v.convertMs = Since(convert);
  for (std::size_t i = 0; i < v.rgb.size(); i += 3) std::swap(v.rgb[i], v.rgb[i + 2]);
  return v;
}

// The quickest of `rounds` runs of `run`, build and conversion each: the machine is shared.
template <typename Run>
Variant Quickest(int rounds, Run run) {
  Variant best = run();
  for (int i = 1; i < rounds; ++i) {
    const Variant v = run();
    best.buildMs = std::min(best.buildMs, v.buildMs);
    best.convertMs = std::min(best.convertMs, v.convertMs);
  }
  return best;
}

void PrintRow(const char* name, const Variant& v, const Variant& reference) {
  const imaging_test::DeltaE2000 e = imaging_test::CompareDeltaE2000(v.rgb, reference.rgb);
  std::printf("| %-28s | %9.1f | %9.1f | %9.1f | %6.3f | %6.2f |\n", name, v.buildMs, v.convertMs, v.buildMs + v.convertMs,
              e.mean, e.max);
}

// What the choice between a grid and none rests on, for 3 to 8 inks (the tests' profiles):
// a pixel through the profile itself, a node of a grid of the table's points made, and a
// pixel through that grid, in microseconds.
void CostSection(int rounds) {
  std::printf("## Costs, one thread (µs; quickest of %d)\n\n", rounds);
  std::printf("| inks | table points | direct pixel | grid node made | grid pixel | grid pixel / direct | node / direct |\n"
              "|---:|---:|---:|---:|---:|---:|---:|\n");
  const char* formats[] = {"24bpp3Channels", "32bpp4Channels", "40bpp5Channels", "48bpp6Channels", "56bpp7Channels",
                           "64bpp8Channels"};
  for (int inks = 3; inks <= 8; ++inks) {
    const imaging_test::TestFormat& format = imaging_test::TestFormatNamed(formats[inks - 3]);
    const std::vector<std::uint8_t> profile = imaging_test::MakeInkProfile(inks);
    const imaging_test::SourceImage image = imaging_test::MakeSourceImage(format, 512, 512);
    const double pixels = 512.0 * 512.0;
    const Variant direct = Quickest(rounds, [&] { return ThroughFlags(profile, image, cmsFLAGS_NOOPTIMIZE); });
    const unsigned points = PrecalculatedGridPoints(inks == 3 ? 17 : inks == 4 ? 9 : inks == 5 ? 7 : inks == 6 ? 5 : 4,
                                                    static_cast<unsigned>(inks));
    const Variant grid = Quickest(rounds, [&] { return ThroughFlags(profile, image, cmsFLAGS_GRIDPOINTS(points)); });
    double nodes = 1;
    for (int i = 0; i < inks; ++i) nodes *= points;
    const double e = direct.convertMs * 1e3 / pixels, g = grid.convertMs * 1e3 / pixels, b = grid.buildMs * 1e3 / nodes;
    std::printf("| %d | %u | %.3f | %.3f | %.3f | %.2f | %.2f |\n", inks, points, e, b, g, g / e, b / e);
  }
  std::printf("\n");
}

// Each ink profile at two image sizes: evaluated directly (the reference), the grid of
// before (a fixed one by ink count), Little CMS's default grid, and the plan's choice.
void GridSection(int rounds) {
  const struct {
    const char* format;
    int inks;
    int tablePoints;
    cmsUInt32Number before;  // the fixed grid of before; 0 Little CMS's default
  } profiles[] = {{"24bpp3Channels", 3, 17, 0}, {"40bpp5Channels", 5, 7, 9}, {"40bpp5Channels", 5, 9, 9},
                  {"64bpp8Channels", 8, 3, 4},  {"64bpp8Channels", 8, 4, 4}};
  const struct {
    std::uint32_t width, height;
  } sizes[] = {{64, 48}, {1500, 1000}};
  std::printf("## Grid: build + convert (ms, one thread) and ΔE00 against the profile evaluated for each pixel\n\n");
  for (const auto& p : profiles) {
    const std::vector<std::uint8_t> profile = imaging_test::MakeInkProfile(p.inks, 0, p.tablePoints);
    const imaging_test::TestFormat& format = imaging_test::TestFormatNamed(p.format);
    for (const auto& size : sizes) {
      const imaging_test::SourceImage image = imaging_test::MakeSourceImage(format, size.width, size.height);
      std::printf("### %d inks, %d-point table, %ux%u (%u pixels)\n\n", p.inks, p.tablePoints, size.width, size.height,
                  size.width * size.height);
      std::printf("| variant | build ms | convert ms | total ms | ΔE00 mean | ΔE00 max |\n|---|---:|---:|---:|---:|---:|\n");
      const Variant direct = Quickest(rounds, [&] { return ThroughFlags(profile, image, cmsFLAGS_NOOPTIMIZE); });
      PrintRow("profile itself (reference)", direct, direct);
      const std::string before = p.before != 0 ? std::to_string(p.before) + "-point grid (before)" : "default grid (before)";
      const cmsUInt32Number beforeFlags = p.before != 0 ? cmsFLAGS_GRIDPOINTS(p.before) : 0;
      PrintRow(before.c_str(), Quickest(rounds, [&] { return ThroughFlags(profile, image, beforeFlags); }), direct);
      if (p.before != 0)
        PrintRow("Little CMS's default grid", Quickest(rounds, [&] { return ThroughFlags(profile, image, 0); }), direct);
      unsigned points = 0;
      bool isDirect = false;
      const Variant chosen = Quickest(rounds, [&] { return ThroughPlan(profile, format, image, &points, &isDirect); });
      const std::string name = isDirect ? "chosen: the profile itself" : "chosen: " + std::to_string(points) + "-point grid";
      PrintRow(name.c_str(), chosen, direct);
      std::printf("\n");
    }
  }
}

// A document of images of 6, 7 and 8 inks, each ink count with a profile of its own that
// its images share, transcoded with and without their profiles: through one factory, as the
// filter makes one for a page, whose decoding worker serves every image and keeps the
// transforms it made; and, for comparison, through a factory an image, each with a worker
// of its own that makes its transform anew. Then their rows converted in this process, one
// thread, to show what the conversion alone costs: a transform made for each image without
// its pixel count (the grid always, as before), one made knowing its pixels, transforms kept
// for the process, and no profile at all. Photo-like images have a new colour at nearly
// every pixel; flat ones, runs of one colour, which the conversion takes once each.
void DocumentSection(int rounds, int count, std::uint32_t width, std::uint32_t height, bool flat) {
  const char* formats[3] = {"48bpp6Channels", "56bpp7Channels", "64bpp8Channels"};
  std::vector<std::uint8_t> profiles[3];
  imaging_test::SourceImage images[3];
  std::vector<std::uint8_t> files[3][2];  // without, with profile
  for (int f = 0; f < 3; ++f) {
    const imaging_test::TestFormat& format = imaging_test::TestFormatNamed(formats[f]);
    profiles[f] = imaging_test::MakeInkProfile(format.ColorSamples());
    images[f] = imaging_test::MakeSourceImage(format, width, height);
    // Flat: four levels an ink, as artwork of spot colours is, in runs along each row.
    if (flat)
      for (std::uint8_t& sample : images[f].pixels) sample = static_cast<std::uint8_t>(sample / 64 * 85);
    files[f][0] = imaging_test::EncodeSource(format, images[f], imaging_test::AlphaStorage::None);
    files[f][1] = imaging_test::EncodeSource(format, images[f], imaging_test::AlphaStorage::None, profiles[f]);
  }
  // [shared factory][with profile]. The factory is released inside the timing, so that its
  // workers have been ended and reaped and their CPU time is counted.
  std::vector<double> wall[2][2], cpu[2][2], modes[4];
  for (int round = 0; round < rounds; ++round) {
    for (int shared = 0; shared < 2; ++shared)
      for (int with = 0; with < 2; ++with) {
        const double cpuStart = CpuMilliseconds();
        const auto start = Clock::now();
        {
          ComRef<IWICImagingFactory> page = shared ? imaging_test::MakeFactory() : ComRef<IWICImagingFactory>();
          for (int i = 0; i < count; ++i) {
            ComRef<IWICImagingFactory> own = shared ? ComRef<IWICImagingFactory>() : imaging_test::MakeFactory();
            IWICImagingFactory* factory = shared ? page.Get() : own.Get();
            ComRef<IStream> input = imaging_test::StreamOf(files[i % 3][with]);
            ComRef<IStream> output = imaging_test::StreamOf({});
            if (factory == nullptr || FAILED(imaging_test::Transcode(factory, input.Get(), output.Get()))) {
              std::fprintf(stderr, "color_transform_bench: image %d did not transcode\n", i);
              std::exit(1);
            }
          }
        }
        wall[shared][with].push_back(Since(start));
        cpu[shared][with].push_back(CpuMilliseconds() - cpuStart);
      }
    for (int mode = 0; mode < 4; ++mode) {
      ResetColorTransformCache();
      const auto start = Clock::now();
      for (int i = 0; i < count; ++i) {
        if (mode < 2) ResetColorTransformCache();
        const imaging_test::TestFormat& format = imaging_test::TestFormatNamed(formats[i % 3]);
        ColorPlan plan;
        if (mode != 3)
          plan = ColorPlan::For(profiles[i % 3], Format(format), JpegLayout::Bgr, mode == 0 ? 0 : std::uint64_t{width} * height);
        BandConverter converter(Format(format), JpegLayout::Bgr, width, plan.transform.get());
        std::vector<std::uint8_t> out(std::size_t{width} * 3 * height);
        converter.Convert(images[i % 3].pixels.data(), images[i % 3].stride, out.data(), std::size_t{width} * 3, height);
      }
      modes[mode].push_back(Since(start));
    }
  }
  std::printf("## Document: %d %s images of %ux%u, 6, 7 and 8 inks, three profiles (%d rounds, medians)\n\n", count,
              flat ? "flat (four levels an ink)" : "photo-like", width, height, rounds);
  std::printf("| through | profiles | wall ms | CPU ms (workers incl.) | wall ratio | CPU ratio |\n"
              "|---|---|---:|---:|---:|---:|\n");
  const char* through[2] = {"a factory an image", "one factory (a page)"};
  for (int shared = 1; shared >= 0; --shared) {
    const double wallWithout = Median(wall[shared][0]), cpuWithout = Median(cpu[shared][0]);
    std::printf("| %s | none | %.0f | %.0f | 1.00 | 1.00 |\n", through[shared], wallWithout, cpuWithout);
    std::printf("| %s | three shared | %.0f | %.0f | %.2f | %.2f |\n", through[shared], Median(wall[shared][1]),
                Median(cpu[shared][1]), Median(wall[shared][1]) / wallWithout, Median(cpu[shared][1]) / cpuWithout);
  }
  std::printf("\nConversion alone, in this process, one thread (ms): no profile %.0f; a transform an image without its "
              "pixel count (before) %.0f; a transform an image %.0f; transforms kept %.0f\n\n",
              Median(modes[3]), Median(modes[0]), Median(modes[1]), Median(modes[2]));
}

}  // namespace

int main(int argc, char** argv) {
  bool costs = false, grid = false, document = false;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "costs") == 0) costs = true;
    else if (std::strcmp(argv[i], "grid") == 0) grid = true;
    else if (std::strcmp(argv[i], "document") == 0) document = true;
    else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: color_transform_bench [costs] [grid] [document] [--rounds N]\n");
      return 2;
    }
  }
  if (!costs && !grid && !document) costs = grid = document = true;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (costs) CostSection(rounds);
  if (grid) GridSection(rounds);
  if (document) {
    DocumentSection(rounds, 24, 640, 480, false);
    DocumentSection(rounds, 48, 160, 120, false);
    DocumentSection(rounds, 24, 640, 480, true);
    DocumentSection(rounds, 48, 160, 120, true);
  }
  CoUninitialize();
  return 0;
}
