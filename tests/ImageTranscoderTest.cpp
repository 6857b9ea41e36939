// The image transcoder: copies between pipeline streams and memory, and HD Photo to JPEG
// through the imaging component.
#include <gtest/gtest.h>

#include "FilterTestSupport.h"
#include "common/ComObject.h"
#include "ImageTestSupport.h"
#include "host/memory/ReadStream.h"
#include "host/memory/WriteStream.h"
#include "images/ImageTranscoder.h"
#include "platform/FaultInjection.h"

namespace filter_tests {
namespace {

using host::memory::Bytes;
using host::memory::EndOfFile;
using host::memory::Journal;
using host::memory::ReadStream;
using host::memory::ReadStreamOptions;
using host::memory::WriteStream;
using host::memory::WriteStreamOptions;

// This has to equal the size of the transcoder's copy buffer. The rows below count reads and
// writes by it, and FailNextAllocationOfSize(kPiece) hits that buffer only when the sizes match
// exactly.
constexpr std::size_t kPiece = 102400;

// A write stream whose calls are recorded and whose content is kept once it is closed. `closed`
// stays false when a copy gives up, which tells an abandoned stream from a finished one.
struct Target {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  Bytes closedWith;
  bool closed = false;
  Ref<WriteStream> stream;

  explicit Target(WriteStreamOptions options = {}) {
    // The callback holds `this`, so a Target must stay where it was made; after a copy or move the
    // stream would still report to the old object.
    stream = WriteStream::Create(journal, "target", [this](Bytes content) {
      closedWith = std::move(content);
      closed = true;
    }, options);
  }
  // These are the sizes each WriteBytes was offered, not what it took: 2500 bytes at 1000 a call
  // are listed as 2500, 1500, 500.
  std::vector<std::string> WriteSizes() const {
    std::vector<std::string> sizes;
    for (const auto& entry : journal->Find("target", "WriteBytes")) sizes.push_back(entry.args.at(0));
    return sizes;
  }
};

TEST(ImageTranscoderTest, CopyToAWriteStreamGoesInPiecesAndCloses) {
  struct Row {
    std::size_t size;
    std::vector<std::string> writes;
  };
  const std::string full = std::to_string(kPiece);
  // A read shorter than a piece ends the copy. Content of exactly 102400 bytes fills its piece, so
  // one more read is needed to find the end, and its 0 bytes are written as well.
  const Row rows[] = {
      {0, {"0"}},
      {1000, {"1000"}},
      {kPiece, {full, "0"}},
      {2 * kPiece, {full, full, "0"}},
      {2 * kPiece + 1, {full, full, "1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    const std::string content = PatternBytes(row.size);
    Ref<IStream> source = MemoryStreamOver(content);
    source->Seek(MakeLargeInteger(5), STREAM_SEEK_SET, nullptr);  // read from its start all the same
    Target target;
    ASSERT_EQ(CopyMemoryToWriteStream(source.Get(), target.stream.Get()), S_OK);
    EXPECT_EQ(target.WriteSizes(), row.writes);
    EXPECT_TRUE(target.closed);
    EXPECT_EQ(host::memory::ToString(target.closedWith), content);
  }
}

// A write stream that takes what it is given and reports more.
class OvercountingWriteStream final : public ComObject<IPrintWriteStream, IID_IPrintWriteStream> {
 public:
  HRESULT WriteBytes(const void* buffer, ULONG size, ULONG* written) override {
    content.append(static_cast<const char*>(buffer), size);
    *written = size + 4096;
    return S_OK;
  }
  HRESULT Close() override {
    closed = true;
    return S_OK;
  }
  std::string content;
  bool closed = false;
};

// The second piece has 10 bytes and its write reports 4106. Subtracted from the 10 left, that
// would wrap around as an unsigned number; the copy must take the piece as done instead, then
// close the stream.
TEST(ImageTranscoderTest, AWriteThatReportsMoreThanItWasGivenEndsThePiece) {
  const std::string content = PatternBytes(kPiece + 10);
  auto target = Ref<OvercountingWriteStream>::Adopt(new OvercountingWriteStream());
  ASSERT_EQ(CopyMemoryToWriteStream(MemoryStreamOver(content).Get(), target.Get()), S_OK);
  EXPECT_EQ(target->content, content);
  EXPECT_TRUE(target->closed);
}

TEST(ImageTranscoderTest, WritesThatTakeLessGoOnThoseThatTakeNothingFail) {
  const std::string content = PatternBytes(2500);
  Target partial(WriteStreamOptions{1000});
  ASSERT_EQ(CopyMemoryToWriteStream(MemoryStreamOver(content).Get(), partial.stream.Get()), S_OK);
  EXPECT_EQ(partial.WriteSizes(), (std::vector<std::string>{"2500", "1500", "500"}));
  EXPECT_EQ(host::memory::ToString(partial.closedWith), content);

  // A stream that takes nothing would keep the copy offering the same bytes for ever, so the copy
  // ends with an error and leaves the stream open.
  Target none(WriteStreamOptions{0});
  EXPECT_EQ(CopyMemoryToWriteStream(MemoryStreamOver(content).Get(), none.stream.Get()),
            HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
  EXPECT_FALSE(none.closed);

  Target failing;
  failing.stream->Switches().FailNthCall("WriteBytes", 1, E_ABORT);
  EXPECT_EQ(CopyMemoryToWriteStream(MemoryStreamOver(content).Get(), failing.stream.Get()), E_ABORT);
  EXPECT_FALSE(failing.closed);

  Target untouched;
  EXPECT_EQ(CopyMemoryToWriteStream(nullptr, untouched.stream.Get()), E_INVALIDARG);
  EXPECT_EQ(CopyMemoryToWriteStream(MemoryStreamOver(content).Get(), nullptr), E_INVALIDARG);
  // The content is only 2500 bytes, so the copy's own buffer is the allocation of kPiece bytes
  // that fails, before anything is written.
  FailNextAllocationOfSize(kPiece);
  EXPECT_EQ(CopyMemoryToWriteStream(MemoryStreamOver(content).Get(), untouched.stream.Get()), E_OUTOFMEMORY);
  EXPECT_TRUE(AllocationFailureRaised());
  EXPECT_TRUE(untouched.WriteSizes().empty());
  EXPECT_FALSE(untouched.closed);
}

TEST(ImageTranscoderTest, CopyToMemoryReadsUntilTheEnd) {
  struct Row {
    const char* name;
    std::size_t size;
    ReadStreamOptions options;
    std::size_t copied;
    unsigned reads;
    HRESULT result = S_OK;
  };
  // A read of no bytes without the end flag is tried again, up to a limit: 63 empty reads before
  // the data pass, making 64 reads in all, while the last row gets 400, 400 and 200 bytes and then
  // fails at its 64th empty read, the 67th read in all. The third option is the number of empty
  // reads that come first.
  const Row rows[] = {
      {"empty", 0, {}, 0, 1},
      {"one piece with the flag", 1000, {}, 1000, 1},
      {"three pieces", 2 * kPiece + 1, {}, 2 * kPiece + 1, 3},
      {"short reads without the flag go on", 2500, {1000, EndOfFile::WithLastBytes, 0}, 2500, 3},
      {"the flag on a last empty read", 1000, {host::memory::kNoLimit, EndOfFile::OnFinalEmptyRead, 0}, 1000, 2},
      {"empty reads before the data", 1000, {host::memory::kNoLimit, EndOfFile::WithLastBytes, 63}, 1000, 64},
      {"never a flag: a stuck producer fails the copy", 1000, {400, EndOfFile::Never, 0}, 1000, 3 + 64,
       HRESULT_FROM_WIN32(ERROR_READ_FAULT)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto journal = std::make_shared<Journal>();
    const std::string content = PatternBytes(row.size);
    auto source = ReadStream::Create(journal, "source", std::make_shared<const Bytes>(host::memory::ToBytes(content)),
                                     row.options);
    Ref<IStream> target = MemoryStreamOver("");
    ASSERT_EQ(CopyReadStreamToMemory(source.Get(), target.Get()), row.result);
    if (row.result == S_OK) {
      // A successful copy leaves the target at its start, ready to be read; after a failure the
      // position is not checked.
      EXPECT_EQ(PositionOf(target.Get()), 0u);
    }
    target->Seek(MakeLargeInteger(0), STREAM_SEEK_SET, nullptr);
    // What arrived before a failure stays in the target: the last row still holds its 1000 bytes.
    EXPECT_EQ(MemoryStreamContent(target.Get()), content.substr(0, row.copied));
    EXPECT_EQ(journal->Count("source", "ReadBytes"), row.reads);
  }
  Ref<IStream> target = MemoryStreamOver("");
  // Unlike a write that overcounts, a read that does so is an error: the count says how much of
  // the buffer is filled, and 64 more than asked would run past its end.
  EXPECT_EQ(CopyReadStreamToMemory(MiscountingReadStream(PatternBytes(3000)).Get(), target.Get()), E_UNEXPECTED);
  auto failing = ReadStream::Create(std::make_shared<Journal>(), "source", std::make_shared<const Bytes>(Bytes(10)));
  failing->Switches().FailNthCall("ReadBytes", 1, E_PENDING);
  EXPECT_EQ(CopyReadStreamToMemory(failing.Get(), target.Get()), E_PENDING);
  EXPECT_EQ(CopyReadStreamToMemory(nullptr, target.Get()), E_INVALIDARG);
  EXPECT_EQ(CopyReadStreamToMemory(failing.Get(), nullptr), E_INVALIDARG);
  // The failure armed on `failing` was used up by its first read, so E_OUTOFMEMORY comes from the
  // buffer.
  FailNextAllocationOfSize(kPiece);
  EXPECT_EQ(CopyReadStreamToMemory(failing.Get(), target.Get()), E_OUTOFMEMORY);
  EXPECT_TRUE(AllocationFailureRaised());
}

TEST(ImageTranscoderTest, HdPhotoBecomesJpegThroughTheFactory) {
  imaging_test::ApartmentScope apartment;
  ComPtr<IWICImagingFactory> factory;
  ASSERT_EQ(CreateImagingFactory(&factory), S_OK);
  ASSERT_TRUE(factory);

  // A resolution of its own across and down, each of which the JPEG must keep.
  const HdPhotoImage image = MakeHdPhoto("48bppRGB", 40, 24, imaging_test::AlphaStorage::None, {600.0f, 150.0f});
  Ref<IStream> input = MemoryStreamOver(host::memory::ToString(image.bytes));
  Ref<IStream> output = MemoryStreamOver("");
  ASSERT_EQ(TranscodeToJpeg(factory.Get(), output.Get(), input.Get()), S_OK);
  // The output is rewound, so a caller can read the JPEG from its start without seeking.
  EXPECT_EQ(PositionOf(output.Get()), 0u);
  ExpectJpegShows(host::memory::ToBytes(MemoryStreamContent(output.Get())), image);

  // What the component says of bytes that are no HD Photo file is the result.
  Ref<IStream> empty = MemoryStreamOver("");
  const HRESULT emptyResult = TranscodeToJpeg(factory.Get(), MemoryStreamOver("").Get(), empty.Get());
  EXPECT_TRUE(FAILED(emptyResult));
  Ref<IStream> garbage = MemoryStreamOver("II\xBC\x01 this is not an image at all");
  EXPECT_TRUE(FAILED(TranscodeToJpeg(factory.Get(), MemoryStreamOver("").Get(), garbage.Get())));
  EXPECT_EQ(TranscodeToJpeg(factory.Get(), nullptr, input.Get()), E_INVALIDARG);
  EXPECT_EQ(TranscodeToJpeg(factory.Get(), output.Get(), nullptr), E_INVALIDARG);
  // Null streams give E_INVALIDARG, but a missing factory gives E_UNEXPECTED.
  EXPECT_EQ(TranscodeToJpeg(nullptr, output.Get(), input.Get()), E_UNEXPECTED);

  platform::faults::FailNthCall(platform::faults::Call::CoCreateInstance, 1, REGDB_E_CLASSNOTREG);
  ComPtr<IWICImagingFactory> none;
  EXPECT_EQ(CreateImagingFactory(&none), REGDB_E_CLASSNOTREG);
  platform::faults::ClearFailures();
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace filter_tests
