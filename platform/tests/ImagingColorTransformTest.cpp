// Colour transforms: the grid chosen from the profile's table, its nodes against the profile itself, and the process's cache.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../imaging/ColorTransform.h"
#include "../imaging/PixelFormatTable.h"
#include "../imaging/TransformCache.h"
#include "ImagingTestProfiles.h"
#include "ImagingTestSupport.h"
#include "platform/imaging/ImagingTypes.h"

namespace platform::imaging {
namespace {

using imaging_test::MakeInkProfile;
using imaging_test::TestFormatNamed;

const PixelFormatInfo& FormatNamed(const char* name) {
  const PixelFormatInfo* info = FindPixelFormat(TestFormatNamed(name).guid);
  if (info == nullptr) throw std::invalid_argument(name);
  return *info;
}

// Each test starts from an empty cache with the process's own limits, and leaves one.
class ColorTransformTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetColorTransformCache(); }
  void TearDown() override { ResetColorTransformCache(); }
};

TEST_F(ColorTransformTest, TheGridFollowsTheProfilesOwnTable) {
  const struct {
    const char* name;
    const char* format;
    std::vector<std::uint8_t> profile;
    std::uint64_t pixels;
    unsigned points;  // of the grid; 0 with `direct`, or Little CMS's own
    bool direct;
  } rows[] = {
      {"three inks, 17 points", "48bpp3Channels", MakeInkProfile(3, 0, 17), 0, 17, false},
      {"five inks, 9 points", "80bpp5Channels", MakeInkProfile(5, 0, 9), 0, 9, false},
      {"five inks, 7 points", "40bpp5Channels", MakeInkProfile(5, 0, 7), 0, 7, false},
      {"eight inks, 3 points", "128bpp8Channels", MakeInkProfile(8, 0, 3), 0, 3, false},
      {"six inks, 9 points", "96bpp6Channels", MakeInkProfile(6, 0, 9), 0, 9, false},
      // No table: Little CMS's own precalculation.
      {"a matrix and curves", "24bppRGB", imaging_test::MakeWideGamutRgbProfile(), 0, 0, false},
      // 9^6 nodes cost more than converting 20,000 pixels through the profile itself; a
      // large image, or one of unknown size, is worth the grid.
      {"six inks, a small image", "48bpp6Channels", MakeInkProfile(6, 0, 9), 20'000, 0, true},
      {"six inks, a large image", "48bpp6Channels", MakeInkProfile(6, 0, 9), 24'000'000, 9, false},
      {"eight inks, a small image", "64bpp8Channels", MakeInkProfile(8, 0, 3), 5'000, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ResetColorTransformCache();
    const ColorPlan plan = ColorPlan::For(row.profile, FormatNamed(row.format), JpegLayout::Bgr, row.pixels);
    ASSERT_NE(plan.transform, nullptr);
    EXPECT_EQ(plan.transform->GridPoints(), row.points);
    EXPECT_EQ(plan.transform->Direct(), row.direct);
  }
}

TEST_F(ColorTransformTest, SmallImagesOfOneProfileTogetherEarnAGrid) {
  // Eight inks on a 3-point table: 6,561 nodes, worth making for about 24,000 pixels. Small
  // images go through the profile itself until the pixels evaluated for them, with the next
  // one's, come to that; flat ones, whose runs are evaluated once each, stay so longer.
  const std::vector<std::uint8_t> profile = MakeInkProfile(8, 0, 3);
  const PixelFormatInfo& format = FormatNamed("64bpp8Channels");
  std::vector<std::uint8_t> pixels(5'000 * 8), out(5'000 * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 37 / 11);
  auto images = [&](int count, UINT evaluated) {
    std::vector<bool> direct;
    for (int image = 0; image < count; ++image) {
      const ColorPlan plan = ColorPlan::For(profile, format, JpegLayout::Bgr, 5'000);
      plan.transform->Convert(pixels.data(), out.data(), evaluated);
      direct.push_back(plan.transform->Direct());
    }
    return direct;
  };
  EXPECT_EQ(images(7, 5'000), (std::vector<bool>{true, true, true, true, false, false, false}));
  EXPECT_EQ(ColorTransformCacheStats().builds, 2u);  // one of each
  ResetColorTransformCache();
  EXPECT_EQ(images(12, 500), std::vector<bool>(12, true));
  EXPECT_EQ(ColorTransformCacheStats().builds, 1u);

  // A large image makes the grid at once, and a small one after it finds the grid.
  ResetColorTransformCache();
  EXPECT_FALSE(ColorPlan::For(profile, format, JpegLayout::Bgr, 1'000'000).transform->Direct());
  EXPECT_FALSE(ColorPlan::For(profile, format, JpegLayout::Bgr, 10).transform->Direct());
  EXPECT_EQ(ColorTransformCacheStats().builds, 1u);
}

TEST_F(ColorTransformTest, AGridTooLargeKeepsEveryFewNodesOfTheTable) {
  const struct {
    unsigned table, channels, grid;
  } rows[] = {
      {0, 6, 0},   {1, 6, 0},   {2, 8, 2},    {3, 8, 3},   {9, 5, 9},   {9, 6, 9},
      {9, 8, 5},  // 9^8 nodes are 258 MB; every second one is 2.3 MB
      {7, 8, 4},   {17, 3, 17}, {17, 8, 5},   {33, 4, 17}, {256, 3, 86}, {4096, 1, 196},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.table << " points, " << row.channels << " channels");
    EXPECT_EQ(PrecalculatedGridPoints(row.table, row.channels), row.grid);
  }
}

// Every node of an ink profile's table, as 16-bit samples, through the plan's grid and
// through the profile itself (Little CMS without precalculation): a grid of the table's own
// points gives the nodes as the profile does. A 4-point grid on a 3-point table of eight
// inks was off by up to 6 ΔE00 there (1.6 on average).
TEST_F(ColorTransformTest, TheTablesOwnNodesComeOutAsTheProfileSays) {
  const struct {
    const char* format;
    int channels;
    int points;
  } rows[] = {{"48bpp3Channels", 3, 17}, {"80bpp5Channels", 5, 9}, {"80bpp5Channels", 5, 7}, {"128bpp8Channels", 8, 3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.channels << " inks, " << row.points << " points");
    const std::vector<std::uint8_t> profile = MakeInkProfile(row.channels, 0, row.points);
    const imaging_test::TestFormat& format = TestFormatNamed(row.format);
    std::uint32_t nodes = 1;
    for (int c = 0; c < row.channels; ++c) nodes *= static_cast<std::uint32_t>(row.points);
    imaging_test::SourceImage image;
    image.width = nodes;
    image.height = 1;
    image.stride = nodes * 2 * static_cast<std::uint32_t>(row.channels);
    image.pixels.resize(image.stride);
    auto* samples = reinterpret_cast<std::uint16_t*>(image.pixels.data());
    for (std::uint32_t n = 0; n < nodes; ++n)
      for (std::uint32_t c = 0, rest = n; c < static_cast<std::uint32_t>(row.channels); ++c, rest /= row.points)
        samples[std::size_t{n} * row.channels + c] =
            static_cast<std::uint16_t>(((rest % row.points) * 65535 + (row.points - 1) / 2) / (row.points - 1));
    const std::vector<std::uint8_t> expected = imaging_test::ConvertThroughProfile(format, image, profile);

    const ColorPlan plan = ColorPlan::For(profile, FormatNamed(row.format), JpegLayout::Bgr);
    ASSERT_NE(plan.transform, nullptr);
    ASSERT_FALSE(plan.transform->Direct());
    ASSERT_TRUE(plan.transform->ReadsStoredRows());
    std::vector<std::uint8_t> shown(std::size_t{nodes} * 3);
    plan.transform->Convert(image.pixels.data(), shown.data(), nodes);
    for (std::size_t i = 0; i < shown.size(); i += 3) std::swap(shown[i], shown[i + 2]);  // BGR to RGB
    const imaging_test::DeltaE2000 error = imaging_test::CompareDeltaE2000(shown, expected);
    // At most a step of an 8-bit sample apart, where a node's value rounds either way.
    EXPECT_LT(error.mean, 0.01);
    EXPECT_LT(error.max, 1.0);
  }
}

TEST_F(ColorTransformTest, OneProfilesBytesInTwoImagesBuildOneTransform) {
  const std::vector<std::uint8_t> first = MakeInkProfile(6);
  const std::vector<std::uint8_t> second = first;  // the same bytes, read from another image
  const PixelFormatInfo& format = FormatNamed("48bpp6Channels");
  const ColorPlan a = ColorPlan::For(first, format, JpegLayout::Bgr);
  const ColorPlan b = ColorPlan::For(second, format, JpegLayout::Bgr);
  CacheStats stats = ColorTransformCacheStats();
  EXPECT_EQ(stats.builds, 1u);
  EXPECT_EQ(stats.hits, 1u);
  EXPECT_EQ(stats.entries, 1u);

  // Both convert alike, and the second outlives the cache's entry.
  const std::vector<std::uint8_t> pixel = {10, 200, 30, 90, 0, 250};
  std::uint8_t out[2][3];
  a.transform->Convert(pixel.data(), out[0], 1);
  ResetColorTransformCache();
  b.transform->Convert(pixel.data(), out[1], 1);
  EXPECT_EQ(std::vector<std::uint8_t>(out[0], out[0] + 3), std::vector<std::uint8_t>(out[1], out[1] + 3));
}

TEST_F(ColorTransformTest, OtherBytesFormatsLayoutsOrIntentsDoNotShare) {
  const std::vector<std::uint8_t> six = MakeInkProfile(6);
  std::vector<std::uint8_t> renamed = six;
  renamed[renamed.size() / 2] ^= 1;  // one bit of the table
  const std::vector<std::uint8_t> gray = imaging_test::MakeGrayProfile(1.8);
  const struct {
    const char* name;
    std::vector<std::uint8_t> profile;
    const char* format;
    JpegLayout target;
  } rows[] = {
      {"another bit", renamed, "48bpp6Channels", JpegLayout::Bgr},
      {"16-bit samples", six, "96bpp6Channels", JpegLayout::Bgr},
      {"another intent", MakeInkProfile(6, 1), "48bpp6Channels", JpegLayout::Bgr},
      {"gray into gray", gray, "8bppGray", JpegLayout::Gray},
      {"gray into colour", gray, "8bppGray", JpegLayout::Bgr},
  };
  ColorPlan::For(six, FormatNamed("48bpp6Channels"), JpegLayout::Bgr);
  std::uint64_t builds = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ColorPlan::For(row.profile, FormatNamed(row.format), row.target);
    EXPECT_EQ(ColorTransformCacheStats().builds, ++builds);
    EXPECT_EQ(ColorTransformCacheStats().hits, 0u);
  }
}

std::uint64_t EveryHashTheSame(std::span<const std::uint8_t>) { return 42; }

TEST_F(ColorTransformTest, EqualHashesOfOtherBytesDoNotShare) {
  ResetColorTransformCache(std::nullopt, &EveryHashTheSame);
  const std::vector<std::uint8_t> cmy = MakeInkProfile(3);
  const std::vector<std::uint8_t> wide = imaging_test::MakeWideGamutRgbProfile();
  const PixelFormatInfo& format = FormatNamed("24bpp3Channels");  // takes either
  const ColorPlan inks = ColorPlan::For(cmy, format, JpegLayout::Bgr);
  const ColorPlan colours = ColorPlan::For(wide, format, JpegLayout::Bgr);
  EXPECT_EQ(ColorTransformCacheStats().builds, 2u);
  // No ink is white; as RGB, 0 is black.
  const std::uint8_t none[3] = {0, 0, 0};
  std::uint8_t out[3];
  inks.transform->Convert(none, out, 1);
  EXPECT_GT(out[0] + out[1] + out[2], 3 * 240);
  colours.transform->Convert(none, out, 1);
  EXPECT_LT(out[0] + out[1] + out[2], 3 * 10);
  // Each is still found by its own bytes.
  ColorPlan::For(wide, format, JpegLayout::Bgr);
  ColorPlan::For(cmy, format, JpegLayout::Bgr);
  EXPECT_EQ(ColorTransformCacheStats().builds, 2u);
  EXPECT_EQ(ColorTransformCacheStats().hits, 2u);
}

TEST_F(ColorTransformTest, TheLeastRecentlyUsedGoFirstAndTheBytesAreBounded) {
  const std::vector<std::uint8_t> profiles[3] = {MakeInkProfile(5), MakeInkProfile(6), MakeInkProfile(7)};
  const char* formats[3] = {"40bpp5Channels", "48bpp6Channels", "56bpp7Channels"};
  auto use = [&](int i) {
    ColorPlan::For(profiles[i], FormatNamed(formats[i]), JpegLayout::Bgr);
    return ColorTransformCacheStats();
  };
  ResetColorTransformCache(CacheLimits{2, 1u << 30});
  use(0), use(1), use(0);
  EXPECT_EQ(use(2).builds, 3u);  // the six inks, least recently used, go
  EXPECT_EQ(use(0).builds, 3u);
  EXPECT_EQ(use(1).builds, 4u);
  EXPECT_EQ(use(1).entries, 2u);

  // Bytes: each entry holds its profile and its grid, so a bound below one keeps none.
  ResetColorTransformCache();
  const std::size_t one = use(1).bytes;
  EXPECT_GT(one, profiles[1].size());
  ResetColorTransformCache(CacheLimits{8, one - 1});
  use(1);
  const CacheStats stats = use(1);
  EXPECT_EQ(stats.builds, 2u);
  EXPECT_EQ(stats.entries, 0u);
  EXPECT_EQ(stats.bytes, 0u);
  ResetColorTransformCache(CacheLimits{8, profiles[1].size() - 1});  // not even the profile
  use(1);
  EXPECT_EQ(use(1).builds, 2u);
  EXPECT_EQ(ColorTransformCacheStats().bytes, 0u);
  ResetColorTransformCache(CacheLimits{8, one + one / 2});
  use(1), use(0);
  EXPECT_EQ(ColorTransformCacheStats().entries, 1u);
}

TEST_F(ColorTransformTest, ThreadsShareOneTransformBuiltOnce) {
  const std::vector<std::uint8_t> profile = MakeInkProfile(8);
  const PixelFormatInfo& format = FormatNamed("64bpp8Channels");
  std::vector<std::uint8_t> row(8 * 64);
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 37);
  std::vector<std::uint8_t> alone(3 * 64);
  ColorPlan::For(profile, format, JpegLayout::Bgr).transform->Convert(row.data(), alone.data(), 64);
  ResetColorTransformCache();

  constexpr int kThreads = 8;
  std::vector<std::vector<std::uint8_t>> outs(kThreads, std::vector<std::uint8_t>(3 * 64));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      const ColorPlan plan = ColorPlan::For(profile, format, JpegLayout::Bgr);
      for (int round = 0; round < 50; ++round) plan.transform->Convert(row.data(), outs[t].data(), 64);
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(ColorTransformCacheStats().builds, 1u);
  EXPECT_EQ(ColorTransformCacheStats().hits, kThreads - 1u);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(outs[t], alone) << t;
}

TEST(TransformCacheTest, AFailedBuildReachesItsWaitersAndIsNotKept) {
  BytesKeyedCache<int, int> cache(CacheLimits{4, 1024});
  const std::uint8_t key[] = {1, 2, 3};
  std::atomic<bool> building{false};
  std::atomic<bool> release{false};
  std::thread builder([&] {
    EXPECT_THROW(cache.Get(key, 0,
                           [&]() -> BytesKeyedCache<int, int>::Made {
                             building = true;
                             while (!release) std::this_thread::yield();
                             throw std::runtime_error("bad profile");
                           }),
                 std::runtime_error);
  });
  while (!building) std::this_thread::yield();
  std::thread waiter([&] {
    EXPECT_THROW(cache.Get(key, 0, []() -> BytesKeyedCache<int, int>::Made { throw std::logic_error("made twice"); }),
                 std::runtime_error);
  });
  while (cache.Stats().hits == 0) std::this_thread::yield();
  release = true;
  builder.join();
  waiter.join();
  EXPECT_EQ(cache.Stats().entries, 0u);
  EXPECT_EQ(*cache.Get(key, 0, [] { return BytesKeyedCache<int, int>::Made(std::make_shared<int>(7), 4); }), 7);
  EXPECT_EQ(cache.Stats().builds, 2u);
}

}  // namespace
}  // namespace platform::imaging
