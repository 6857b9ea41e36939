// Ticket streams: copying pipeline streams and ticket parts into memory streams, sizes.
#include <gtest/gtest.h>

#include <cstring>

#include "FilterTestSupport.h"
#include "common/ComObject.h"
#include "host/memory/ReadStream.h"
#include "common/HrError.h"
#include "platform/FaultInjection.h"
#include "tickets/TicketStreams.h"

namespace filter_tests {
namespace {

using host::memory::Bytes;
using host::memory::EndOfFile;
using host::memory::ReadStream;
using host::memory::ReadStreamOptions;

// A producer whose reads deliver `pieces` in turn, an empty piece being a read that has
// nothing ready yet; the flag comes with the last piece.
class PausingStream final : public ComObject<IPrintReadStream, IID_IPrintReadStream> {
 public:
  explicit PausingStream(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  HRESULT Seek(LONGLONG, DWORD, ULONGLONG* position) override {
    next_ = 0;
    if (position != nullptr) *position = 0;
    return S_OK;
  }
  HRESULT ReadBytes(void* buffer, ULONG size, ULONG* read, BOOL* endOfFile) override {
    const std::string piece = next_ < pieces_.size() ? pieces_[next_++] : std::string();
    if (piece.size() > size) return E_UNEXPECTED;
    std::memcpy(buffer, piece.data(), piece.size());
    *read = static_cast<ULONG>(piece.size());
    *endOfFile = next_ >= pieces_.size();
    return S_OK;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

TEST(TicketStreamsTest, ReadWholeStreamCopiesUpToTheEnd) {
  constexpr HRESULT kReadFault = HRESULT_FROM_WIN32(ERROR_READ_FAULT);
  struct Row {
    const char* name;
    std::size_t size;
    ReadStreamOptions options;
    HRESULT code;
    unsigned reads;
  };
  const Row rows[] = {
      {"empty, flag with the first read", 0, {}, S_OK, 1},
      {"bytes and the flag together", 1000, {}, S_OK, 1},
      {"flag only with a later empty read", 1000, {host::memory::kNoLimit, EndOfFile::OnFinalEmptyRead, 0}, S_OK, 2},
      {"short reads", 1000, {300, EndOfFile::WithLastBytes, 0}, S_OK, 4},
      {"more than one buffer", 0x200000 + 5, {}, S_OK, 2},
      // Empty reads without the flag are a producer with nothing ready yet, up to the 64th
      // in a row: a stream that never sets the flag ends there instead of hanging.
      {"an empty read first", 1000, {host::memory::kNoLimit, EndOfFile::WithLastBytes, 1}, S_OK, 2},
      {"63 empty reads first", 1000, {host::memory::kNoLimit, EndOfFile::WithLastBytes, 63}, S_OK, 64},
      {"64 empty reads first", 1000, {host::memory::kNoLimit, EndOfFile::WithLastBytes, 64}, kReadFault, 64},
      {"never a flag", 1000, {400, EndOfFile::Never, 0}, kReadFault, 3 + 64},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto journal = std::make_shared<host::memory::Journal>();
    const std::string content = PatternBytes(row.size);
    auto source = ReadStream::Create(journal, "source",
                                     std::make_shared<const Bytes>(host::memory::ToBytes(content)), row.options);
    // A source left somewhere in the middle is read from its start.
    source->Seek(7, 0, nullptr);
    ComPtr<IStream> copy;
    ASSERT_EQ(ReadWholeStream(source.Get(), &copy), row.code);
    if (row.code == S_OK) {
      EXPECT_EQ(PositionOf(copy.Get()), 0u);
      EXPECT_EQ(MemoryStreamContent(copy.Get()), content);
    }
    EXPECT_EQ(journal->Count("source", "ReadBytes"), row.reads);
  }
  // A pause in the middle is not the end: a 1,000-byte ticket is copied whole.
  const std::string ticket = PatternBytes(1000);
  ComPtr<IStream> copy;
  ASSERT_EQ(ReadWholeStream(Ref<IPrintReadStream>::Adopt(new PausingStream({ticket.substr(0, 400), "", "",
                                                                            ticket.substr(400)}))
                                .Get(),
                            &copy),
            S_OK);
  EXPECT_EQ(MemoryStreamContent(copy.Get()), ticket);
  // A read that reports more than it was asked for is not believed.
  EXPECT_EQ(ReadWholeStream(MiscountingReadStream(PatternBytes(3000)).Get(), &copy), E_UNEXPECTED);
}

// The rows have five different codes, so a pass shows that ReadWholeStream hands on the code of
// the step that failed instead of one of its own.
TEST(TicketStreamsTest, FailuresAreReturned) {
  struct Row {
    const char* name;
    const char* sourceOperation;  // switched on the read stream, or null
    platform::faults::Call platformCall;
    // Tells whether `platformCall` counts; the rows that fail in the source leave that field
    // empty.
    bool armPlatform;
    HRESULT code;
  };
  const Row rows[] = {
      {"Seek of the source", "Seek", {}, false, E_ACCESSDENIED},
      {"ReadBytes", "ReadBytes", {}, false, E_ABORT},
      {"CreateStreamOnHGlobal", nullptr, platform::faults::Call::CreateStreamOnHGlobal, true, E_OUTOFMEMORY},
      {"Seek of the new stream", nullptr, platform::faults::Call::StreamSeek, true, STG_E_INVALIDFUNCTION},
      {"Write", nullptr, platform::faults::Call::StreamWrite, true, STG_E_MEDIUMFULL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto journal = std::make_shared<host::memory::Journal>();
    auto source = ReadStream::Create(journal, "source", std::make_shared<const Bytes>(host::memory::ToBytes("x")));
    if (row.sourceOperation != nullptr) {
      source->Switches().FailNthCall(row.sourceOperation, 1, row.code);
    }
    platform::faults::ClearFailures();
    if (row.armPlatform) {
      // For StreamSeek, the memory stream's first seek is the one in NewMemoryStream, so that row
      // ends before any ReadBytes.
      platform::faults::FailNthCall(row.platformCall, 1, row.code);
    }
    ComPtr<IStream> copy;
    EXPECT_EQ(ReadWholeStream(source.Get(), &copy), row.code);
    // The platform failures are not tied to the row's objects; one left armed would reach the next
    // row or test.
    platform::faults::ClearFailures();
  }
  auto journal = std::make_shared<host::memory::Journal>();
  auto source = ReadStream::Create(journal, "source", std::make_shared<const Bytes>());
  ComPtr<IStream> copy;
  EXPECT_EQ(ReadWholeStream(nullptr, &copy), E_INVALIDARG);
  // Returns at the argument check, before the source's Seek. The journal count at the end of the
  // test relies on this, since the same source is used there.
  EXPECT_EQ(ReadWholeStream(source.Get(), nullptr), E_INVALIDARG);
  EXPECT_EQ(NewMemoryStream(nullptr), E_INVALIDARG);
  EXPECT_EQ(RewindStream(nullptr), E_INVALIDARG);
  EXPECT_EQ(ReadTicketPart(nullptr, &copy), E_INVALIDARG);

  // Without its copy buffer the copy does not start: the source is not touched.
  FailNextAllocationOfSize(0x200000);
  EXPECT_EQ(ReadWholeStream(source.Get(), &copy), E_OUTOFMEMORY);
  // Shows that E_OUTOFMEMORY came from the armed allocation, which ReadWholeStream catches and
  // turns into a code.
  EXPECT_TRUE(AllocationFailureRaised());
  EXPECT_EQ(journal->Count("source", ""), 0u);
}

TEST(TicketStreamsTest, ReadTicketPartLeavesTheOnlyReferenceInTheHolder) {
  auto journal = std::make_shared<host::memory::Journal>();
  auto ticket = host::memory::PrintTicketPart::Create(journal, u"/T.xml", "<ticket/>");
  ComPtr<IStream> copy;
  ASSERT_EQ(ReadTicketPart(ticket.Get(), &copy), S_OK);
  EXPECT_EQ(MemoryStreamContent(copy.Get()), "<ticket/>");
  // Release returns the count that remains, so one AddRef followed by one Release reads the count
  // without changing it; 1 means that the holder alone keeps the stream.
  copy->AddRef();
  EXPECT_EQ(copy->Release(), 1u);
  EXPECT_EQ(host::memory::ReadStream::LiveInstances(), 0) << "the part's read stream is released";

  ticket->Switches().FailNthCall("GetStream", 1, E_HANDLE);
  // GetStream fails before the holder is passed on, so `copy` still has the stream of the first
  // call.
  EXPECT_EQ(ReadTicketPart(ticket.Get(), &copy), E_HANDLE);
}

TEST(TicketStreamsTest, GetStreamSizeMeasuresAndRewinds) {
  EXPECT_EQ(GetStreamSize(nullptr), 0u);
  Ref<IStream> stream = MemoryStreamOver("0123456789");
  // Position 4 shows that the size counts from the start: 10, not the 6 bytes that remain.
  stream->Seek(MakeLargeInteger(4), STREAM_SEEK_SET, nullptr);
  EXPECT_EQ(GetStreamSize(stream.Get()), 10u);
  EXPECT_EQ(PositionOf(stream.Get()), 0u);

  // The first seek in GetStreamSize is the one to the end, and its failure is raised. The result
  // of the rewind that follows is dropped.
  platform::faults::FailNthCall(platform::faults::Call::StreamSeek, 1, STG_E_INVALIDFUNCTION);
  try {
    GetStreamSize(stream.Get());
    // Without this line a call that raises nothing would pass unnoticed.
    ADD_FAILURE();
  } catch (const hr_error& error) {
    EXPECT_EQ(error.code(), STG_E_INVALIDFUNCTION);
  }
  platform::faults::ClearFailures();
}

}  // namespace
}  // namespace filter_tests
