// Row conversions to 8-bit gray, BGR or CMYK, with alpha composited over paper.
#include "PixelConversion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ImagingError.h"
#include "platform/imaging/ImagingTypes.h"

namespace platform::imaging {
namespace {

constexpr UINT kLutSize = 65536;

const std::array<BYTE, kLutSize>& SrgbTable() {
  static const std::array<BYTE, kLutSize> table = [] {
    std::array<BYTE, kLutSize> values{};
    for (UINT i = 0; i < kLutSize; ++i) {
      const double v = static_cast<double>(i) / (kLutSize - 1);
      const double encoded = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
      values[i] = static_cast<BYTE>(std::lround(std::clamp(encoded, 0.0, 1.0) * 255.0));
    }
    return values;
  }();
  return table;
}

// Copies the bytes out because a sample in a byte row need not be aligned for T. The value is read
// in the machine's own byte order.
template <typename T>
T Load(const BYTE* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

float Clamp01(float value) {
  if (!(value > 0.0f)) return 0.0f;  // NaN too
  return value < 1.0f ? value : 1.0f;
}

BYTE ToByte(float unit) { return static_cast<BYTE>(std::lround(Clamp01(unit) * 255.0f)); }

// The default also takes in the bit-packed and shared-exponent samples, for which 1 is no real
// size; callers deal with those formats before they use the result.
UINT SampleBytes(Sample sample) {
  switch (sample) {
    case Sample::UInt16:
    case Sample::Fixed16:
    case Sample::Half:
      return 2;
    case Sample::Fixed32:
    case Sample::Float:
      return 4;
    default:
      return 1;
  }
}

// One sample as a number where 1.0 is full intensity (or full ink).
float Unit(Sample sample, const BYTE* at) {
  // Fixed-point and floating samples may lie below 0 or above 1, for example a Fixed16 of 16384
  // gives 2.0, and floats may be NaN. Nothing is clamped here, so callers clamp before they round
  // to an integer.
  switch (sample) {
    case Sample::UInt8:
      return *at / 255.0f;
    case Sample::UInt16:
      return Load<std::uint16_t>(at) / 65535.0f;
    case Sample::Fixed16:
      return Load<std::int16_t>(at) / 8192.0f;
    case Sample::Fixed32:
      // Divides in double, since a float cannot hold every 32-bit integer exactly.
      return static_cast<float>(Load<std::int32_t>(at) / 16777216.0);
    case Sample::Half:
      return HalfToFloat(Load<std::uint16_t>(at));
    case Sample::Float:
      return Load<float>(at);
    default:
      return 0.0f;
  }
}

// Without a profile there is no colour meaning to recover from n-channel samples, which are
// device values, ink amounts as their profiles describe them: three are taken as cyan,
// magenta and yellow with no black, four or more as CMYK from the first four, the rest
// dropped, so that the image prints close to what it means instead of failing the job.
// (Three taken as RGB made a page of white paper with little ink a black square.)
JpegLayout NativeLayout(const PixelFormatInfo& format) {
  switch (format.model) {
    case ColorModel::Gray:
      return JpegLayout::Gray;
    case ColorModel::Cmyk:
    case ColorModel::NChannel:
      return JpegLayout::Cmyk;
    default:
      return JpegLayout::Bgr;
  }
}

// 8-bit samples without alpha whose pixels are as wide as their native layout's: rows that
// are the JPEG's already, or but for the order of red and blue.
bool PlainEightBit(const PixelFormatInfo& format) {
  // The width test keeps out padded and many-channel formats: 32bppRGB is 32 bits against 24 for
  // BGR, and 40bpp5Channels is 40 against 32 for CMYK.
  return format.sample == Sample::UInt8 && !format.linear && !format.alpha &&
         format.bitsPerPixel == 8 * SamplesPerPixel(NativeLayout(format));
}

// Adding half of max rounds to nearest, and full scale stays full scale at any bit depth: of 31,
// 16 gives (4080 + 15) / 31 = 132 and 31 gives 255.
BYTE Expand(UINT value, UINT max) { return static_cast<BYTE>((value * 255 + max / 2) / max); }

// 32bppBGRA itself: rows that a PNG with alpha takes as they are.
bool StraightBgra(const PixelFormatInfo& format) {
  return format.model == ColorModel::Bgr && format.sample == Sample::UInt8 && format.alpha && !format.premultiplied &&
         !format.linear && format.bitsPerPixel == 32;
}

}  // namespace

BYTE EncodeSrgb(float linear) {
  return SrgbTable()[static_cast<std::size_t>(std::lround(Clamp01(linear) * (kLutSize - 1)))];
}

float HalfToFloat(std::uint16_t half) {
  const std::uint32_t sign = (half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1F;
  const std::uint32_t mantissa = half & 0x3FF;
  std::uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // Subnormal: value is mantissa × 2^-24.
      const float value = std::ldexp(static_cast<float>(mantissa), -24);
      return sign ? -value : value;
    }
  } else if (exponent == 31) {
    // Infinity and NaN keep their meaning with the widest float exponent; Clamp01 later makes 1 of
    // positive infinity and 0 of NaN.
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else {
    // Moves the exponent from a bias of 15 to one of 127, hence 112, and widens the mantissa from
    // 10 to 23 bits. 0x3C00 has exponent 15, which becomes 127, so the value is 1.0.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  }
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

RowConverter::RowConverter(const PixelFormatInfo& source, JpegLayout target, UINT width,
                           const SampleTransform* transform)
    : source_(source),
      sourceLayout_(NativeLayout(source)),
      native_(transform != nullptr ? transform->Output() : sourceLayout_),
      target_(target),
      keepAlpha_(target == JpegLayout::Bgra),
      width_(width),
      transform_(transform) {
  if (target_ == JpegLayout::Cmyk && native_ != JpegLayout::Cmyk)
    Fail(WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT, "no ink amounts in a colour image");
  if (native_ != target_) scratch_.resize(std::size_t{width_} * SamplesPerPixel(native_));
  if (transform_ != nullptr && !transform_->ReadsStoredRows()) {
    packed_.resize(std::size_t{width_} * source_.ColorSamples());
    if (NeedsUnpacking(source_.sample)) unpacked_.resize(std::size_t{width_} * SamplesPerPixel(sourceLayout_));
  }
}

bool RowConverter::IsCopy() const {
  if (keepAlpha_) return transform_ == nullptr && StraightBgra(source_);
  return transform_ == nullptr && native_ == target_ && PlainEightBit(source_) &&
         (SamplesPerPixel(native_) != 3 || source_.model == ColorModel::Bgr);
}

bool RowConverter::NeedsUnpacking(Sample sample) {
  return sample == Sample::Bit1 || sample == Sample::Packed555 || sample == Sample::Packed565 ||
         sample == Sample::Packed101010 || sample == Sample::Rgbe;
}

void RowConverter::Convert(const BYTE* from, BYTE* to) {
  if (keepAlpha_ && IsCopy()) {
    std::memcpy(to, from, std::size_t{width_} * 4);
    return;
  }
  BYTE* native = native_ == target_ ? to : scratch_.data();
  if (transform_ == nullptr) {
    ToNative(from, native);
  } else if (transform_->ReadsStoredRows()) {
    Transform(from, source_.bitsPerPixel / 8, native);
    CompositeOverWhite(from, native);
  } else {
    PackColors(from);
    Transform(reinterpret_cast<const BYTE*>(packed_.data()), source_.ColorSamples() * 2, native);
    CompositeOverWhite(from, native);
  }
  if (native_ != target_) FromNative(native, to);
  if (keepAlpha_) CopyAlpha(from, to);
}

// A costly transform keeps no last-pixel cache, so runs of equal pixels (the flat areas of
// graphics) go through it once each here instead.
void RowConverter::Transform(const BYTE* in, UINT inBytes, BYTE* out) {
  if (!transform_->Costly()) {
    transform_->Convert(in, out, width_);
    return;
  }
  if (runs_.empty()) {
    runs_.resize(width_);
    distinct_.resize(std::size_t{width_} * inBytes);
    distinctOut_.resize(std::size_t{width_} * SamplesPerPixel(native_));
  }
  UINT count = 0;
  for (UINT x = 0; x < width_; ++count) {
    const BYTE* pixel = in + std::size_t{inBytes} * x;
    UINT run = 1;
    while (x + run < width_ && std::memcmp(pixel, pixel + std::size_t{inBytes} * run, inBytes) == 0) ++run;
    std::memcpy(distinct_.data() + std::size_t{inBytes} * count, pixel, inBytes);
    runs_[count] = run;
    x += run;
  }
  transform_->Convert(distinct_.data(), distinctOut_.data(), count);
  const UINT outBytes = SamplesPerPixel(native_);
  for (UINT i = 0; i < count; ++i)
    for (UINT r = 0; r < runs_[i]; ++r, out += outBytes) std::memcpy(out, distinctOut_.data() + std::size_t{outBytes} * i, outBytes);
}

// The colour samples as the profile orders them, 16 bits each, straight rather than
// premultiplied.
void RowConverter::PackColors(const BYTE* from) {
  const PixelFormatInfo& f = source_;
  const UINT colors = f.ColorSamples();
  std::uint16_t* out = packed_.data();
  if (NeedsUnpacking(f.sample)) {
    ToNative(from, unpacked_.data());
    // ToNative has put blue first, so the index is turned round to give red first again.
    // Multiplying by 257 spreads 8 bits over 16 exactly: 255 becomes 65535.
    const bool bgr = sourceLayout_ == JpegLayout::Bgr;
    for (UINT x = 0; x < width_; ++x)
      for (UINT c = 0; c < colors; ++c)
        out[colors * x + c] = static_cast<std::uint16_t>(unpacked_[colors * x + (bgr ? 2 - c : c)] * 257);
    return;
  }
  const UINT stride = f.bitsPerPixel / 8;
  const UINT sampleBytes = SampleBytes(f.sample);
  for (UINT x = 0; x < width_; ++x) {
    const BYTE* p = from + stride * x;
    // Premultiplied colour is divided by its alpha, so that the profile sees the real colour: 64
    // stored with alpha 128 gives 0.5, packed as 32768. A fully transparent pixel has no colour to
    // recover and becomes 0, which avoids dividing by zero.
    const float a = f.premultiplied ? Clamp01(Unit(f.sample, p + sampleBytes * colors)) : 1.0f;
    for (UINT c = 0; c < colors; ++c) {
      const UINT slot = f.model == ColorModel::Bgr && c != 1 ? 2 - c : c;
      float value = Unit(f.sample, p + sampleBytes * slot);
      if (f.premultiplied) value = a > 0.0f ? value / a : 0.0f;
      out[colors * x + c] = static_cast<std::uint16_t>(std::lround(Clamp01(value) * 65535.0f));
    }
  }
}

// Over white paper, after the transform: in the output's own encoding, as for images
// without a profile.
void RowConverter::CompositeOverWhite(const BYTE* from, BYTE* pixels) const {
  const PixelFormatInfo& f = source_;
  if (!f.alpha || keepAlpha_) return;
  const UINT stride = f.bitsPerPixel / 8;
  const UINT sampleBytes = SampleBytes(f.sample);
  const UINT alphaAt = sampleBytes * f.ColorSamples();
  const UINT out = SamplesPerPixel(native_);
  for (UINT x = 0; x < width_; ++x) {
    const BYTE* p = from + stride * x + alphaAt;
    const UINT a = f.sample == Sample::UInt8 ? *p : ToByte(Unit(f.sample, p));
    BYTE* pixel = pixels + out * x;
    for (UINT c = 0; c < out; ++c) pixel[c] = static_cast<BYTE>((pixel[c] * a + 255 * (255 - a) + 127) / 255);
  }
}

// The fourth byte of each Bgra pixel: the source's alpha, opaque where it has none.
void RowConverter::CopyAlpha(const BYTE* from, BYTE* to) const {
  const PixelFormatInfo& f = source_;
  if (!f.alpha) {
    for (UINT x = 0; x < width_; ++x) to[4 * x + 3] = 255;
    return;
  }
  const UINT stride = f.bitsPerPixel / 8;
  const UINT alphaAt = SampleBytes(f.sample) * f.ColorSamples();
  for (UINT x = 0; x < width_; ++x) {
    const BYTE* p = from + stride * x + alphaAt;
    to[4 * x + 3] = f.sample == Sample::UInt8 ? *p : ToByte(Unit(f.sample, p));
  }
}

// Into the layout of the source's own colour model: gray, BGR or CMYK.
void RowConverter::ToNative(const BYTE* from, BYTE* to) const {
  const PixelFormatInfo& f = source_;
  // Where alpha sits, and how many of the colour samples are used.
  const UINT colors = f.ColorSamples();
  const JpegLayout layout = sourceLayout_;
  const UINT out = SamplesPerPixel(layout);
  // Where red and blue sit among the stored colour samples.
  const UINT red = f.model == ColorModel::Bgr ? 2 : 0;
  const UINT blue = 2 - red;
  auto put = [&](BYTE* pixel, const BYTE* values) {
    if (layout == JpegLayout::Bgr) {
      pixel[0] = values[2];
      pixel[1] = values[1];
      pixel[2] = values[0];
    } else {
      std::memcpy(pixel, values, out);
    }
  };

  switch (f.sample) {
    case Sample::Bit1:
      for (UINT x = 0; x < width_; ++x) to[x] = ((from[x / 8] >> (7 - x % 8)) & 1) ? 255 : 0;
      return;
    case Sample::Packed555:
    case Sample::Packed565:
    case Sample::Packed101010:
      for (UINT x = 0; x < width_; ++x) {
        BYTE rgb[3];
        if (f.sample == Sample::Packed101010) {
          const std::uint32_t word = Load<std::uint32_t>(from + 4 * x);
          rgb[0] = Expand(word & 1023, 1023), rgb[1] = Expand((word >> 10) & 1023, 1023),
          rgb[2] = Expand((word >> 20) & 1023, 1023);
        } else {
          const std::uint32_t word = Load<std::uint16_t>(from + 2 * x);
          const bool wideGreen = f.sample == Sample::Packed565;
          rgb[0] = Expand(word & 31, 31);
          rgb[1] = wideGreen ? Expand((word >> 5) & 63, 63) : Expand((word >> 5) & 31, 31);
          rgb[2] = Expand((word >> (wideGreen ? 11 : 10)) & 31, 31);
        }
        put(to + 3 * x, rgb);
      }
      return;
    case Sample::Rgbe:
      for (UINT x = 0; x < width_; ++x) {
        const BYTE* p = from + 4 * x;
        const float scale = p[3] == 0 ? 0.0f : std::ldexp(1.0f, p[3] - (128 + 8));
        const BYTE rgb[3] = {EncodeSrgb(p[0] * scale), EncodeSrgb(p[1] * scale), EncodeSrgb(p[2] * scale)};
        put(to + 3 * x, rgb);
      }
      return;
    default:
      break;
  }

  const UINT stride = f.bitsPerPixel / 8;
  const UINT sampleBytes = SampleBytes(f.sample);
  if (PlainEightBit(f)) {
    // Most images: rows that are the JPEG's already, or but for red and blue. The
    // per-pixel loop below would cost more than the whole decode.
    UINT order[3] = {0, 1, 2};
    if (out == 3) {
      order[0] = layout == JpegLayout::Bgr ? blue : red;
      order[2] = layout == JpegLayout::Bgr ? red : blue;
    }
    if (out != 3 || (order[0] == 0 && order[2] == 2)) {
      std::memcpy(to, from, std::size_t{width_} * out);
      return;
    }
    for (UINT x = 0; x < width_; ++x) {
      const BYTE* p = from + 3 * x;
      BYTE* pixel = to + 3 * x;
      pixel[0] = p[order[0]];
      pixel[1] = p[1];
      pixel[2] = p[order[2]];
    }
    return;
  }
  if (f.sample == Sample::UInt8 && !f.linear) {
    // The common 8-bit formats, in integers.
    for (UINT x = 0; x < width_; ++x) {
      const BYTE* p = from + stride * x;
      BYTE values[4];
      // Three inks have no black.
      for (UINT c = 0; c < out; ++c) values[c] = c < colors ? p[c] : 0;
      if (out == 3) values[0] = p[red], values[2] = p[blue];
      if (f.alpha && keepAlpha_) {
        // Straight colours where alpha is kept; nothing to recover where it is 0.
        const UINT a = p[colors];
        if (f.premultiplied)
          for (UINT c = 0; c < out; ++c)
            values[c] = a == 0 ? 0 : static_cast<BYTE>(std::min(255u, (values[c] * 255u + a / 2) / a));
      } else if (f.alpha) {
        const UINT a = p[colors];
        for (UINT c = 0; c < out; ++c) {
          const UINT v = values[c];
          if (layout == JpegLayout::Cmyk)
            values[c] = static_cast<BYTE>((v * a + 127) / 255);  // no ink where transparent
          else if (f.premultiplied)
            values[c] = static_cast<BYTE>(std::min(255u, v + (255 - a)));
          else
            values[c] = static_cast<BYTE>((v * a + 255 * (255 - a) + 127) / 255);
        }
      }
      put(to + out * x, values);
    }
    return;
  }

  for (UINT x = 0; x < width_; ++x) {
    const BYTE* p = from + stride * x;
    float values[4];
    for (UINT c = 0; c < out; ++c) values[c] = c < colors ? Unit(f.sample, p + sampleBytes * c) : 0.0f;
    if (out == 3) {
      values[0] = Unit(f.sample, p + sampleBytes * red);
      values[2] = Unit(f.sample, p + sampleBytes * blue);
    }
    if (f.alpha && keepAlpha_) {
      const float a = Clamp01(Unit(f.sample, p + sampleBytes * colors));
      if (f.premultiplied)
        for (UINT c = 0; c < out; ++c) values[c] = a > 0.0f ? values[c] / a : 0.0f;
    } else if (f.alpha) {
      const float a = Clamp01(Unit(f.sample, p + sampleBytes * colors));
      for (UINT c = 0; c < out; ++c) {
        if (layout == JpegLayout::Cmyk)
          values[c] *= a;
        else if (f.premultiplied)
          values[c] += 1.0f - a;
        else
          values[c] = values[c] * a + (1.0f - a);
      }
    }
    BYTE bytes[4];
    for (UINT c = 0; c < out; ++c) bytes[c] = f.linear ? EncodeSrgb(values[c]) : ToByte(values[c]);
    put(to + out * x, bytes);
  }
}

void RowConverter::FromNative(const BYTE* from, BYTE* to) const {
  const UINT outBytes = SamplesPerPixel(target_);
  for (UINT x = 0; x < width_; ++x) {
    BYTE bgr[3];
    if (native_ == JpegLayout::Gray) {
      bgr[0] = bgr[1] = bgr[2] = from[x];
    } else if (native_ == JpegLayout::Cmyk) {
      const BYTE* p = from + 4 * x;
      const UINT white = 255 - p[3];
      bgr[0] = static_cast<BYTE>(((255 - p[2]) * white + 127) / 255);
      bgr[1] = static_cast<BYTE>(((255 - p[1]) * white + 127) / 255);
      bgr[2] = static_cast<BYTE>(((255 - p[0]) * white + 127) / 255);
    } else {
      std::memcpy(bgr, from + 3 * x, 3);
    }
    if (target_ == JpegLayout::Gray)
      to[x] = static_cast<BYTE>((114 * bgr[0] + 587 * bgr[1] + 299 * bgr[2] + 500) / 1000);
    else
      std::memcpy(to + outBytes * x, bgr, 3);
  }
}

BandConverter::BandConverter(const PixelFormatInfo& source, JpegLayout target, UINT width,
                             const SampleTransform* transform)
    : converter_(source, target, width, transform) {}

bool BandConverter::IsCopy() const { return converter_.IsCopy(); }

void BandConverter::Convert(const BYTE* from, std::size_t fromStride, BYTE* to, std::size_t toStride, UINT rows) {
  for (UINT row = 0; row < rows; ++row) converter_.Convert(from + fromStride * row, to + toStride * row);
}

}  // namespace platform::imaging
