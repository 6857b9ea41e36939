// Shared pieces of the imaging tests: streams, test images in every format, an independent
// reference conversion, PSNR, and the transcode call sequence the filter makes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../imaging/ComSupport.h"
#include "ImagingTestFixtures.h"
#include "platform/com/Stream.h"
#include "platform/imaging/Imaging.h"

namespace imaging_test {

using platform::imaging::ComRef;

std::array<std::uint8_t, 16> Bytes(const GUID& guid);

ComRef<IStream> StreamOf(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> BytesOf(IStream* stream);
// The reference count a COM object has, seen through AddRef and Release.
ULONG RefCount(IUnknown* object);

// How a test format stores its samples; written independently of the component's own
// table so that the two check each other.
enum class Kind { Bit1, U8, U16, Fixed16, Fixed32, Half, Float, Packed555, Packed565, Packed101010, Rgbe };
// NChannel: device values; the test picture puts cyan, magenta, yellow and black in the
// first four (cyan, magenta and yellow in three) and smooth ramps in the others.
enum class Order { Gray, Rgb, Bgr, Cmyk, NChannel };

struct TestFormat {
  const char* name;
  GUID guid;
  Kind kind;
  Order order;
  int bitsPerPixel;
  int storedSamples;  // colour, alpha, padding
  bool alpha;
  bool premultiplied;
  bool linear;

  int ColorSamples() const {
    if (order == Order::Gray) return 1;
    if (order == Order::Cmyk) return 4;
    return order == Order::NChannel ? storedSamples - (alpha ? 1 : 0) : 3;
  }
};

// Every format the component takes, with its layout.
const std::vector<TestFormat>& TestFormats();
const TestFormat& TestFormatNamed(const std::string& name);

// A test picture: smooth gradients and hard edges, a ramp of alpha and, where alpha is
// zero, a colour that must not show.
struct SourceImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::vector<std::uint8_t> pixels;  // in the format
  // What the JPEG should show: gray (1), RGB (3) or ink amounts (4, 0 no ink), 8 bits each,
  // alpha composited over white paper. For n-channel pixels without a profile: three taken
  // as cyan, magenta and yellow, more as CMYK from the first four, shown as RGB.
  int expectedComponents = 0;
  std::vector<std::uint8_t> expected;
};
SourceImage MakeSourceImage(const TestFormat& format, std::uint32_t width, std::uint32_t height);

// The jxrlib encoding of `image` in `format`, with `iccProfile` as its colour context
// when there is one.
std::vector<std::uint8_t> EncodeSource(const TestFormat& format, const SourceImage& image,
                                       AlphaStorage alpha = AlphaStorage::Planar,
                                       const std::vector<std::uint8_t>& iccProfile = {});

double Psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

// The imaging factory, as the filter makes it.
ComRef<IWICImagingFactory> MakeFactory();

// The filter's sequence: decoder and encoder from the factory, both initialised, every
// frame through GetSize, GetPixelFormat, GetResolution, CreateNewFrame, frame Initialize,
// SetPixelFormat, SetSize, SetResolution, WriteSource of the whole frame and Commit, then
// the encoder's Commit. Stops at the first failure and returns its code.
HRESULT Transcode(IWICImagingFactory* factory, IStream* input, IStream* output);
// The same from bytes to bytes; `result` receives the code.
std::vector<std::uint8_t> TranscodeBytes(const std::vector<std::uint8_t>& hdPhoto, HRESULT* result);

// Joins the multithreaded apartment for a test's lifetime.
class ApartmentScope {
 public:
  ApartmentScope();
  ~ApartmentScope();
};

}  // namespace imaging_test
