// Read streams (seeking, end-of-file rules, short reads), write streams (close rules, short
// writes) and the read-stream factory.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <climits>

#include "host/memory/ReadStream.h"
#include "host/memory/ReadStreamFactory.h"
#include "host/memory/WriteStream.h"
#include "host/tests/MemoryTestSupport.h"

namespace host::memory {
namespace {

using ::testing::ElementsAre;
using testing::MemoryTest;

// The text is copied into a shared constant buffer that is handed to the stream. The default
// options and the null journal serve the tests that look only at results and positions.
Ref<ReadStream> StreamOver(std::string_view text, ReadStreamOptions options = {},
                           std::shared_ptr<Journal> journal = nullptr) {
  return ReadStream::Create(std::move(journal), "stream", std::make_shared<const Bytes>(ToBytes(text)), options);
}

// What one ReadBytes call reported. The defaulted equality lets a whole sequence of reads be
// compared with a table row in one expectation.
struct Read {
  ULONG count;
  bool eof;
  bool operator==(const Read&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so a failed comparison prints reads as {4}
// or {2, eof} instead of raw bytes.
void PrintTo(const Read& read, std::ostream* out) { *out << "{" << read.count << (read.eof ? ", eof}" : "}"); }

// Reads with `size` until the flag comes or `limit` reads were made.
std::vector<Read> ReadAll(IPrintReadStream* stream, ULONG size, std::string* bytes = nullptr, int limit = 16) {
  std::vector<Read> reads;
  // The spare element keeps the vector from being empty, so data() is a usable pointer even for a
  // size of 0.
  std::vector<char> buffer(size + 1);
  // The limit is what ends the loop for a stream that never sets the flag.
  for (int i = 0; i < limit; ++i) {
    ULONG read = 0;
    BOOL eof = FALSE;
    EXPECT_EQ(stream->ReadBytes(buffer.data(), size, &read, &eof), S_OK);
    reads.push_back({read, eof != FALSE});
    if (bytes) {
      bytes->append(buffer.data(), read);
    }
    if (eof) {
      break;
    }
  }
  return reads;
}

class ReadStreamTest : public MemoryTest {};

TEST_F(ReadStreamTest, SeekMovesByOriginAndReportsTheNewPosition) {
  struct Row {
    const char* name;
    LONGLONG start;  // position before, set from the start
    LONGLONG offset;
    DWORD origin;
    HRESULT result;
    ULONGLONG position;  // after (unchanged on failure)
  };
  // Origins 0, 1 and 2 count from the start, the current position and the end. With 10 bytes, -4
  // from the end gives 10 - 4 = 6 and +5 gives 15, which is allowed. From position 4, -5 would
  // give -1, so the call fails and the position stays 4.
  const Row rows[] = {
      {"start", 4, 0, 0, S_OK, 0},
      {"from start", 0, 3, 0, S_OK, 3},
      {"end gives the length", 2, 0, 2, S_OK, 10},
      {"back from the end", 0, -4, 2, S_OK, 6},
      {"forward from current", 4, 3, 1, S_OK, 7},
      {"back from current", 4, -4, 1, S_OK, 0},
      {"past the end", 0, 5, 2, S_OK, 15},
      {"before the start", 4, -5, 1, E_INVALIDARG, 4},
      {"before the start from the end", 4, -11, 2, E_INVALIDARG, 4},
      {"unknown origin", 4, 0, 3, E_INVALIDARG, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Ref<ReadStream> stream = StreamOver("0123456789");
    // This first seek puts the stream at the row's start position, and its null last argument
    // shows that the new position need not be asked for.
    ASSERT_EQ(stream->Seek(row.start, 0, nullptr), S_OK);
    ULONGLONG position = 999;
    EXPECT_EQ(stream->Seek(row.offset, row.origin, &position), row.result);
    EXPECT_EQ(stream->Position(), row.position);
    // On failure only the stream's own position is checked; what the output variable then holds is
    // left open.
    if (SUCCEEDED(row.result)) {
      EXPECT_EQ(position, row.position);
    }
  }
}

TEST_F(ReadStreamTest, EndOfFileRulesAndShortReads) {
  struct Row {
    const char* name;
    std::string content;
    ReadStreamOptions options;
    ULONG size;
    std::vector<Read> reads;
  };
  // The three options are, in order, the most bytes per read, the end-of-file rule and the number
  // of empty reads that come first. With a limit of 3, ten bytes arrive as 3 + 3 + 3 + 1 although
  // 100 were asked for, and the flag comes with the last one or with a further empty read, as the
  // rule says.
  const Row rows[] = {
      {"flag with the last bytes", "0123456789", {}, 4, {{4, false}, {4, false}, {2, true}}},
      {"exact fit sets the flag at once", "0123456789", {}, 10, {{10, true}}},
      {"a bigger buffer", "0123456789", {}, 100, {{10, true}}},
      {"empty content", "", {}, 100, {{0, true}}},
      {"final empty read", "0123456789", {kNoLimit, EndOfFile::OnFinalEmptyRead, 0}, 10, {{10, false}, {0, true}}},
      {"final empty read of empty content", "", {kNoLimit, EndOfFile::OnFinalEmptyRead, 0}, 10, {{0, true}}},
      {"at most 3 bytes a read", "0123456789", {3, EndOfFile::WithLastBytes, 0}, 100,
       {{3, false}, {3, false}, {3, false}, {1, true}}},
      {"short reads and a final empty read", "01234", {3, EndOfFile::OnFinalEmptyRead, 0}, 100,
       {{3, false}, {2, false}, {0, true}}},
      {"empty reads first", "01234", {kNoLimit, EndOfFile::WithLastBytes, 2}, 100, {{0, false}, {0, false}, {5, true}}},
      {"never the flag", "01234", {kNoLimit, EndOfFile::Never, 0}, 4, {{4, false}, {1, false}, {0, false}, {0, false}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Ref<ReadStream> stream = StreamOver(row.content, row.options);
    std::string bytes;
    // As many reads are allowed as the row expects. This stops the row whose flag never comes
    // after its four reads, while a flag that comes too early shows as a shorter list.
    std::vector<Read> reads = ReadAll(stream.Get(), row.size, &bytes, static_cast<int>(row.reads.size()));
    EXPECT_EQ(reads, row.reads);
    EXPECT_EQ(bytes, row.content);
    // The count is of bytes, not of calls, so the empty reads of some rows add nothing to it.
    EXPECT_EQ(stream->BytesDelivered(), row.content.size());
  }
}

TEST_F(ReadStreamTest, ReadsAfterSeekingStartThere) {
  Ref<ReadStream> stream = StreamOver("0123456789");
  std::string first;
  ReadAll(stream.Get(), 100, &first);
  ULONGLONG length = 0;
  // Seeking to the end with offset 0 is how a caller learns the length. It also moves the position
  // there, so another seek has to follow before anything can be read.
  ASSERT_EQ(stream->Seek(0, 2, &length), S_OK);
  EXPECT_EQ(length, 10u);
  ASSERT_EQ(stream->Seek(6, 0, nullptr), S_OK);
  std::string tail;
  // From position 6 of 10 there are 4 bytes left, and the flag comes with them under the default
  // rule.
  EXPECT_THAT(ReadAll(stream.Get(), 100, &tail), ElementsAre(Read{4, true}));
  EXPECT_EQ(tail, "6789");
  // A position past the end reads as the end.
  ASSERT_EQ(stream->Seek(20, 0, nullptr), S_OK);
  EXPECT_THAT(ReadAll(stream.Get(), 100), ElementsAre(Read{0, true}));
}

TEST_F(ReadStreamTest, NullArguments) {
  Ref<ReadStream> stream = StreamOver("0123");
  // Both outputs start with values the failing call must not leave behind, so the checks prove
  // that it resets them to 0 and FALSE.
  ULONG read = 7;
  BOOL eof = TRUE;
  EXPECT_EQ(stream->ReadBytes(nullptr, 4, &read, &eof), E_POINTER);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(eof, FALSE);
  EXPECT_EQ(stream->Position(), 0u);
  // The count and the flag are optional.
  char buffer[4];
  // The position moves by 4 even though the caller gets no count, so the bytes were really
  // delivered.
  EXPECT_EQ(stream->ReadBytes(buffer, 4, nullptr, nullptr), S_OK);
  EXPECT_EQ(stream->Position(), 4u);
}

TEST_F(ReadStreamTest, AnswersItsInterfaceAndIUnknownOnly) {
  Ref<ReadStream> stream = StreamOver("");
  Ref<IUnknown> unknown;
  EXPECT_EQ(stream->QueryInterface(IID_IUnknown, unknown.PutVoid()), S_OK);
  // The stream is cast to its interface before void, because a cast straight from the class could
  // give another address if the interface is not at the start of the object.
  EXPECT_EQ(static_cast<void*>(unknown.Get()), static_cast<void*>(static_cast<IPrintReadStream*>(stream.Get())));
  // One reference is held by `stream` and one by `unknown`: a successful query must add a
  // reference for its caller.
  EXPECT_EQ(stream->References(), 2);
  Ref<IUnknown> other;
  // A refused query must also null the output, as COM requires, so that the holder has nothing to
  // release.
  EXPECT_EQ(stream->QueryInterface(IID_IPrintWriteStream, other.PutVoid()), E_NOINTERFACE);
  EXPECT_EQ(other.Get(), nullptr);
  EXPECT_EQ(stream->QueryInterface(IID_IPrintReadStream, nullptr), E_POINTER);
}

class WriteStreamTest : public MemoryTest {};

TEST_F(WriteStreamTest, CloseHandsEverythingToTheOwnerOnce) {
  auto journal = std::make_shared<Journal>();
  std::vector<std::string> delivered;
  // The callback refers to `delivered`, which is declared before the stream and so outlives it.
  Ref<WriteStream> stream =
      WriteStream::Create(journal, "/t.xml", [&](Bytes content) { delivered.push_back(ToString(content)); });
  ULONG written = 0;
  EXPECT_EQ(stream->WriteBytes("abc", 3, &written), S_OK);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(stream->WriteBytes("", 0, &written), S_OK);
  EXPECT_EQ(stream->WriteBytes("de", 2, nullptr), S_OK);
  EXPECT_TRUE(delivered.empty()) << "nothing reaches the owner before Close";

  EXPECT_EQ(stream->Close(), S_OK);
  EXPECT_THAT(delivered, ElementsAre("abcde"));
  EXPECT_TRUE(stream->IsClosed());

  EXPECT_EQ(stream->WriteBytes("f", 1, &written), E_UNEXPECTED);
  EXPECT_EQ(written, 0u);
  // A second Close is refused and does not run the callback again, so the list below still has its
  // single entry.
  EXPECT_EQ(stream->Close(), E_UNEXPECTED);
  EXPECT_THAT(delivered, ElementsAre("abcde"));
  EXPECT_EQ(ToString(stream->Written()), "abcde");
  // The number in parentheses is the size asked for and the one in brackets the size taken; for
  // Close the brackets hold the total, 3 + 0 + 2 = 5. Refused calls have no brackets, and
  // 0x8000FFFF is E_UNEXPECTED.
  EXPECT_THAT(journal->Lines(), ElementsAre("/t.xml.WriteBytes(3) [3] -> 0x00000000",
                                            "/t.xml.WriteBytes(0) [0] -> 0x00000000",
                                            "/t.xml.WriteBytes(2) [2] -> 0x00000000", "/t.xml.Close() [5] -> 0x00000000",
                                            "/t.xml.WriteBytes(1) -> 0x8000FFFF", "/t.xml.Close() -> 0x8000FFFF"));
}

TEST_F(WriteStreamTest, ShortWritesKeepAndReportOnlyWhatWasTaken) {
  struct Row {
    const char* name;
    ULONG limit;
    std::vector<ULONG> reported;
    std::string kept;
  };
  // With a limit of 2, "abcde" leaves "ab" and "fgh" leaves "fg", so "abfg" is kept. The rest is
  // lost because this test, unlike a proper copy, does not send it again.
  const Row rows[] = {
      {"no limit", kNoLimit, {5, 3}, "abcdefgh"},
      {"two bytes a write", 2, {2, 2}, "abfg"},
      {"nothing taken", 0, {0, 0}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes delivered;
    Ref<WriteStream> stream =
        WriteStream::Create(nullptr, "s", [&](Bytes content) { delivered = std::move(content); }, {row.limit});
    std::vector<ULONG> reported;
    for (std::string_view piece : {std::string_view("abcde"), std::string_view("fgh")}) {
      ULONG written = 99;
      // A short write still returns S_OK, even when nothing was taken, so only the reported count
      // tells a caller that bytes remain.
      EXPECT_EQ(stream->WriteBytes(piece.data(), static_cast<ULONG>(piece.size()), &written), S_OK);
      reported.push_back(written);
    }
    EXPECT_EQ(reported, row.reported);
    EXPECT_EQ(stream->Close(), S_OK);
    EXPECT_EQ(ToString(delivered), row.kept);
  }
}

TEST_F(WriteStreamTest, ReleasedWithoutCloseDeliversNothing) {
  bool delivered = false;
  {
    // The inner block drops the only reference, so the check after it runs when the stream is
    // already gone.
    Ref<WriteStream> stream = WriteStream::Create(nullptr, "s", [&](Bytes) { delivered = true; });
    EXPECT_EQ(stream->WriteBytes("abc", 3, nullptr), S_OK);
  }
  EXPECT_FALSE(delivered);
}

TEST_F(WriteStreamTest, NullBufferWithBytesIsRefused) {
  // The stream is made without a callback, and the Close at the end must still succeed.
  Ref<WriteStream> stream = WriteStream::Create(nullptr, "s", nullptr);
  ULONG written = 5;
  EXPECT_EQ(stream->WriteBytes(nullptr, 1, &written), E_POINTER);
  EXPECT_EQ(written, 0u);
  // A null buffer is an error only when bytes are claimed to be in it; with a size of 0 it counts
  // as an empty write.
  EXPECT_EQ(stream->WriteBytes(nullptr, 0, &written), S_OK);
  EXPECT_EQ(stream->Close(), S_OK);
}

class ReadStreamFactoryTest : public MemoryTest {};

TEST_F(ReadStreamFactoryTest, EachStreamIsNewAndStartsAtTheBeginning) {
  auto journal = std::make_shared<Journal>();
  Ref<ReadStreamFactory> factory = ReadStreamFactory::Create(journal, ToBytes("<ticket/>"));
  Ref<IPrintReadStream> first;
  ASSERT_EQ(factory->GetStream(first.Put()), S_OK);
  std::string bytes;
  // The first stream is read to its end before the second is made, so a position shared between
  // them would leave the second with nothing to read.
  ReadAll(first.Get(), 100, &bytes);
  EXPECT_EQ(bytes, "<ticket/>");

  Ref<IPrintReadStream> second;
  ASSERT_EQ(factory->GetStream(second.Put()), S_OK);
  EXPECT_NE(first.Get(), second.Get());
  bytes.clear();
  ReadAll(second.Get(), 4, &bytes);
  EXPECT_EQ(bytes, "<ticket/>");
  EXPECT_EQ(journal->Count("ticket-factory", "GetStream"), 2u);
  // Both holders are still alive here, which is why two instances are counted.
  EXPECT_EQ(ReadStream::LiveInstances(), 2);
}

TEST_F(ReadStreamFactoryTest, StreamsFollowTheFactorysOptionsAndSwitches) {
  Ref<ReadStreamFactory> factory = ReadStreamFactory::Create(nullptr, ToBytes("abcdef"));
  // The options are set before GetStream is called. Six bytes at no more than 4 a read then come
  // as 4 and 2, followed by an empty read with the flag.
  factory->SetReadOptions({4, EndOfFile::OnFinalEmptyRead, 0});
  factory->Switches().FailNthCall("GetStream", 2, E_ACCESSDENIED);
  Ref<IPrintReadStream> stream;
  ASSERT_EQ(factory->GetStream(stream.Put()), S_OK);
  EXPECT_THAT(ReadAll(stream.Get(), 100), ElementsAre(Read{4, false}, Read{2, false}, Read{0, true}));
  // The holder still has the first stream when it is passed again, so the null check below shows
  // that a failed call leaves no old stream in it.
  EXPECT_EQ(factory->GetStream(stream.Put()), E_ACCESSDENIED);
  EXPECT_EQ(stream.Get(), nullptr);
  EXPECT_EQ(factory->GetStream(nullptr), E_POINTER);
}

}  // namespace
}  // namespace host::memory
