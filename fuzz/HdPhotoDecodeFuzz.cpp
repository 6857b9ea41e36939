// Fuzz target: an HD Photo file through the imaging component into JPEG, the decoding
// worker included.
//
// Input: the file. It goes through the factory's decoder and JPEG encoder in the
// filter's call order. Besides not crashing: the worker is found and answers, and a
// transcode that succeeds gives a JPEG that libjpeg reads, of the size the decoder's first
// frame says.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ImagingTestJpeg.h"
#include "ImagingTestSupport.h"
#include "platform/com/Com.h"
#include "platform/imaging/ImagingLimits.h"

namespace {

using imaging_test::ComRef;

// Small images are enough to reach every path, and keep each input quick where a header
// asks for more pixels than the data holds.
constexpr platform::imaging::ImagingLimits kFuzzLimits{2048, 2048, 1u << 20};
// Below the fuzzer's time limit, so that a stalled worker is the decode's failure to
// report rather than the fuzzer's hang.
constexpr UINT kStallMilliseconds = 4000;

struct Setup {
  Setup() {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) std::abort();
    platform::imaging::SetImagingLimits(kFuzzLimits);
    platform::imaging::SetDecodingWorkerStallLimit(kStallMilliseconds);
  }
};

bool FirstFrameSize(const std::vector<std::uint8_t>& file, UINT* width, UINT* height) {
  ComRef<IWICImagingFactory> factory = imaging_test::MakeFactory();
  ComRef<IWICBitmapDecoder> decoder;
  ComRef<IWICBitmapFrameDecode> frame;
  ComRef<IStream> input = imaging_test::StreamOf(file);
  return factory && SUCCEEDED(factory->CreateDecoder(GUID_ContainerFormatWmp, nullptr, decoder.Put())) &&
         SUCCEEDED(decoder->Initialize(input.Get(), WICDecodeMetadataCacheOnDemand)) &&
         SUCCEEDED(decoder->GetFrame(0, frame.Put())) && SUCCEEDED(frame->GetSize(width, height));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Setup setup;
  const std::vector<std::uint8_t> file(data, data + size);
  HRESULT hr = E_FAIL;
  const std::vector<std::uint8_t> jpeg = imaging_test::TranscodeBytes(file, &hr);
  // The worker is always there and runs: whatever the data, its decode succeeds or fails as
  // the image's fault, never as a worker that was not found.
  if (hr == WINCODEC_ERR_COMPONENTNOTFOUND) std::abort();
  if (FAILED(hr)) return 0;
  UINT width = 0, height = 0;
  if (!FirstFrameSize(file, &width, &height)) std::abort();
  const std::optional<imaging_test::DecodedJpeg> decoded = imaging_test::DecodeJpeg(jpeg);
  if (!decoded || decoded->width != width || decoded->height != height) std::abort();
  return 0;
}
