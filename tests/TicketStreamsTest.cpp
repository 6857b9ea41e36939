// Ticket streams: copying pipeline streams and ticket parts into memory streams, sizes.
#include <gtest/gtest.h>

#include "FilterTestSupport.h"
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

// Each row fixes the bytes that arrive and the number of ReadBytes calls, so that both ways out of
// the copy loop are covered: the flag and the empty read. With 1000 bytes in pieces of 300 the
// reads give 300, 300, 300 and 100 with the flag, so 4. With pieces of 400 and no flag they give
// 400, 400, 200 and 0, also 4.
TEST(TicketStreamsTest, ReadWholeStreamCopiesUpToTheEnd) {
  struct Row {
    const char* name;
    std::size_t size;
    ReadStreamOptions options;
    // Differs from `size` only in the last row, where the copy ends before a byte has arrived.
    std::size_t expectedSize;
    unsigned reads;
  };
  const Row rows[] = {
      {"empty, flag with the first read", 0, {}, 0, 1},
      {"bytes and the flag together", 1000, {}, 1000, 1},
      {"flag only with a later empty read", 1000, {host::memory::kNoLimit, EndOfFile::OnFinalEmptyRead, 0}, 1000, 2},
      {"short reads", 1000, {300, EndOfFile::WithLastBytes, 0}, 1000, 4},
      {"more than one buffer", 0x200000 + 5, {}, 0x200000 + 5, 2},
      // A stream that never sets the flag ends at its first empty read instead of hanging.
      {"never a flag", 1000, {400, EndOfFile::Never, 0}, 1000, 4},
      // An empty read without the flag is taken as the end, wherever it comes.
      {"empty read first", 1000, {host::memory::kNoLimit, EndOfFile::WithLastBytes, 1}, 0, 1},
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
    // An assertion that stops the test, because the checks after it use the stream in `copy`.
    ASSERT_EQ(ReadWholeStream(source.Get(), &copy), S_OK);
    EXPECT_EQ(PositionOf(copy.Get()), 0u);
    EXPECT_EQ(MemoryStreamContent(copy.Get()), content.substr(0, row.expectedSize));
    EXPECT_EQ(journal->Count("source", "ReadBytes"), row.reads);
  }
  // A read that reports more than it was asked for is not believed.
  ComPtr<IStream> copy;
  // The source holds just 3000 bytes, far below the buffer of 0x200000, so only the count it
  // reports can trip the check. ReadWholeStream returns before Write, which would otherwise read
  // past the buffer.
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
