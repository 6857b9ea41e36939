// The JPEG encoder: call order, pixel formats written back, bands, density, CMYK, failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "../imaging/ImagingFrameInfo.h"
#include "ImagingEncoderSession.h"
#include "ImagingTestJpeg.h"
#include "ImagingTestSupport.h"
#include "platform/FaultInjection.h"

namespace imaging_test {
namespace {

// A bitmap held in memory that records each CopyPixels rectangle and can be made to fail;
// with a colour profile, it offers it as a decoded frame does.
class JournalSource final : public IWICBitmapSource, public platform::imaging::IImagingFrameInfo {
 public:
  // Rows are packed to the next whole byte with no further padding: 33 pixels of 24 bits give (792
  // + 7) / 8 = 99 bytes. CopyPixels divides this stride by the width, so formats need whole bytes
  // per pixel.
  JournalSource(const GUID& format, UINT width, UINT height, UINT bitsPerPixel)
      : format_(format), width_(width), height_(height), stride_((width * bitsPerPixel + 7) / 8) {
    pixels_.resize(std::size_t{stride_} * height);
    // Each row starts at a shifted value, so skipped, repeated or swapped rows change the image.
    // At a stride of 120, byte 120 is (840 + 3) % 251 = 90, while byte 0 is 0.
    for (std::size_t i = 0; i < pixels_.size(); ++i) pixels_[i] = static_cast<std::uint8_t>((i * 7 + i / stride_ * 3) % 251);
  }
  // The one reference left must be the owner's. Where a source is declared after the frame that
  // reads it, as in RunSteps, it dies first, so the frame must have let go of it by then.
  ~JournalSource() { EXPECT_EQ(refs_, 1) << "a reference to the source was kept"; }

  // Rectangles in the order asked for, including those of calls that were made to fail.
  std::vector<WICRect> reads;
  // Any failure code makes CopyPixels return it; setting S_OK again makes the source work again.
  HRESULT failCopyWith = S_OK;
  double dpiX = 96.0, dpiY = 96.0;
  // While this is empty, QueryInterface does not offer IImagingFrameInfo at all.
  std::vector<std::uint8_t> profile;
  const std::vector<std::uint8_t>& pixels() const { return pixels_; }
  UINT stride() const { return stride_; }

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // The answer depends on the profile at the time of the call, so a test can turn the interface
    // on and off on one object. IUnknown goes through the IWICBitmapSource base below, which gives
    // the same pointer each time, as COM identity requires.
    if (!profile.empty() && IsEqualIID(iid, platform::imaging::IID_IImagingFrameInfo))
      *object = static_cast<platform::imaging::IImagingFrameInfo*>(this);
    else if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IWICBitmapSource))
      *object = static_cast<IWICBitmapSource*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  UINT GetExifOrientation() override { return 1; }
  HRESULT GetColorProfile(UINT bufferSize, BYTE* buffer, UINT* size) override {
    *size = static_cast<UINT>(profile.size());
    // The size is reported in either case, so a first call without a buffer can size the second; a
    // buffer that is too small is left untouched.
    if (buffer != nullptr && bufferSize >= profile.size()) std::memcpy(buffer, profile.data(), profile.size());
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs_); }
  // Reaching zero deletes nothing, because the sources live on the stack; the count serves only
  // the check in the destructor.
  ULONG Release() override { return static_cast<ULONG>(--refs_); }
  HRESULT GetSize(UINT* width, UINT* height) override {
    *width = width_, *height = height_;
    return S_OK;
  }
  HRESULT GetPixelFormat(WICPixelFormatGUID* format) override {
    *format = format_;
    return S_OK;
  }
  HRESULT GetResolution(double* x, double* y) override {
    *x = dpiX, *y = dpiY;
    return S_OK;
  }
  HRESULT CopyPalette(IWICPalette*) override { return WINCODEC_ERR_PALETTEUNAVAILABLE; }
  // The rectangle must not be null. WriteSource may be given none, but the encoder then has to
  // spell out the full rows it wants here.
  HRESULT CopyPixels(const WICRect* rect, UINT stride, UINT size, BYTE* buffer) override {
    reads.push_back(*rect);
    if (FAILED(failCopyWith)) return failCopyWith;
    // The stride over the width is the number of bytes per pixel: 120 / 40 = 3, so a full row of
    // 40 pixels takes 120 bytes.
    const UINT rowBytes = rect->Width * (stride_ / width_);
    // The last row needs only its pixels, not a full stride: 16 rows of 120 bytes at a stride of
    // 128 need 128 * 15 + 120 = 2040 bytes.
    if (stride < rowBytes || size < stride * (rect->Height - 1) + rowBytes) return E_INVALIDARG;
    for (INT y = 0; y < rect->Height; ++y)
      std::memcpy(buffer + std::size_t{stride} * y,
                  pixels_.data() + std::size_t{stride_} * (rect->Y + y) + rect->X * (stride_ / width_), rowBytes);
    return S_OK;
  }

 private:
  GUID format_;
  UINT width_, height_, stride_;
  std::vector<std::uint8_t> pixels_;
  // Starts at one for the test that declares the object, so AddRef and Release by the encoder must
  // balance back to it.
  int refs_ = 1;
};

// Options from somewhere else: this encoder takes none.
struct SomeOptions final : IPropertyBag2 {
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Fixed counts, since the object lives on the test's stack and is not freed through Release.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
};

class ImagingEncoderTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT has ended the test early, so an injected failure that was not reached
  // cannot hit the next test.
  void TearDown() override { platform::faults::ClearFailures(); }

  using Session = EncoderSession;
  Session Begin() { return BeginEncoding(factory_.Get(), GUID_ContainerFormatJpeg); }

  // The frame has to be committed before the encoder, which otherwise reports a wrong state.
  // Failed commits are noted but do not stop the decoding, so callers check the optional before
  // they use it.
  static std::optional<DecodedJpeg> Finish(Session& s) {
    EXPECT_EQ(s.frame->Commit(), S_OK);
    EXPECT_EQ(s.encoder->Commit(), S_OK);
    return DecodeJpeg(BytesOf(s.output.Get()));
  }

  // Declared before the factory, so that COM is entered before the factory is made and left only
  // after it is released.
  ApartmentScope apartment_;
  ComRef<IWICImagingFactory> factory_ = MakeFactory();
};

TEST_F(ImagingEncoderTest, WriteSourceReadsTheSourceInBandsOfFullRows) {
  JournalSource source(GUID_WICPixelFormat24bppBGR, 40, 50, 24);
  Session s = Begin();
  // Starts at row 5, not at a multiple of 16, so the bands must count from the top of the
  // rectangle rather than from that of the source.
  WICRect part{0, 5, 40, 41};
  ASSERT_EQ(s.frame->SetSize(40, 41), S_OK);
  ASSERT_EQ(s.frame->WriteSource(&source, &part), S_OK);
  // 41 rows in bands of at most 16 take three reads, such as 16 + 16 + 9.
  ASSERT_EQ(source.reads.size(), 3u);
  INT next = 5;
  for (const WICRect& read : source.reads) {
    EXPECT_EQ(read.X, 0);
    EXPECT_EQ(read.Width, 40);
    // Each band starts where the last ended, with no gap, overlap or second read; the last one
    // ends at 5 + 41 = 46.
    EXPECT_EQ(read.Y, next);
    EXPECT_LE(read.Height, 16);
    next += read.Height;
  }
  EXPECT_EQ(next, 46);
  const auto jpeg = Finish(s);
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(jpeg->width, 40u);
  EXPECT_EQ(jpeg->height, 41u);
}

TEST_F(ImagingEncoderTest, ASourceWithAProfileThatItDoesNotApplyIsRefused) {
  // The encoder parses no profile: only a decoded frame, whose worker applies its own, has
  // one applied. Another source with one would come out in colours it does not mean.
  JournalSource source(GUID_WICPixelFormat24bppRGB, 20, 18, 24);
  // Any non-empty profile makes the source offer IImagingFrameInfo.
  source.profile = {0, 0, 2, 0, 'a', 'n', 'y'};
  Session s = Begin();
  EXPECT_EQ(s.frame->WriteSource(&source, nullptr), WINCODEC_ERR_UNSUPPORTEDOPERATION);
  // The refusal comes before the first pixel is read.
  EXPECT_TRUE(source.reads.empty());

  // The same source without its profile is accepted, so the profile alone caused the refusal. A
  // new session keeps the outcome apart from whatever state the refused one is in.
  source.profile.clear();
  Session plain = Begin();
  ASSERT_EQ(plain.frame->WriteSource(&source, nullptr), S_OK);
  EXPECT_TRUE(Finish(plain).has_value());
}

TEST_F(ImagingEncoderTest, RowsWrittenInPartsMakeTheSameJpegAsInOneGo) {
  JournalSource source(GUID_WICPixelFormat24bppBGR, 33, 40, 24);
  Session whole = Begin();
  // Neither size nor format is set here: WriteSource takes both from the source.
  ASSERT_EQ(whole.frame->WriteSource(&source, nullptr), S_OK);
  ASSERT_TRUE(Finish(whole).has_value());

  Session parts = Begin();
  // With 4:2:0 colour the JPEG is coded in blocks of 16 by 16 pixels. A split at row 13 falls
  // inside one, so the encoder must hold 13 rows until the next call brings the 3 that complete
  // it.
  WICRect top{0, 0, 33, 13}, bottom{0, 13, 33, 27};
  // Announces all 40 rows, so the first 13 do not count as a full image.
  ASSERT_EQ(parts.frame->SetSize(33, 40), S_OK);
  ASSERT_EQ(parts.frame->WriteSource(&source, &top), S_OK);
  ASSERT_EQ(parts.frame->WriteSource(&source, &bottom), S_OK);
  ASSERT_TRUE(Finish(parts).has_value());
  EXPECT_TRUE(BytesOf(whole.output.Get()) == BytesOf(parts.output.Get()));

  // WritePixels takes the same rows in the format SetPixelFormat wrote back.
  Session pixels = Begin();
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  ASSERT_EQ(pixels.frame->SetPixelFormat(&format), S_OK);
  ASSERT_EQ(pixels.frame->SetSize(33, 40), S_OK);
  // A copy, because WritePixels takes a pointer to bytes that are not const.
  std::vector<std::uint8_t> rows = source.pixels();
  ASSERT_EQ(pixels.frame->WritePixels(40, source.stride(), static_cast<UINT>(rows.size()), rows.data()), S_OK);
  ASSERT_TRUE(Finish(pixels).has_value());
  // Whole files are compared, headers included. WritePixels has no source to take a resolution
  // from, so the default must match the 96 dots per inch of the source.
  EXPECT_TRUE(BytesOf(whole.output.Get()) == BytesOf(pixels.output.Get()));
}

TEST_F(ImagingEncoderTest, SetPixelFormatWritesBackTheFormatTheEncoderWrites) {
  // Gray formats become 8-bit gray and CMYK formats 32-bit CMYK; the other rows end as 24-bit BGR,
  // even one whose GUID is no pixel format.
  const struct {
    const char* name;
    GUID asked;
    GUID written;
  } rows[] = {
      {"gray stays gray", GUID_WICPixelFormat8bppGray, GUID_WICPixelFormat8bppGray},
      {"deep gray", GUID_WICPixelFormat16bppGrayHalf, GUID_WICPixelFormat8bppGray},
      {"bilevel", GUID_WICPixelFormatBlackWhite, GUID_WICPixelFormat8bppGray},
      {"BGR stays BGR", GUID_WICPixelFormat24bppBGR, GUID_WICPixelFormat24bppBGR},
      {"RGB", GUID_WICPixelFormat24bppRGB, GUID_WICPixelFormat24bppBGR},
      {"alpha", GUID_WICPixelFormat32bppBGRA, GUID_WICPixelFormat24bppBGR},
      {"float", GUID_WICPixelFormat128bppRGBAFloat, GUID_WICPixelFormat24bppBGR},
      {"CMYK stays CMYK", GUID_WICPixelFormat32bppCMYK, GUID_WICPixelFormat32bppCMYK},
      {"deep CMYK with alpha", GUID_WICPixelFormat80bppCMYKAlpha, GUID_WICPixelFormat32bppCMYK},
      {"three channels", GUID_WICPixelFormat24bpp3Channels, GUID_WICPixelFormat24bppBGR},
      {"four channels, whatever their profile says", GUID_WICPixelFormat64bpp4Channels, GUID_WICPixelFormat24bppBGR},
      {"eight channels with alpha", GUID_WICPixelFormat144bpp8ChannelsAlpha, GUID_WICPixelFormat24bppBGR},
      {"not a pixel format", GUID_ContainerFormatWmp, GUID_WICPixelFormat24bppBGR},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Session s = Begin();
    // A copy, since the call overwrites its argument. It returns S_OK even when it picks another
    // format, so a caller has to look at what came back before writing pixels.
    WICPixelFormatGUID format = row.asked;
    EXPECT_EQ(s.frame->SetPixelFormat(&format), S_OK);
    EXPECT_TRUE(IsEqualGUID(format, row.written));
  }
}

// The call is a key of the map in RunSteps; a name that is not in it makes the lookup throw.
struct Step {
  const char* call;
  HRESULT expected;
};

// Runs named calls on a fresh encoder and its frame, in order.
void RunSteps(IWICImagingFactory* factory, const std::vector<Step>& steps) {
  ComRef<IStream> output = StreamOf({});
  ComRef<IWICBitmapEncoder> encoder;
  ASSERT_EQ(factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.Put()), S_OK);
  ComRef<IWICBitmapFrameEncode> frame;
  // Declared after the frame and so destroyed before it: a frame that kept its source would fail
  // the source's destructor check.
  JournalSource source(GUID_WICPixelFormat24bppBGR, 8, 8, 24);
  WICRect half{0, 0, 8, 4}, rest{0, 4, 8, 4};
  // The lambdas capture by reference, so a frame stored by CreateNewFrame is the one later steps
  // use. A frame step therefore needs a successful CreateNewFrame before it.
  const std::map<std::string, std::function<HRESULT()>> calls = {
      {"encoder Initialize", [&] { return encoder->Initialize(output.Get(), WICBitmapEncoderNoCache); }},
      {"CreateNewFrame",
       [&] {
         // Made in a local first, so a refused second CreateNewFrame leaves the first frame in
         // place for the steps that follow.
         ComRef<IWICBitmapFrameEncode> made;
         const HRESULT hr = encoder->CreateNewFrame(made.Put(), nullptr);
         if (made) frame = made;
         return hr;
       }},
      {"frame Initialize", [&] { return frame->Initialize(nullptr); }},
      {"SetSize", [&] { return frame->SetSize(8, 8); }},
      {"SetResolution", [&] { return frame->SetResolution(150, 150); }},
      {"SetPixelFormat",
       [&] {
         WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
         return frame->SetPixelFormat(&format);
       }},
      {"WriteSource half", [&] { return frame->WriteSource(&source, &half); }},
      {"WriteSource rest", [&] { return frame->WriteSource(&source, &rest); }},
      {"WriteSource", [&] { return frame->WriteSource(&source, nullptr); }},
      {"WritePixels",
       [&] {
         // Eight rows of 8 pixels at 3 bytes each: a stride of 24 and 192 bytes in all.
         std::vector<BYTE> rows(24 * 8);
         return frame->WritePixels(8, 24, static_cast<UINT>(rows.size()), rows.data());
       }},
      {"frame Commit", [&] { return frame->Commit(); }},
      {"encoder Commit", [&] { return encoder->Commit(); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.call);
    // A wrong result does not stop the sequence, so the later steps still run and report.
    EXPECT_EQ(calls.at(step.call)(), step.expected);
  }
}

// WriteSource works without SetPixelFormat because the source names its format, while WritePixels
// needs it set first. Settings are closed once rows have been written, and a frame can be
// committed only when its rows are complete.
TEST_F(ImagingEncoderTest, CallsInOrderWorkAndCallsOutOfOrderAreWrongState) {
  constexpr HRESULT kWrong = WINCODEC_ERR_WRONGSTATE;
  // A refused call must use up nothing: after the early WritePixels all 8 rows still fit, and
  // after one write too many the finished frame can still be committed.
  const struct {
    const char* name;
    std::vector<Step> steps;
  } rows[] = {
      {"the filter's order",
       {{"encoder Initialize", S_OK}, {"CreateNewFrame", S_OK}, {"frame Initialize", S_OK}, {"SetPixelFormat", S_OK},
        {"SetSize", S_OK}, {"SetResolution", S_OK}, {"WriteSource", S_OK}, {"frame Commit", S_OK},
        {"encoder Commit", S_OK}}},
      {"frame before the encoder is initialised", {{"CreateNewFrame", kWrong}, {"encoder Commit", kWrong}}},
      {"encoder initialised twice", {{"encoder Initialize", S_OK}, {"encoder Initialize", kWrong}}},
      {"no frame at all", {{"encoder Initialize", S_OK}, {"encoder Commit", WINCODEC_ERR_FRAMEMISSING}}},
      {"a second frame",
       {{"encoder Initialize", S_OK}, {"CreateNewFrame", S_OK}, {"CreateNewFrame", WINCODEC_ERR_UNSUPPORTEDOPERATION}}},
      {"frame calls before frame Initialize",
       {{"encoder Initialize", S_OK}, {"CreateNewFrame", S_OK}, {"SetSize", kWrong}, {"SetPixelFormat", kWrong},
        {"WriteSource", kWrong}, {"frame Commit", kWrong}}},
      {"frame initialised twice",
       {{"encoder Initialize", S_OK}, {"CreateNewFrame", S_OK}, {"frame Initialize", S_OK}, {"frame Initialize", kWrong}}},
      {"settings after writing began",
       {{"encoder Initialize", S_OK}, {"CreateNewFrame", S_OK}, {"frame Initialize", S_OK}, {"SetSize", S_OK},
        {"WriteSource half", S_OK}, {"SetSize", kWrong}, {"SetResolution", kWrong}, {"SetPixelFormat", kWrong},
        {"WriteSource rest", S_OK}, {"frame Commit", S_OK}, {"encoder Commit", S_OK}}},
      {"frame Commit before every row",
       {{"encoder Initialize", S_OK}, {"CreateNewFrame", S_OK}, {"frame Initialize", S_OK}, {"SetSize", S_OK},
        {"WriteSource half", S_OK}, {"frame Commit", kWrong}, {"encoder Commit", kWrong}}},
      {"WritePixels before the format is set",
       {{"encoder Initialize", S_OK}, {"CreateNewFrame", S_OK}, {"frame Initialize", S_OK}, {"SetSize", S_OK},
        {"WritePixels", kWrong}, {"SetPixelFormat", S_OK}, {"WritePixels", S_OK}, {"frame Commit", S_OK}}},
      {"too many rows",
       {{"encoder Initialize", S_OK}, {"CreateNewFrame", S_OK}, {"frame Initialize", S_OK}, {"SetSize", S_OK},
        {"WriteSource", S_OK}, {"WriteSource half", WINCODEC_ERR_CODECTOOMANYSCANLINES}, {"frame Commit", S_OK}}},
      {"everything after Commit",
       {{"encoder Initialize", S_OK}, {"CreateNewFrame", S_OK}, {"frame Initialize", S_OK}, {"WriteSource", S_OK},
        {"frame Commit", S_OK}, {"WriteSource", kWrong}, {"frame Commit", kWrong}, {"encoder Commit", S_OK},
        {"encoder Commit", kWrong}, {"CreateNewFrame", kWrong}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunSteps(factory_.Get(), row.steps);
  }
}

TEST_F(ImagingEncoderTest, BadArgumentsAreRefusedAndLeaveTheFrameUsable) {
  Session s = Begin();
  SomeOptions options;
  ComRef<IWICBitmapFrameEncode> other;
  ComRef<IWICBitmapEncoder> second;
  ASSERT_EQ(factory_->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, second.Put()), S_OK);
  // The stream is a temporary that the test drops at the end of this statement; the encoder's own
  // reference keeps it alive.
  ASSERT_EQ(second->Initialize(StreamOf({}).Get(), WICBitmapEncoderCacheInMemory), S_OK);
  // Not null beforehand, so the null found after the call was written by the encoder.
  IPropertyBag2* bag = &options;
  ASSERT_EQ(second->CreateNewFrame(other.Put(), &bag), S_OK);
  EXPECT_EQ(bag, nullptr);  // no encoder options to hand out
  EXPECT_EQ(other->Initialize(&options), WINCODEC_ERR_UNSUPPORTEDOPERATION);
  // The state is checked before the argument: on an encoder already initialised, a null stream
  // reports the wrong state.
  EXPECT_EQ(second->Initialize(nullptr, WICBitmapEncoderNoCache), WINCODEC_ERR_WRONGSTATE);

  EXPECT_EQ(s.frame->SetSize(0, 10), E_INVALIDARG);
  // 65501 would still fit the 16-bit size field of a JPEG, which ends at 65535, so the encoder's
  // own limit is the tighter one.
  EXPECT_EQ(s.frame->SetSize(65501, 10), WINCODEC_ERR_IMAGESIZEOUTOFRANGE);
  // NaN is false in every ordered comparison, so a test for negative values alone would let it
  // through.
  EXPECT_EQ(s.frame->SetResolution(std::nan(""), 72), E_INVALIDARG);
  EXPECT_EQ(s.frame->SetResolution(72, -1), E_INVALIDARG);
  EXPECT_EQ(s.frame->SetPixelFormat(nullptr), E_INVALIDARG);
  EXPECT_EQ(s.frame->WriteSource(nullptr, nullptr), E_INVALIDARG);

  JournalSource rgb(GUID_WICPixelFormat24bppBGR, 20, 10, 24);
  // A container's GUID stands for an unknown pixel format. SetPixelFormat would answer it with
  // BGR, but WriteSource cannot convert pixels it does not understand and refuses.
  JournalSource unknown(GUID_ContainerFormatPng, 20, 10, 24);
  // Columns 5 to 24 of a source that is only 20 wide.
  WICRect outside{5, 0, 20, 10};
  EXPECT_EQ(s.frame->WriteSource(&rgb, &outside), E_INVALIDARG);
  EXPECT_EQ(s.frame->WriteSource(&unknown, nullptr), WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT);
  // Still allowed, because none of the refused writes above counts as the start of writing.
  ASSERT_EQ(s.frame->SetSize(20, 10), S_OK);
  WICRect narrow{0, 0, 19, 10};
  EXPECT_EQ(s.frame->WriteSource(&rgb, &narrow), WINCODEC_ERR_SOURCERECTDOESNOTMATCHDIMENSIONS);
  WICPixelFormatGUID cmyk = GUID_WICPixelFormat32bppCMYK;
  // The format may be changed again until rows are written, which is how the frame gets back to
  // BGR below.
  ASSERT_EQ(s.frame->SetPixelFormat(&cmyk), S_OK);
  EXPECT_EQ(s.frame->WriteSource(&rgb, nullptr), WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT);  // colour has no ink
  WICPixelFormatGUID bgr = GUID_WICPixelFormat24bppBGR;
  ASSERT_EQ(s.frame->SetPixelFormat(&bgr), S_OK);
  EXPECT_EQ(s.frame->WriteSource(&rgb, nullptr), S_OK);
  EXPECT_TRUE(Finish(s).has_value());
  EXPECT_EQ(RefCount(s.output.Get()), 2u);  // the test's reference and the encoder's
  // The count was still 2 after both commits: the stream is let go when the objects are released,
  // not when they are committed.
  s.frame.Reset();
  s.encoder.Reset();
  EXPECT_EQ(RefCount(s.output.Get()), 1u);
}

TEST_F(ImagingEncoderTest, ResolutionBecomesTheJfifDensityInDotsPerInch) {
  // Without a set value SetResolution is not called. Values go to the nearest whole number, 72.4
  // to 72 and 72.6 to 73. A source's 0 or -5 is replaced by 96, whereas SetResolution refuses a
  // negative value.
  const struct {
    const char* name;
    std::optional<std::pair<double, double>> set;
    double sourceX, sourceY;
    int densityX, densityY;
  } rows[] = {
      {"set", std::pair{300.0, 150.0}, 96, 96, 300, 150},
      {"set, rounded", std::pair{72.4, 72.6}, 96, 96, 72, 73},
      {"taken from the source", std::nullopt, 200, 600, 200, 600},
      {"source without a sensible one", std::nullopt, 0, -5, 96, 96},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    JournalSource source(GUID_WICPixelFormat8bppGray, 16, 16, 8);
    source.dpiX = row.sourceX, source.dpiY = row.sourceY;
    Session s = Begin();
    // Has to come before WriteSource, after which the resolution can no longer be set.
    if (row.set) {
      ASSERT_EQ(s.frame->SetResolution(row.set->first, row.set->second), S_OK);
    }
    ASSERT_EQ(s.frame->WriteSource(&source, nullptr), S_OK);
    const auto jpeg = Finish(s);
    ASSERT_TRUE(jpeg.has_value());
    EXPECT_TRUE(jpeg->jfif);
    // Unit 1 in a JFIF header means dots per inch.
    EXPECT_EQ(jpeg->densityUnit, 1);
    EXPECT_EQ(jpeg->densityX, row.densityX);
    EXPECT_EQ(jpeg->densityY, row.densityY);
  }
}

TEST_F(ImagingEncoderTest, ColourIsFourTwoZeroAndCmykIsStoredInvertedWithAnAdobeMarker) {
  {
    SCOPED_TRACE("colour");
    JournalSource source(GUID_WICPixelFormat24bppRGB, 24, 24, 24);
    Session s = Begin();
    ASSERT_EQ(s.frame->WriteSource(&source, nullptr), S_OK);
    const auto jpeg = Finish(s);
    ASSERT_TRUE(jpeg.has_value());
    EXPECT_EQ(jpeg->components, 3);
    // Luma is sampled twice as densely as chroma in both directions, so four pixels share one pair
    // of colour samples.
    EXPECT_EQ(jpeg->lumaH, 2);
    EXPECT_EQ(jpeg->lumaV, 2);
    EXPECT_FALSE(jpeg->exifOrientation.has_value());  // nothing for EXIF to keep
  }
  SCOPED_TRACE("CMYK");
  Session s = Begin();
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppCMYK;
  ASSERT_EQ(s.frame->SetPixelFormat(&format), S_OK);
  ASSERT_EQ(s.frame->SetSize(16, 16), S_OK);
  ASSERT_EQ(s.frame->SetResolution(300, 300), S_OK);
  // Stored inverted, these come back as 245, 155, 55 and 225. The flat colour keeps the loss from
  // compression small enough for a tolerance of 2.
  const std::uint8_t ink[4] = {10, 100, 200, 30};
  std::vector<std::uint8_t> rows(16 * 16 * 4);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = ink[i % 4];
  ASSERT_EQ(s.frame->WritePixels(16, 64, static_cast<UINT>(rows.size()), rows.data()), S_OK);
  const auto jpeg = Finish(s);
  ASSERT_TRUE(jpeg.has_value());
  // Has to stop the test on failure, since the loop below matches samples to inks by i % 4.
  ASSERT_EQ(jpeg->components, 4);
  EXPECT_TRUE(jpeg->adobe);
  EXPECT_FALSE(jpeg->jfif);
  for (std::size_t i = 0; i < jpeg->pixels.size(); ++i)
    ASSERT_NEAR(jpeg->pixels[i], 255 - ink[i % 4], 2) << "sample " << i;
  // No JFIF header for CMYK: the resolution goes into EXIF instead.
  EXPECT_EQ(jpeg->exifOrientation, std::optional<std::uint16_t>(1));
  // The Exif prefix takes 6 bytes, the TIFF header 8, the entry count 2, four entries 12 each and
  // the next-directory offset 4. The two resolutions follow at byte 68 as fractions of 8 bytes
  // each, so 84 bytes are needed before they can be read.
  ASSERT_GE(jpeg->exif.size(), 6u + 8 + 2 + 4 * 12 + 4 + 16);
  const std::uint8_t* resolutions = jpeg->exif.data() + 6 + 8 + 2 + 4 * 12 + 4;
  // The low two bytes of the first numerator, lowest first: 300 is 44 + 1 * 256.
  EXPECT_EQ(resolutions[0] | (resolutions[1] << 8), 300);
}

TEST_F(ImagingEncoderTest, AFailingStreamOrSourceEndsTheFrameWithItsCode) {
  {
    SCOPED_TRACE("output stream");
    JournalSource source(GUID_WICPixelFormat24bppBGR, 32, 32, 24);
    Session s = Begin();
    ASSERT_EQ(s.frame->WriteSource(&source, nullptr), S_OK);
    // Set only after the rows have gone in, so that the failing write is the first one Commit
    // makes.
    platform::faults::FailNthCall(platform::faults::Call::StreamWrite, 1, STG_E_MEDIUMFULL);
    EXPECT_EQ(s.frame->Commit(), STG_E_MEDIUMFULL);  // the JPEG's tail is written at Commit
    // A failed Commit cannot be repeated, and the encoder cannot be committed either, since its
    // frame never was.
    EXPECT_EQ(s.frame->Commit(), WINCODEC_ERR_WRONGSTATE);
    EXPECT_EQ(s.encoder->Commit(), WINCODEC_ERR_WRONGSTATE);
  }
  SCOPED_TRACE("source");
  JournalSource source(GUID_WICPixelFormat24bppBGR, 32, 32, 24);
  source.failCopyWith = E_ACCESSDENIED;
  Session s = Begin();
  EXPECT_EQ(s.frame->WriteSource(&source, nullptr), E_ACCESSDENIED);
  // The source works again, so the wrong state below comes from the frame, which remembers the
  // failure. A refused argument leaves a frame usable; a failed read does not.
  source.failCopyWith = S_OK;
  EXPECT_EQ(s.frame->WriteSource(&source, nullptr), WINCODEC_ERR_WRONGSTATE);
}

}  // namespace
}  // namespace imaging_test
