// Test images in every pixel format, their expected JPEG pixels, and the filter's call sequence.
#include "ImagingTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "platform/com/Com.h"

namespace imaging_test {
namespace {

// The sRGB curve, from display value to light: 0.5 becomes about 0.214. ToSrgb goes the other way.
double ToLinear(double e) { return e <= 0.04045 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4); }
double ToSrgb(double v) {
  // Clamping first also keeps pow from seeing a negative base.
  v = std::clamp(v, 0.0, 1.0);
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

// Repacks the bits of a 32-bit float: sign, 8 exponent bits and 23 of mantissa become sign, 5 and
// 10. 1.0 has a biased exponent of 127, which turns into 15, and comes out as 0x3C00.
std::uint16_t FloatToHalf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
  std::uint32_t mantissa = bits & 0x7FFFFF;
  if (exponent <= 0) {
    // Less than half of the smallest half-float value, so it becomes zero with its sign kept. Zero
    // itself ends here too, its exponent being -112.
    if (exponent < -10) return sign;
    // Values too small for a normal half are stored without an exponent, so the leading one that a
    // float leaves out must be put in before shifting. 2^-25 has exponent -10 and shift 24:
    // nothing is left of the mantissa, but the last bit shifted out rounds it up to 1, the
    // smallest half.
    mantissa |= 0x800000;
    const int shift = 14 - exponent;
    std::uint32_t half = mantissa >> shift;
    if ((mantissa >> (shift - 1)) & 1) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  // Too large for a half: becomes infinity, as does a NaN, since the mantissa is dropped.
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7C00);
  std::uint32_t half = (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
  // A carry out of the mantissa runs into the exponent, which gives the right next value: 65535
  // goes from 0x7BFF to 0x7C00, infinity.
  if (mantissa & 0x1000) ++half;  // round half up; good enough for test data
  return static_cast<std::uint16_t>(sign | half);
}

// Copies the bytes because `at` need not be aligned for T. They land in the machine's own byte
// order.
template <typename T>
void Store(std::uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

// Only for kinds whose samples stand alone. The packed, one-bit and RGBE kinds fall to the
// default, but MakeSourceImage stores those without using the result.
int SampleBytes(Kind kind) {
  switch (kind) {
    case Kind::U16:
    case Kind::Fixed16:
    case Kind::Half:
      return 2;
    case Kind::Fixed32:
    case Kind::Float:
      return 4;
    default:
      return 1;
  }
}

// Takes 1.0 as full strength. The integer kinds clamp to 0 to 1 and round; the fixed-point and
// float kinds keep values outside that range.
void StoreSample(Kind kind, std::uint8_t* at, double v) {
  switch (kind) {
    case Kind::U8:
      *at = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
      break;
    case Kind::U16:
      Store(at, static_cast<std::uint16_t>(std::lround(std::clamp(v, 0.0, 1.0) * 65535)));
      break;
    case Kind::Fixed16:
      // 13 fraction bits: 1.0 is stored as 8192, so `v` must stay from -4 to just under 4 to fit.
      Store(at, static_cast<std::int16_t>(std::lround(v * 8192)));
      break;
    case Kind::Fixed32:
      // 24 fraction bits: 1.0 is stored as 16777216.
      Store(at, static_cast<std::int32_t>(std::llround(v * 16777216.0)));
      break;
    case Kind::Half:
      Store(at, FloatToHalf(static_cast<float>(v)));
      break;
    case Kind::Float:
      Store(at, static_cast<float>(v));
      break;
    default:
      throw std::logic_error("not a plain sample");
  }
}

// One point of the scene before any storage format is applied. Eight colours are enough for the
// largest n-channel format; alpha is kept apart and the colours are not multiplied by it.
struct Pixel {
  double color[8];  // display values (sRGB-encoded) for gray and RGB, ink amounts for CMYK
  double alpha;
};

// Smooth gradients, a hard-edged square, and a transparent bottom band of loud colour.
Pixel SceneAt(const TestFormat& format, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  // Runs from 0 at the first column to exactly 1 at the last. One pixel across would divide by
  // zero, so it gets 0.
  const double u = w > 1 ? double(x) / (w - 1) : 0.0;
  const double v = h > 1 ? double(y) / (h - 1) : 0.0;
  // The second quarter each way: in a width of 16, columns 4 to 7.
  const bool square = x >= w / 4 && x < w / 2 && y >= h / 4 && y < h / 2;
  Pixel p{};
  const bool inks = format.order == Order::Cmyk || format.order == Order::NChannel;
  if (inks) {
    p.color[0] = u, p.color[1] = v, p.color[2] = 0.5, p.color[3] = square ? 0.6 : 0.15;
    if (format.ColorSamples() == 3) p.color[2] = square ? 0.9 : 0.3;  // no black: the square in yellow
    // Amounts for the fifth to eighth ink, each with its own pattern, so that exchanged channels
    // would change the picture.
    const double extra[4] = {0.6 * (1.0 - u), 0.2 + 0.5 * v, u * v, square ? 0.1 : 0.4};
    for (int c = 4; c < format.ColorSamples(); ++c) p.color[c] = extra[c - 4];
  } else {
    const double r = square ? 0.85 : 0.1 + 0.8 * u;
    const double g = square ? 0.25 : 0.1 + 0.8 * v;
    // Stays between 0.15 and 0.85, so no colour of the scene needs clamping.
    const double b = 0.5 + 0.35 * std::sin(u * 6.0) * std::cos(v * 4.0);
    if (format.order == Order::Gray)
      p.color[0] = 0.3 * r + 0.6 * g + 0.1 * b;
    else
      p.color[0] = r, p.color[1] = g, p.color[2] = b;
  }
  // Replaces the gradient, which one bit can't hold, with a checkerboard of 6-pixel squares.
  if (format.kind == Kind::Bit1) p.color[0] = ((x / 6 + y / 6) % 2 == 0) ? 1.0 : 0.0;
  p.alpha = 1.0;
  if (format.alpha) {
    // With a height of 30, rows 0 to 9 are opaque, in rows 10 to 19 alpha rises from left to
    // right, and rows 20 to 29 are fully transparent. The colour put there must not show, so code
    // that ignores alpha gives itself away.
    if (y >= 2 * h / 3) {
      p.alpha = 0.0;
      if (inks)
        std::fill(p.color, p.color + 8, 1.0);
      else
        p.color[0] = 1.0, p.color[1] = 0.0, p.color[2] = 0.0;
    } else if (y >= h / 3) {
      p.alpha = u;
    }
  }
  return p;
}

}  // namespace

// Keeps the bytes as they lie in memory, the form HdPhotoSpec::pixelFormat takes.
std::array<std::uint8_t, 16> Bytes(const GUID& guid) {
  std::array<std::uint8_t, 16> bytes;
  std::memcpy(bytes.data(), &guid, bytes.size());
  return bytes;
}

// The TRUE makes the stream free its memory on the last release. A failed EXPECT records the
// failure but doesn't stop the function.
ComRef<IStream> StreamOf(const std::vector<std::uint8_t>& bytes) {
  ComRef<IStream> stream;
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Put()), S_OK);
  ULONG written = 0;
  if (!bytes.empty()) {
    EXPECT_EQ(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written), S_OK);
  }
  // Writing left the position at the end, where a reader would find nothing.
  EXPECT_EQ(stream->Seek(MakeLargeInteger(0), STREAM_SEEK_SET, nullptr), S_OK);
  return stream;
}

// Finds the size by seeking to the end, then reads from the start, whatever the position was
// before. The stream is left at its end.
std::vector<std::uint8_t> BytesOf(IStream* stream) {
  ULARGE_INTEGER end{};
  EXPECT_EQ(stream->Seek(MakeLargeInteger(0), STREAM_SEEK_END, &end), S_OK);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(end.QuadPart));
  EXPECT_EQ(stream->Seek(MakeLargeInteger(0), STREAM_SEEK_SET, nullptr), S_OK);
  ULONG read = 0;
  if (!bytes.empty()) {
    EXPECT_EQ(stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read), S_OK);
  }
  // Checked apart from the result code, because a stream may report success after a short read.
  EXPECT_EQ(read, bytes.size());
  return bytes;
}

// COM has no call that only asks for the count, but Release returns what is left after undoing the
// AddRef. The number means something only while no other thread touches the object.
ULONG RefCount(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

const std::vector<TestFormat>& TestFormats() {
  using K = Kind;
  using O = Order;
  // After the name and GUID come kind, order, bits per pixel, stored samples, then the flags for
  // alpha, premultiplied and linear. Stored samples include padding, so 32bppRGB has 4 without
  // having alpha, and a packed pixel counts as 1. The packed formats are listed as Rgb because red
  // sits in their lowest bits. Built on first use and kept until the program ends, so references
  // to entries stay valid.
  static const std::vector<TestFormat> formats = {
      {"BlackWhite", GUID_WICPixelFormatBlackWhite, K::Bit1, O::Gray, 1, 1, false, false, false},
      {"8bppGray", GUID_WICPixelFormat8bppGray, K::U8, O::Gray, 8, 1, false, false, false},
      {"16bppGray", GUID_WICPixelFormat16bppGray, K::U16, O::Gray, 16, 1, false, false, true},
      {"16bppGrayFixedPoint", GUID_WICPixelFormat16bppGrayFixedPoint, K::Fixed16, O::Gray, 16, 1, false, false, true},
      {"16bppGrayHalf", GUID_WICPixelFormat16bppGrayHalf, K::Half, O::Gray, 16, 1, false, false, true},
      {"32bppGrayFixedPoint", GUID_WICPixelFormat32bppGrayFixedPoint, K::Fixed32, O::Gray, 32, 1, false, false, true},
      {"32bppGrayFloat", GUID_WICPixelFormat32bppGrayFloat, K::Float, O::Gray, 32, 1, false, false, true},
      {"24bppRGB", GUID_WICPixelFormat24bppRGB, K::U8, O::Rgb, 24, 3, false, false, false},
      {"24bppBGR", GUID_WICPixelFormat24bppBGR, K::U8, O::Bgr, 24, 3, false, false, false},
      {"32bppRGB", GUID_WICPixelFormat32bppRGB, K::U8, O::Rgb, 32, 4, false, false, false},
      {"32bppBGR", GUID_WICPixelFormat32bppBGR, K::U8, O::Bgr, 32, 4, false, false, false},
      {"48bppRGB", GUID_WICPixelFormat48bppRGB, K::U16, O::Rgb, 48, 3, false, false, true},
      {"48bppRGBFixedPoint", GUID_WICPixelFormat48bppRGBFixedPoint, K::Fixed16, O::Rgb, 48, 3, false, false, true},
      {"48bppRGBHalf", GUID_WICPixelFormat48bppRGBHalf, K::Half, O::Rgb, 48, 3, false, false, true},
      {"64bppRGBFixedPoint", GUID_WICPixelFormat64bppRGBFixedPoint, K::Fixed16, O::Rgb, 64, 4, false, false, true},
      {"64bppRGBHalf", GUID_WICPixelFormat64bppRGBHalf, K::Half, O::Rgb, 64, 4, false, false, true},
      {"96bppRGBFixedPoint", GUID_WICPixelFormat96bppRGBFixedPoint, K::Fixed32, O::Rgb, 96, 3, false, false, true},
      {"96bppRGBFloat", GUID_WICPixelFormat96bppRGBFloat, K::Float, O::Rgb, 96, 3, false, false, true},
      {"128bppRGBFixedPoint", GUID_WICPixelFormat128bppRGBFixedPoint, K::Fixed32, O::Rgb, 128, 4, false, false, true},
      {"128bppRGBFloat", GUID_WICPixelFormat128bppRGBFloat, K::Float, O::Rgb, 128, 4, false, false, true},
      {"32bppBGRA", GUID_WICPixelFormat32bppBGRA, K::U8, O::Bgr, 32, 4, true, false, false},
      {"32bppRGBA", GUID_WICPixelFormat32bppRGBA, K::U8, O::Rgb, 32, 4, true, false, false},
      {"64bppRGBA", GUID_WICPixelFormat64bppRGBA, K::U16, O::Rgb, 64, 4, true, false, true},
      {"64bppRGBAFixedPoint", GUID_WICPixelFormat64bppRGBAFixedPoint, K::Fixed16, O::Rgb, 64, 4, true, false, true},
      {"64bppRGBAHalf", GUID_WICPixelFormat64bppRGBAHalf, K::Half, O::Rgb, 64, 4, true, false, true},
      {"128bppRGBAFixedPoint", GUID_WICPixelFormat128bppRGBAFixedPoint, K::Fixed32, O::Rgb, 128, 4, true, false, true},
      {"128bppRGBAFloat", GUID_WICPixelFormat128bppRGBAFloat, K::Float, O::Rgb, 128, 4, true, false, true},
      {"32bppPBGRA", GUID_WICPixelFormat32bppPBGRA, K::U8, O::Bgr, 32, 4, true, true, false},
      {"32bppPRGBA", GUID_WICPixelFormat32bppPRGBA, K::U8, O::Rgb, 32, 4, true, true, false},
      {"64bppPRGBA", GUID_WICPixelFormat64bppPRGBA, K::U16, O::Rgb, 64, 4, true, true, true},
      {"128bppPRGBAFloat", GUID_WICPixelFormat128bppPRGBAFloat, K::Float, O::Rgb, 128, 4, true, true, true},
      {"16bppBGR555", GUID_WICPixelFormat16bppBGR555, K::Packed555, O::Rgb, 16, 1, false, false, false},
      {"16bppBGR565", GUID_WICPixelFormat16bppBGR565, K::Packed565, O::Rgb, 16, 1, false, false, false},
      {"32bppBGR101010", GUID_WICPixelFormat32bppBGR101010, K::Packed101010, O::Rgb, 32, 1, false, false, false},
      {"32bppRGBE", GUID_WICPixelFormat32bppRGBE, K::Rgbe, O::Rgb, 32, 4, false, false, true},
      {"32bppCMYK", GUID_WICPixelFormat32bppCMYK, K::U8, O::Cmyk, 32, 4, false, false, false},
      {"64bppCMYK", GUID_WICPixelFormat64bppCMYK, K::U16, O::Cmyk, 64, 4, false, false, false},
      {"40bppCMYKAlpha", GUID_WICPixelFormat40bppCMYKAlpha, K::U8, O::Cmyk, 40, 5, true, false, false},
      {"80bppCMYKAlpha", GUID_WICPixelFormat80bppCMYKAlpha, K::U16, O::Cmyk, 80, 5, true, false, false},
      {"24bpp3Channels", GUID_WICPixelFormat24bpp3Channels, K::U8, O::NChannel, 24, 3, false, false, false},
      {"48bpp3Channels", GUID_WICPixelFormat48bpp3Channels, K::U16, O::NChannel, 48, 3, false, false, false},
      {"32bpp4Channels", GUID_WICPixelFormat32bpp4Channels, K::U8, O::NChannel, 32, 4, false, false, false},
      {"64bpp4Channels", GUID_WICPixelFormat64bpp4Channels, K::U16, O::NChannel, 64, 4, false, false, false},
      {"40bpp5Channels", GUID_WICPixelFormat40bpp5Channels, K::U8, O::NChannel, 40, 5, false, false, false},
      {"80bpp5Channels", GUID_WICPixelFormat80bpp5Channels, K::U16, O::NChannel, 80, 5, false, false, false},
      {"48bpp6Channels", GUID_WICPixelFormat48bpp6Channels, K::U8, O::NChannel, 48, 6, false, false, false},
      {"96bpp6Channels", GUID_WICPixelFormat96bpp6Channels, K::U16, O::NChannel, 96, 6, false, false, false},
      {"56bpp7Channels", GUID_WICPixelFormat56bpp7Channels, K::U8, O::NChannel, 56, 7, false, false, false},
      {"112bpp7Channels", GUID_WICPixelFormat112bpp7Channels, K::U16, O::NChannel, 112, 7, false, false, false},
      {"64bpp8Channels", GUID_WICPixelFormat64bpp8Channels, K::U8, O::NChannel, 64, 8, false, false, false},
      {"128bpp8Channels", GUID_WICPixelFormat128bpp8Channels, K::U16, O::NChannel, 128, 8, false, false, false},
      {"32bpp3ChannelsAlpha", GUID_WICPixelFormat32bpp3ChannelsAlpha, K::U8, O::NChannel, 32, 4, true, false, false},
      {"64bpp3ChannelsAlpha", GUID_WICPixelFormat64bpp3ChannelsAlpha, K::U16, O::NChannel, 64, 4, true, false, false},
      {"40bpp4ChannelsAlpha", GUID_WICPixelFormat40bpp4ChannelsAlpha, K::U8, O::NChannel, 40, 5, true, false, false},
      {"80bpp4ChannelsAlpha", GUID_WICPixelFormat80bpp4ChannelsAlpha, K::U16, O::NChannel, 80, 5, true, false, false},
      {"48bpp5ChannelsAlpha", GUID_WICPixelFormat48bpp5ChannelsAlpha, K::U8, O::NChannel, 48, 6, true, false, false},
      {"96bpp5ChannelsAlpha", GUID_WICPixelFormat96bpp5ChannelsAlpha, K::U16, O::NChannel, 96, 6, true, false, false},
      {"56bpp6ChannelsAlpha", GUID_WICPixelFormat56bpp6ChannelsAlpha, K::U8, O::NChannel, 56, 7, true, false, false},
      {"112bpp6ChannelsAlpha", GUID_WICPixelFormat112bpp6ChannelsAlpha, K::U16, O::NChannel, 112, 7, true, false, false},
      {"64bpp7ChannelsAlpha", GUID_WICPixelFormat64bpp7ChannelsAlpha, K::U8, O::NChannel, 64, 8, true, false, false},
      {"128bpp7ChannelsAlpha", GUID_WICPixelFormat128bpp7ChannelsAlpha, K::U16, O::NChannel, 128, 8, true, false, false},
      {"72bpp8ChannelsAlpha", GUID_WICPixelFormat72bpp8ChannelsAlpha, K::U8, O::NChannel, 72, 9, true, false, false},
      {"144bpp8ChannelsAlpha", GUID_WICPixelFormat144bpp8ChannelsAlpha, K::U16, O::NChannel, 144, 9, true, false, false},
  };
  return formats;
}

// Throws on an unknown name, so that a misspelt one can't pass as some other format.
const TestFormat& TestFormatNamed(const std::string& name) {
  for (const TestFormat& format : TestFormats())
    if (name == format.name) return format;
  throw std::invalid_argument("no test format " + name);
}

// Asks SceneAt for each pixel once and writes it twice: into `expected` as the JPEG should show
// it, and into `pixels` as the format stores it. The expected values come from the ideal colours,
// not from the stored ones, so the format's own rounding counts as part of the error.
SourceImage MakeSourceImage(const TestFormat& format, std::uint32_t width, std::uint32_t height) {
  SourceImage image;
  image.width = width;
  image.height = height;
  // Rounds up to whole bytes, so 10 pixels of one bit take 2. The product is formed in 64 bits so
  // that a large width can't overflow it.
  image.stride = static_cast<std::uint32_t>((std::uint64_t{width} * format.bitsPerPixel + 7) / 8);
  image.pixels.assign(std::size_t{image.stride} * height, 0);
  const int colors = format.ColorSamples();
  image.expectedComponents = format.order == Order::Gray ? 1 : format.order == Order::Cmyk ? 4 : 3;
  const bool inksShownAsRgb = format.order == Order::NChannel;
  image.expected.resize(std::size_t{width} * height * image.expectedComponents);
  const int bytes = SampleBytes(format.kind);

  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = image.pixels.data() + std::size_t{image.stride} * y;
    for (std::uint32_t x = 0; x < width; ++x) {
      const Pixel p = SceneAt(format, x, y, width, height);
      std::uint8_t* expected = image.expected.data() + (std::size_t{y} * width + x) * image.expectedComponents;

      // What the JPEG should show, from the ideal values.
      if (inksShownAsRgb) {
        // The fourth ink is black and darkens the other three: an ink of 0.5 under black 0.6, both
        // opaque, shows (1 - 0.5) * 0.4 * 255 = 51. Inks after the fourth are stored but don't
        // count here, so `expected` is only the plain conversion without a profile.
        const double white = colors > 3 ? 1.0 - p.color[3] * p.alpha : 1.0;
        for (int c = 0; c < 3; ++c)
          expected[c] = static_cast<std::uint8_t>(std::lround((1.0 - p.color[c] * p.alpha) * white * 255));
      }
      // Skipped for n-channel formats, whose three values are already set and whose inks may
      // outnumber the components.
      for (int c = 0; c < (inksShownAsRgb ? 0 : colors); ++c) {
        // Blending over white happens in the space the format stores. Black at half alpha shows as
        // 188 in a linear format, where the light is halved, and as 128 in the others. Ink has
        // white at zero, so there scaling by alpha is enough.
        double shown;
        if (format.order == Order::Cmyk)
          shown = p.color[c] * p.alpha;  // no ink where transparent
        else if (format.linear)
          shown = ToSrgb(ToLinear(p.color[c]) * p.alpha + (1.0 - p.alpha));
        else
          shown = p.color[c] * p.alpha + (1.0 - p.alpha);
        expected[c] = static_cast<std::uint8_t>(std::lround(std::clamp(shown, 0.0, 1.0) * 255));
      }

      // What the file stores.
      double stored[9];
      for (int c = 0; c < colors; ++c) {
        double value = format.linear && format.order != Order::Cmyk ? ToLinear(p.color[c]) : p.color[c];
        // Comes after the conversion to linear, so the linear formats have their light multiplied,
        // not their display values.
        if (format.premultiplied) value *= p.alpha;
        stored[c] = value;
      }
      // Alpha sits right behind the colours, which is why eight colours need nine places.
      stored[colors] = p.alpha;
      switch (format.kind) {
        case Kind::Bit1:
          // The leftmost pixel is the top bit: pixel 10 is bit 0x20 of byte 1. Only ones are set,
          // so the buffer has to start out zeroed.
          if (stored[0] >= 0.5) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
          break;
        case Kind::Packed555:
        case Kind::Packed565: {
          // 565 gives green a sixth bit, which moves blue from bit 10 to bit 11. Pure red is
          // 0x001F in both.
          const bool wide = format.kind == Kind::Packed565;
          const std::uint32_t r = std::lround(stored[0] * 31), b = std::lround(stored[2] * 31);
          const std::uint32_t g = std::lround(stored[1] * (wide ? 63 : 31));
          Store(row + 2 * x, static_cast<std::uint16_t>(r | (g << 5) | (b << (wide ? 11 : 10))));
          break;
        }
        case Kind::Packed101010: {
          const std::uint32_t r = std::lround(stored[0] * 1023), g = std::lround(stored[1] * 1023),
                              b = std::lround(stored[2] * 1023);
          // Ten bits each with red lowest; the top two bits stay zero.
          Store(row + 4 * x, static_cast<std::uint32_t>(r | (g << 10) | (b << 20)));
          break;
        }
        case Kind::Rgbe: {
          std::uint8_t* at = row + 4 * x;
          const double largest = std::max({stored[0], stored[1], stored[2]});
          // Black has no usable exponent and would divide by zero below, so it is four zero bytes.
          if (largest < 1e-30) {
            at[0] = at[1] = at[2] = at[3] = 0;
          } else {
            int exponent;
            // Three mantissas share the exponent of the largest colour. For a largest of 1.0,
            // frexp gives 0.5 and exponent 1, so the scale is 128: the colour is stored as 128 and
            // the exponent as 1 + 128 = 129. Read back, 128 / 256 * 2 is 1.0 again.
            const double scale = std::frexp(largest, &exponent) * 256.0 / largest;
            for (int c = 0; c < 3; ++c) at[c] = static_cast<std::uint8_t>(std::min(255.0, stored[c] * scale));
            at[3] = static_cast<std::uint8_t>(exponent + 128);
          }
          break;
        }
        default: {
          // Steps by the whole pixel, so a padding sample is passed over and keeps its zeros.
          std::uint8_t* at = row + std::size_t{x} * (format.bitsPerPixel / 8);
          for (int c = 0; c < colors; ++c) {
            // For BGR, red and blue trade places and green stays; alpha, stored below, is last in
            // either order.
            const int slot = format.order == Order::Bgr && c != 1 ? 2 - c : c;
            StoreSample(format.kind, at + bytes * slot, stored[c]);
          }
          if (format.alpha) StoreSample(format.kind, at + bytes * colors, stored[colors]);
          break;
        }
      }
    }
  }
  return image;
}

std::vector<std::uint8_t> EncodeSource(const TestFormat& format, const SourceImage& image, AlphaStorage alpha,
                                       const std::vector<std::uint8_t>& iccProfile) {
  HdPhotoSpec spec;
  spec.pixelFormat = Bytes(format.guid);
  spec.width = image.width;
  spec.height = image.height;
  spec.stride = image.stride;
  spec.pixels = image.pixels;
  // A format without alpha overrides what the caller asked for, so tests can pass one storage mode
  // for every format. Fields not set here keep the defaults of HdPhotoSpec, among them the
  // lossless quantizer.
  spec.alpha = format.alpha ? alpha : AlphaStorage::None;
  spec.iccProfile = iccProfile;
  return EncodeHdPhoto(spec);
}

// Higher is closer: samples that are all off by 5 give a mean square of 25 and about 34 dB.
// Pictures of different size, or empty ones, get 0, which fails a test asking for a minimum.
double Psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  // Equal pictures would divide by zero; 99 stands for a perfect match.
  if (sum == 0.0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / (sum / a.size()));
}

// The thread must have COM initialised, for instance by an ApartmentScope. On failure the test is
// marked failed and the reference comes back empty, which TranscodeBytes checks for.
ComRef<IWICImagingFactory> MakeFactory() {
  ComRef<IWICImagingFactory> factory;
  EXPECT_EQ(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                             reinterpret_cast<void**>(factory.Put())),
            S_OK);
  return factory;
}

// Runs the calls in the order WIC expects and returns the first failure at once. The output may
// then hold part of a file, as the encoder was never committed.
HRESULT Transcode(IWICImagingFactory* factory, IStream* input, IStream* output) {
  ComRef<IWICBitmapDecoder> decoder;
  ComRef<IWICBitmapEncoder> encoder;
  HRESULT hr = factory->CreateDecoder(GUID_ContainerFormatWmp, nullptr, decoder.Put());
  if (FAILED(hr)) return hr;
  if (FAILED(hr = factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.Put()))) return hr;
  if (FAILED(hr = decoder->Initialize(input, WICDecodeMetadataCacheOnDemand))) return hr;
  if (FAILED(hr = encoder->Initialize(output, WICBitmapEncoderNoCache))) return hr;
  UINT frames = 0;
  if (FAILED(hr = decoder->GetFrameCount(&frames))) return hr;
  for (UINT i = 0; i < frames; ++i) {
    ComRef<IWICBitmapFrameDecode> frame;
    if (FAILED(hr = decoder->GetFrame(i, frame.Put()))) return hr;
    UINT width = 0, height = 0;
    if (FAILED(hr = frame->GetSize(&width, &height))) return hr;
    WICPixelFormatGUID format{};
    if (FAILED(hr = frame->GetPixelFormat(&format))) return hr;
    double dpiX = 0.0, dpiY = 0.0;
    if (FAILED(hr = frame->GetResolution(&dpiX, &dpiY))) return hr;
    ComRef<IWICBitmapFrameEncode> target;
    if (FAILED(hr = encoder->CreateNewFrame(target.Put(), nullptr))) return hr;
    if (FAILED(hr = target->Initialize(nullptr))) return hr;
    // SetPixelFormat may write back the nearest format the encoder takes, so it gets this frame's
    // own copy.
    if (FAILED(hr = target->SetPixelFormat(&format))) return hr;
    if (FAILED(hr = target->SetSize(width, height))) return hr;
    if (FAILED(hr = target->SetResolution(dpiX, dpiY))) return hr;
    WICRect whole{0, 0, static_cast<INT>(width), static_cast<INT>(height)};
    if (FAILED(hr = target->WriteSource(frame.Get(), &whole))) return hr;
    // Each frame is committed before the next is created, and the encoder only after all of them.
    if (FAILED(hr = target->Commit())) return hr;
  }
  return encoder->Commit();
}

// `result` must not be null; it takes the outcome, and a failure returns no bytes, even if some
// were written. Both streams are released on return, after the bytes have been copied out.
std::vector<std::uint8_t> TranscodeBytes(const std::vector<std::uint8_t>& hdPhoto, HRESULT* result) {
  ComRef<IWICImagingFactory> factory = MakeFactory();
  ComRef<IStream> input = StreamOf(hdPhoto);
  ComRef<IStream> output = StreamOf({});
  *result = factory ? Transcode(factory.Get(), input.Get(), output.Get()) : E_FAIL;
  return SUCCEEDED(*result) ? BytesOf(output.Get()) : std::vector<std::uint8_t>{};
}

// A thread already initialised this way answers S_FALSE, which counts as success and needs its own
// CoUninitialize too.
ApartmentScope::ApartmentScope() { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
// Declare the scope before any COM references, so that they are released before this runs.
ApartmentScope::~ApartmentScope() { CoUninitialize(); }

}  // namespace imaging_test
