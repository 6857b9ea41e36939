// The memory stream of CreateStreamOnHGlobal: growth, positions, copies, clones, failures.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "../com/MemoryStreamBytes.h"
#include "platform/FaultInjection.h"
#include "platform/com/Stream.h"

#include <unistd.h>

namespace {

using platform::faults::Call;

// Someone else's stream as a CopyTo target: records what it is given, can stop taking
// bytes after `capacity` and can fail every Write.
class RecordingStream final : public IStream {
 public:
  std::string bytes;
  // One entry per Write call, with the size that was asked for, even when the call then fails or
  // takes fewer bytes.
  std::vector<ULONG> writeSizes;
  // Total number of bytes the stream will hold, not a limit per call. Set it before the first
  // Write: once it is below bytes.size(), the unsigned subtraction in Write wraps around to a huge
  // number.
  size_t capacity = std::numeric_limits<size_t>::max();
  HRESULT failWith = S_OK;
  // Starts at 1 for the test that owns the object, so a balanced user of the stream leaves it at
  // 1.
  LONG refs = 1;

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IStream)) {
      *object = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // Nothing is deleted at zero, because the tests keep these objects on the stack. The count
  // exists to be compared afterwards.
  ULONG Release() override { return --refs; }
  // The calls below that answer E_NOTIMPL leave a CopyTo with nothing but Write, QueryInterface
  // and the reference count to work with.
  HRESULT Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT Write(const void* buffer, ULONG size, ULONG* written) override {
    writeSizes.push_back(size);
    // A failing Write leaves *written untouched, so a caller that reports a count after the
    // failure must have set it itself.
    if (FAILED(failWith)) return failWith;
    // With capacity 1000 and 900 bytes held, a Write of 500 takes 100 and still returns S_OK. The
    // short count in *written is the one sign that the target is full.
    const size_t taken = std::min<size_t>(size, capacity - bytes.size());
    if (taken > 0) bytes.append(static_cast<const char*>(buffer), taken);
    if (written != nullptr) *written = static_cast<ULONG>(taken);
    return S_OK;
  }
  HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT Commit(DWORD) override { return E_NOTIMPL; }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }
};

// Gives each test a new empty stream and checks afterwards that the test released whatever memory
// streams it made. A test that releases stream_ itself must set it to nullptr, or TearDown
// releases it a second time.
class MemoryStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted before the fixture's own stream is made, so that TearDown, which counts after
    // releasing it, expects the same number again.
    liveBefore_ = LiveMemoryStreamsForTesting();
    stream_ = NewStream();
  }

  void TearDown() override {
    // A failure that was armed but not reached must not carry over into the next test, so it is
    // cleared even when the test ended early.
    platform::faults::ClearFailures();
    if (stream_ != nullptr) {
      // Zero means the test gave back each reference it took on this stream. A forgotten Release
      // shows up here as well as in the live count below.
      EXPECT_EQ(stream_->Release(), 0u);
    }
    EXPECT_EQ(LiveMemoryStreamsForTesting(), liveBefore_) << "a memory stream was not released";
  }

  static IStream* NewStream() {
    IStream* stream = nullptr;
    // ASSERT_EQ cannot be used in a function that returns a value, so after a failed creation the
    // test goes on with a null stream.
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    return stream;
  }

  // A failed ASSERT_EQ in here returns from this helper only; the calling test is marked as failed
  // but continues.
  static void WriteText(IStream* stream, const std::string& text) {
    ULONG written = 0;
    ASSERT_EQ(stream->Write(text.data(), static_cast<ULONG>(text.size()), &written), S_OK);
    ASSERT_EQ(written, text.size());
  }

  static HRESULT SeekTo(IStream* stream, LONGLONG position, DWORD origin = STREAM_SEEK_SET) {
    return stream->Seek(MakeLargeInteger(position), origin, nullptr);
  }

  // Asks for the position by moving zero bytes from the current one. This is a real Seek call, so
  // it counts towards a failure armed for StreamSeek.
  static ULONGLONG Position(IStream* stream) {
    ULARGE_INTEGER position{};
    EXPECT_EQ(stream->Seek(MakeLargeInteger(0), STREAM_SEEK_CUR, &position), S_OK);
    return position.QuadPart;
  }

  static ULONGLONG Size(IStream* stream) {
    STATSTG stat{};
    EXPECT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    return stat.cbSize.QuadPart;
  }

  // The whole content, read from the start; the position is put back afterwards.
  static std::string Contents(IStream* stream) {
    // Restoring goes through SeekTo, which takes a signed offset. A position above the largest
    // LONGLONG would turn negative there and be refused, so do not call this with the stream that
    // far out.
    const ULONGLONG position = Position(stream);
    EXPECT_EQ(SeekTo(stream, 0), S_OK);
    // Eight bytes more than Stat reports: a Read that returns more than the reported size makes
    // the text longer and fails the comparison instead of going unnoticed.
    std::string text(static_cast<size_t>(Size(stream)) + 8, '?');
    ULONG read = 0;
    EXPECT_EQ(stream->Read(text.data(), static_cast<ULONG>(text.size()), &read), S_OK);
    text.resize(read);
    EXPECT_EQ(SeekTo(stream, static_cast<LONGLONG>(position)), S_OK);
    return text;
  }

  IStream* stream_ = nullptr;
  LONG liveBefore_ = 0;
};

TEST_F(MemoryStreamTest, StartsEmptyAndReadsBackWhatWasWritten) {
  EXPECT_EQ(Size(stream_), 0u);
  char buffer[16];
  // 99 is a value the call must replace; a Read that forgot to set the count at the end of the
  // stream would leave it there.
  ULONG read = 99;
  EXPECT_EQ(stream_->Read(buffer, sizeof buffer, &read), S_OK);
  EXPECT_EQ(read, 0u);

  WriteText(stream_, "hello, ");
  WriteText(stream_, "world");
  EXPECT_EQ(Position(stream_), 12u);
  ASSERT_EQ(SeekTo(stream_, 7), S_OK);
  EXPECT_EQ(stream_->Read(buffer, 3, &read), S_OK);
  // Only the first `read` characters belong to this call. The rest of the buffer is uninitialized
  // here and holds older bytes in the later checks.
  EXPECT_EQ(std::string(buffer, read), "wor");
  // A read across the end returns what is left, then nothing; the counts are optional.
  EXPECT_EQ(stream_->Read(buffer, sizeof buffer, &read), S_OK);
  EXPECT_EQ(std::string(buffer, read), "ld");
  EXPECT_EQ(stream_->Read(buffer, sizeof buffer, nullptr), S_OK);
  EXPECT_EQ(Position(stream_), 12u);
  // Overwriting in the middle keeps the rest.
  ASSERT_EQ(SeekTo(stream_, 0), S_OK);
  WriteText(stream_, "J");
  // Continues at position 1, where the one-byte write of "J" ended, and rewrites bytes 1 to 4 with
  // what they already held.
  EXPECT_EQ(stream_->Write("ello", 4, nullptr), S_OK);
  EXPECT_EQ(Contents(stream_), "Jello, world");
}

TEST_F(MemoryStreamTest, WritingPastTheEndZeroFillsTheGap) {
  WriteText(stream_, "ab");
  ASSERT_EQ(SeekTo(stream_, 6), S_OK);
  char buffer[4];
  ULONG read = 99;
  EXPECT_EQ(stream_->Read(buffer, sizeof buffer, &read), S_OK);  // past the end: nothing
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(Size(stream_), 2u) << "a Seek alone must not grow the stream";
  WriteText(stream_, "cd");
  // "ab" fills bytes 0 and 1, the write at position 6 fills 6 and 7, and the four bytes between
  // are zeros. The explicit length 8 is needed because a plain literal would end at its first
  // zero.
  EXPECT_EQ(Contents(stream_), std::string("ab\0\0\0\0cd", 8));
  // A zero-byte write past the end writes nothing, so it grows nothing either.
  ASSERT_EQ(SeekTo(stream_, 100), S_OK);
  EXPECT_EQ(stream_->Write("x", 0, nullptr), S_OK);
  EXPECT_EQ(Size(stream_), 8u);
}

// Runs one Seek per row on a stream of 5 bytes and checks the result, the reported position and
// the position afterwards. Positions past the end, even beyond 4 GiB, are valid for a Seek; those
// before the start are not.
TEST_F(MemoryStreamTest, SeekComputesSixtyFourBitPositionsAndRejectsBadOnes) {
  constexpr LONGLONG kMax = std::numeric_limits<LONGLONG>::max();
  struct Row {
    const char* name;
    LONGLONG start;  // position before the Seek; the stream holds 5 bytes
    LONGLONG move;
    DWORD origin;
    HRESULT expected;
    ULONGLONG position;  // after the Seek (unchanged on failure)
  };
  // For a refused move the last column repeats the start. For example, 3 - 4 from the current
  // position is before the start, so the position stays 3, while 5 - 5 from the end gives 0.
  const Row rows[] = {
      {"set", 3, 1, STREAM_SEEK_SET, S_OK, 1},
      {"set far beyond 4 GiB", 3, 1ll << 40, STREAM_SEEK_SET, S_OK, 1ull << 40},
      {"set negative", 3, -1, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 3},
      {"current back to the start", 3, -3, STREAM_SEEK_CUR, S_OK, 0},
      {"current before the start", 3, -4, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 3},
      {"current with the most negative move", 3, std::numeric_limits<LONGLONG>::min(),
       STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 3},
      {"end", 3, 0, STREAM_SEEK_END, S_OK, 5},
      {"end backwards", 3, -5, STREAM_SEEK_END, S_OK, 0},
      {"end before the start", 3, -6, STREAM_SEEK_END, STG_E_INVALIDFUNCTION, 3},
      {"end beyond 4 GiB", 3, 1ll << 33, STREAM_SEEK_END, S_OK, 5 + (1ull << 33)},
      {"current beyond the largest signed position", kMax, kMax, STREAM_SEEK_CUR, S_OK,
       static_cast<ULONGLONG>(kMax) * 2},
      {"unknown origin", 3, 0, 3, STG_E_INVALIDFUNCTION, 3},
  };
  WriteText(stream_, "01234");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Puts the position back for each row, so the rows do not depend on their order.
    ASSERT_EQ(SeekTo(stream_, row.start), S_OK);
    ULARGE_INTEGER reported = MakeULargeInteger(12345);
    EXPECT_EQ(stream_->Seek(MakeLargeInteger(row.move), row.origin, &reported), row.expected);
    // The reported value is compared after success only; on failure the row checks just that the
    // real position did not move.
    if (SUCCEEDED(row.expected)) {
      EXPECT_EQ(reported.QuadPart, row.position);
    }
    EXPECT_EQ(Position(stream_), row.position);
  }
  // Going on from almost 2^64 would wrap around to a small position: refused.
  ASSERT_EQ(SeekTo(stream_, kMax), S_OK);
  // Positions above the largest signed value can't be set directly, since STREAM_SEEK_SET takes a
  // signed offset here. Two moves of 2^63 - 1 reach 2^64 - 2.
  ASSERT_EQ(SeekTo(stream_, kMax, STREAM_SEEK_CUR), S_OK);
  // 2^64 - 2 plus 2 is 2^64, which would become 0 in 64 bits.
  EXPECT_EQ(SeekTo(stream_, 2, STREAM_SEEK_CUR), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(Position(stream_), static_cast<ULONGLONG>(kMax) * 2);
}

TEST_F(MemoryStreamTest, SetSizeGrowsWithZerosAndShrinksWithoutMovingThePosition) {
  WriteText(stream_, "abcdefgh");
  ASSERT_EQ(stream_->SetSize(MakeULargeInteger(3)), S_OK);
  EXPECT_EQ(Position(stream_), 8u) << "shrinking keeps the position, even past the end";
  EXPECT_EQ(Contents(stream_), "abc");
  // Growing again must not bring the cut bytes back.
  ASSERT_EQ(stream_->SetSize(MakeULargeInteger(6)), S_OK);
  // The cut 'd', 'e' and 'f' were in the same place before, so this fails if growing merely raises
  // the size over old memory.
  EXPECT_EQ(Contents(stream_), std::string("abc\0\0\0", 6));
  WriteText(stream_, "Z");  // at position 8, past the new end of 6
  // Three kept bytes, zeros from 3 to 5 from SetSize, zeros at 6 and 7 from the gap before
  // position 8, then 'Z': 9 bytes in all.
  EXPECT_EQ(Contents(stream_), std::string("abc\0\0\0\0\0Z", 9));
  ASSERT_EQ(stream_->SetSize(MakeULargeInteger(0)), S_OK);
  EXPECT_EQ(Size(stream_), 0u);
}

TEST_F(MemoryStreamTest, GrowingBeyondTheLimitFailsAndLeavesTheStreamAsItWas) {
  WriteText(stream_, "keep");
  // The size asked for is 2^32, one more than a ULONG can hold.
  EXPECT_EQ(stream_->SetSize(MakeULargeInteger(0x100000000ull)), STG_E_MEDIUMFULL);
  EXPECT_EQ(Contents(stream_), "keep");

  ASSERT_EQ(SeekTo(stream_, 1ll << 40), S_OK);
  ULONG written = 99;
  // The Seek to 2^40 was accepted; it is the write that would have to grow the stream and is
  // refused. It must also report 0 bytes and leave the position where it was.
  EXPECT_EQ(stream_->Write("x", 1, &written), STG_E_MEDIUMFULL);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(Position(stream_), 1ull << 40);
  // The last byte that still fits, one past it and a write that ends exactly there.
  ASSERT_EQ(SeekTo(stream_, 0xFFFFFFFFll), S_OK);
  // One byte at position 0xFFFFFFFF would make the size 0x100000000, the same size SetSize refused
  // above.
  EXPECT_EQ(stream_->Write("x", 1, nullptr), STG_E_MEDIUMFULL);
  EXPECT_EQ(Contents(stream_), "keep");
}

TEST_F(MemoryStreamTest, CopyToCopiesFromThisPositionToTheTargetsPosition) {
  WriteText(stream_, "0123456789");
  IStream* target = NewStream();
  WriteText(target, "abcdef");
  ASSERT_EQ(SeekTo(target, 2), S_OK);
  ASSERT_EQ(SeekTo(stream_, 3), S_OK);

  ULARGE_INTEGER read{}, written{};
  EXPECT_EQ(stream_->CopyTo(target, MakeULargeInteger(4), &read, &written), S_OK);
  EXPECT_EQ(read.QuadPart, 4u);
  EXPECT_EQ(written.QuadPart, 4u);
  // "3456" is read from position 3 and replaces "cdef" from position 2 of the target. Both
  // positions move by the 4 bytes copied, to 7 and 6.
  EXPECT_EQ(Contents(target), "ab3456");
  EXPECT_EQ(Position(stream_), 7u);
  EXPECT_EQ(Position(target), 6u);

  // Asking for more than is left copies the rest and grows the target; no counts.
  EXPECT_EQ(stream_->CopyTo(target, MakeULargeInteger(~0ull), nullptr, nullptr), S_OK);
  // Three bytes, "789", were left. Adding the count ~0 to position 7 would wrap around, so the
  // count has to be cut to what remains rather than added first.
  EXPECT_EQ(Contents(target), "ab3456789");
  // At the end there is nothing to copy.
  EXPECT_EQ(stream_->CopyTo(target, MakeULargeInteger(5), &read, &written), S_OK);
  // The variable still held 4 from the first copy, so a zero shows that the count is written even
  // when nothing is copied.
  EXPECT_EQ(read.QuadPart, 0u);
  EXPECT_EQ(Contents(target), "ab3456789");
  EXPECT_EQ(target->Release(), 0u);
}

TEST_F(MemoryStreamTest, CopyToTheSameBytesReadsBeforeItWrites) {
  // Onto itself: the range read is written right after it, as Read then Write would.
  WriteText(stream_, "abcdef");
  ASSERT_EQ(SeekTo(stream_, 1), S_OK);
  ULARGE_INTEGER read{}, written{};
  EXPECT_EQ(stream_->CopyTo(stream_, MakeULargeInteger(3), &read, &written), S_OK);
  EXPECT_EQ(read.QuadPart, 3u);
  EXPECT_EQ(written.QuadPart, 3u);
  // "bcd" is read from position 1, which moves the shared position to 4, and is written there over
  // "ef" and one byte beyond: "abcd" followed by "bcd". The position ends at 4 + 3 = 7.
  EXPECT_EQ(Contents(stream_), "abcdbcd");
  EXPECT_EQ(Position(stream_), 7u);

  // Larger than any copy buffer: still the whole range as it was before the copy.
  std::string pattern(100 * 1024 + 3, '\0');
  // A period of 251 does not line up with buffer sizes that are powers of two, so a block copied
  // from the wrong offset differs from the right one.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i % 251);
  IStream* big = NewStream();
  WriteText(big, pattern);
  ASSERT_EQ(SeekTo(big, 0), S_OK);
  EXPECT_EQ(big->CopyTo(big, MakeULargeInteger(~0ull), &read, &written), S_OK);
  EXPECT_EQ(written.QuadPart, pattern.size());
  // Compared through EXPECT_TRUE so that a mismatch does not print two strings of about 200 KiB.
  EXPECT_TRUE(Contents(big) == pattern + pattern);
  EXPECT_EQ(big->Release(), 0u);

  // Onto a clone behind it: overlapping ranges still see the source as it was.
  IStream* clone = nullptr;
  ASSERT_EQ(SeekTo(stream_, 2), S_OK);
  ASSERT_EQ(stream_->Clone(&clone), S_OK);
  ASSERT_EQ(SeekTo(clone, 0), S_OK);
  EXPECT_EQ(stream_->CopyTo(clone, MakeULargeInteger(4), nullptr, nullptr), S_OK);
  // The stream held "abcdbcd". Bytes 2 to 5, "cdbc", go to bytes 0 to 3, and the two ranges share
  // bytes 2 and 3. Copying from the back without care would overwrite source bytes before they
  // were read.
  EXPECT_EQ(Contents(stream_), "cdbcbcd");
  EXPECT_EQ(Position(stream_), 6u);
  EXPECT_EQ(Position(clone), 4u);
  EXPECT_EQ(clone->Release(), 0u);
}

TEST_F(MemoryStreamTest, CopyToAnotherKindOfStreamWritesInPiecesAndStopsWhereItStopped) {
  std::string data(200 * 1024 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  WriteText(stream_, data);
  ASSERT_EQ(SeekTo(stream_, 0), S_OK);

  RecordingStream whole;
  ULARGE_INTEGER read{}, written{};
  EXPECT_EQ(stream_->CopyTo(&whole, MakeULargeInteger(~0ull), &read, &written), S_OK);
  EXPECT_EQ(whole.bytes, data);
  EXPECT_EQ(read.QuadPart, data.size());
  EXPECT_EQ(written.QuadPart, data.size());
  // A single Write of the whole content would leave one entry here.
  EXPECT_GT(whole.writeSizes.size(), 1u) << "copied through a bounded buffer";
  EXPECT_EQ(whole.refs, 1) << "CopyTo must give back every reference it took";

  // A target that stops taking bytes: the copy reports it, and this stream's
  // position ends just after what the target took.
  RecordingStream small;
  // The target takes 1000 of the 5000 bytes and reports success with a short count, so CopyTo has
  // to notice the shortage from that count and turn it into STG_E_MEDIUMFULL.
  small.capacity = 1000;
  ASSERT_EQ(SeekTo(stream_, 10), S_OK);
  EXPECT_EQ(stream_->CopyTo(&small, MakeULargeInteger(5000), &read, &written), STG_E_MEDIUMFULL);
  EXPECT_EQ(small.bytes, data.substr(10, 1000));
  EXPECT_EQ(written.QuadPart, 1000u);
  EXPECT_EQ(Position(stream_), 1010u);

  RecordingStream failing;
  failing.failWith = E_ACCESSDENIED;
  ASSERT_EQ(SeekTo(stream_, 10), S_OK);
  EXPECT_EQ(stream_->CopyTo(&failing, MakeULargeInteger(5000), &read, &written), E_ACCESSDENIED);
  // The variable held 1000 from the previous copy and the failing target sets no count, so the
  // zero must come from CopyTo.
  EXPECT_EQ(written.QuadPart, 0u);
  // Nothing was taken, so the source goes back to, or stays at, its starting position even if it
  // had already read a piece.
  EXPECT_EQ(Position(stream_), 10u);
}

TEST_F(MemoryStreamTest, ClonesShareTheBytesAndKeepTheirOwnPositions) {
  WriteText(stream_, "shared");
  IStream* clone = nullptr;
  ASSERT_EQ(stream_->Clone(&clone), S_OK);
  EXPECT_EQ(Position(clone), 6u) << "a clone starts where the original is";
  ASSERT_EQ(SeekTo(clone, 0), S_OK);
  WriteText(clone, "S");
  EXPECT_EQ(Position(stream_), 6u);
  EXPECT_EQ(Contents(stream_), "Shared");

  // The bytes live as long as any stream over them.
  EXPECT_EQ(stream_->Release(), 0u);
  // Tells TearDown that this stream is already released.
  stream_ = nullptr;
  EXPECT_EQ(Contents(clone), "Shared");
  WriteText(clone, "!");
  // Contents puts the clone back at position 1, after its "S", so "!" replaces the 'h' there.
  EXPECT_EQ(Contents(clone), "S!ared");
  EXPECT_EQ(clone->Release(), 0u);
}

TEST_F(MemoryStreamTest, StatReportsTheSizeAndNeverAName) {
  WriteText(stream_, "12345");
  for (DWORD flags : {STATFLAG_DEFAULT, STATFLAG_NONAME}) {
    SCOPED_TRACE(flags);
    STATSTG stat;
    // Filled with a nonzero pattern so that a field Stat leaves unset fails the checks below
    // instead of passing as zero by luck.
    std::memset(&stat, 0xAB, sizeof stat);
    ASSERT_EQ(stream_->Stat(&stat, flags), S_OK);
    // Holds for STATFLAG_DEFAULT too, the flag with which a caller asks for a name, so there is no
    // string for the caller to free.
    EXPECT_EQ(stat.pwcsName, nullptr);
    EXPECT_EQ(stat.type, STGTY_STREAM);
    EXPECT_EQ(stat.cbSize.QuadPart, 5u);
    EXPECT_EQ(stat.grfLocksSupported, 0u);
  }
  STATSTG stat{};
  EXPECT_EQ(stream_->Stat(&stat, 0x80), STG_E_INVALIDFLAG);
}

TEST_F(MemoryStreamTest, MissingPointersAndUnsupportedOperationsAreRefused) {
  EXPECT_EQ(stream_->Read(nullptr, 1, nullptr), STG_E_INVALIDPOINTER);
  EXPECT_EQ(stream_->Write(nullptr, 1, nullptr), STG_E_INVALIDPOINTER);
  EXPECT_EQ(stream_->CopyTo(nullptr, MakeULargeInteger(1), nullptr, nullptr), STG_E_INVALIDPOINTER);
  EXPECT_EQ(stream_->Stat(nullptr, STATFLAG_NONAME), STG_E_INVALIDPOINTER);
  EXPECT_EQ(stream_->Clone(nullptr), STG_E_INVALIDPOINTER);
  EXPECT_EQ(stream_->QueryInterface(IID_IStream, nullptr), E_POINTER);
  EXPECT_EQ(stream_->LockRegion(MakeULargeInteger(0), MakeULargeInteger(1), LOCK_WRITE),
            STG_E_INVALIDFUNCTION);
  EXPECT_EQ(stream_->UnlockRegion(MakeULargeInteger(0), MakeULargeInteger(1), LOCK_WRITE),
            STG_E_INVALIDFUNCTION);
  // Unlike the region locks, these two succeed although there is no transaction to commit or undo.
  EXPECT_EQ(stream_->Commit(STGC_DEFAULT), S_OK);
  EXPECT_EQ(stream_->Revert(), S_OK);
  EXPECT_EQ(Size(stream_), 0u);
}

TEST_F(MemoryStreamTest, AnswersItsInterfacesWithOneObject) {
  for (const IID* iid : {&IID_IUnknown, &IID_ISequentialStream, &IID_IStream}) {
    void* object = nullptr;
    ASSERT_EQ(stream_->QueryInterface(*iid, &object), S_OK);
    EXPECT_EQ(object, static_cast<void*>(stream_));
    // Each successful QueryInterface added a reference. Without this Release, the count checked in
    // TearDown would not reach zero.
    static_cast<IUnknown*>(object)->Release();
  }
  // Starts non-null so that the check below proves the failed query cleared it.
  void* object = stream_;
  EXPECT_EQ(stream_->QueryInterface(IID_IClassFactory, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
}

TEST_F(MemoryStreamTest, CreationTakesOnlyANewEmptyStreamThatGoesWithItsLastReference) {
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, nullptr), E_INVALIDARG);
  int block = 0;
  // A borrowed, non-null starting value, with no reference taken: a failed creation must overwrite
  // it with null rather than leave a pointer that looks usable.
  IStream* stream = stream_;
  EXPECT_EQ(CreateStreamOnHGlobal(&block, TRUE, &stream), E_INVALIDARG);
  EXPECT_EQ(stream, nullptr);
  stream = stream_;
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, FALSE, &stream), E_INVALIDARG);
  EXPECT_EQ(stream, nullptr);

  const LONG live = LiveMemoryStreamsForTesting();
  stream = NewStream();
  EXPECT_EQ(LiveMemoryStreamsForTesting(), live + 1);
  EXPECT_EQ(stream->AddRef(), 2u);
  EXPECT_EQ(stream->Release(), 1u);
  EXPECT_EQ(stream->Release(), 0u);
  EXPECT_EQ(LiveMemoryStreamsForTesting(), live);
}

// Each row runs its operation twice: the first call is armed to fail and must leave contents,
// positions and the target as they were, the second must succeed.
TEST_F(MemoryStreamTest, ArmedFailuresHitTheNthCallAndChangeNothing) {
  constexpr HRESULT kCode = E_ACCESSDENIED;
  WriteText(stream_, "abc");
  ASSERT_EQ(SeekTo(stream_, 1), S_OK);
  IStream* target = NewStream();
  char buffer[8];

  struct Row {
    const char* name;
    Call call;
    // Called twice per row, so it must be repeatable. The lambdas capture the locals by reference,
    // which therefore have to outlive the table.
    std::function<HRESULT()> operation;
  };
  const Row rows[] = {
      {"Read", Call::StreamRead, [&] {
         ULONG read = 99;
         const HRESULT hr = stream_->Read(buffer, 1, &read);
         if (FAILED(hr)) {
           EXPECT_EQ(read, 0u);
         }
         return hr;
       }},
      {"Write", Call::StreamWrite, [&] {
         ULONG written = 99;
         const HRESULT hr = stream_->Write("x", 1, &written);
         if (FAILED(hr)) {
           EXPECT_EQ(written, 0u);
         }
         return hr;
       }},
      {"Seek", Call::StreamSeek, [&] { return SeekTo(stream_, 1, STREAM_SEEK_CUR); }},
      {"CopyTo", Call::StreamCopyTo, [&] {
         ULARGE_INTEGER read = MakeULargeInteger(99), written = MakeULargeInteger(99);
         // Both counts start at 99, so a failed copy has to set them to zero itself.
         const HRESULT hr = stream_->CopyTo(target, MakeULargeInteger(1), &read, &written);
         if (FAILED(hr)) {
           EXPECT_EQ(read.QuadPart + written.QuadPart, 0u);
         }
         return hr;
       }},
      {"Commit", Call::StreamCommit, [&] { return stream_->Commit(STGC_DEFAULT); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The snapshot is taken anew for each row, because the successful second call of the previous
    // row has moved the position or changed the bytes.
    const std::string contents = Contents(stream_);
    const ULONGLONG position = Position(stream_);
    const std::string targetContents = Contents(target);
    // Armed after the snapshot, never before: Contents and Position call Read and Seek themselves
    // and would use up the failure meant for the operation.
    platform::faults::FailNthCall(row.call, 1, kCode);
    EXPECT_EQ(row.operation(), kCode);
    EXPECT_EQ(Contents(stream_), contents);
    EXPECT_EQ(Position(stream_), position);
    EXPECT_EQ(Contents(target), targetContents);
    EXPECT_EQ(row.operation(), S_OK) << "only the armed call fails";
  }
  // Counting: the third Write from now fails, the ones around it do not.
  platform::faults::FailNthCall(Call::StreamWrite, 3, kCode);
  EXPECT_EQ(stream_->Write("1", 1, nullptr), S_OK);
  EXPECT_EQ(stream_->Write("2", 1, nullptr), S_OK);
  // Counting starts when the failure is armed, so the many writes done earlier in this test do not
  // matter.
  EXPECT_EQ(stream_->Write("3", 1, nullptr), kCode);
  EXPECT_EQ(stream_->Write("4", 1, nullptr), S_OK);
  EXPECT_EQ(target->Release(), 0u);

  platform::faults::FailNthCall(Call::CreateStreamOnHGlobal, 1, E_OUTOFMEMORY);
  IStream* stream = stream_;
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), E_OUTOFMEMORY);
  // The fixture's stream is still held by stream_; only this local pointer was cleared.
  EXPECT_EQ(stream, nullptr);
}

// A pattern that tells every byte's place apart, so that a shifted or stale block shows.
std::string Pattern(size_t size, char salt = 0) {
  std::string bytes(size, '\0');
  // i * 131 alone repeats every 256 bytes, so the pages of 4096 bytes would look alike. Adding i /
  // 4093 changes that: byte 0 is 0, and byte 4096 is 0 + 1 = 1. A different salt gives different
  // bytes at the same places.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4093 + static_cast<size_t>(salt)) & 0xFF);
  return bytes;
}

std::string ReadDescriptor(int fd, size_t size) {
  std::string bytes(size, '?');
  // pread reads from offset 0 without using or moving the file's own offset, so the check does not
  // disturb other users of the descriptor. An error gives an empty string and a short read a short
  // one; both then fail the comparison.
  const ssize_t got = pread(fd, bytes.data(), size, 0);
  bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return bytes;
}

// Streams of a few bytes and of several mebibytes (which live in a memory file) behave
// alike: every byte kept through growth in many pieces or in one, zeros where nothing was
// written, and a shrink that cuts bytes off for good.
TEST_F(MemoryStreamTest, LargeStreamsKeepEveryByteThroughGrowthAndShrinking) {
  const struct {
    const char* name;
    size_t size;
    size_t piece;
  } rows[] = {
      {"small", 3000, 100},
      {"large, in pieces of 100 KiB", (5u << 20) + 12345, 102400},
      {"large, in one write", (3u << 20) + 1, (3u << 20) + 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    IStream* stream = NewStream();
    const std::string bytes = Pattern(row.size);
    for (size_t done = 0; done < bytes.size(); done += row.piece) {
      // The last piece may be shorter: 5255225 bytes in pieces of 102400 are 51 full pieces and
      // one of 32825.
      const size_t piece = std::min(row.piece, bytes.size() - done);
      ASSERT_EQ(stream->Write(bytes.data() + done, static_cast<ULONG>(piece), nullptr), S_OK);
    }
    EXPECT_EQ(Size(stream), row.size);
    EXPECT_TRUE(Contents(stream) == bytes);

    // Cut to a third (not on a page boundary), grow again: the cut bytes read as zeros.
    const size_t third = row.size / 3 + 7;
    ASSERT_EQ(stream->SetSize(MakeULargeInteger(third)), S_OK);
    ASSERT_EQ(stream->SetSize(MakeULargeInteger(row.size)), S_OK);
    std::string expected = bytes.substr(0, third) + std::string(row.size - third, '\0');
    EXPECT_TRUE(Contents(stream) == expected);
    // A write far past the end leaves zeros between.
    ASSERT_EQ(SeekTo(stream, static_cast<LONGLONG>(row.size * 2)), S_OK);
    WriteText(stream, "end");
    // The write starts at twice the row's size, so as many zeros again come before "end". The
    // small row ends up with 6003 bytes.
    expected += std::string(row.size, '\0') + "end";
    EXPECT_TRUE(Contents(stream) == expected);
    EXPECT_EQ(stream->Release(), 0u);
  }
}

// What the imaging component borrows instead of copying: the bytes as they are when lent,
// which stay so while they are held, however the stream (or a clone) changes meanwhile.
TEST_F(MemoryStreamTest, LentBytesStayAsTheyWereWhileTheStreamGoesOn) {
  using platform::com::LendMemoryStreamBytes;
  using platform::com::LentMemoryStreamBytes;
  const struct {
    const char* name;
    size_t size;
    // Whether the lent bytes should come with a file descriptor; a negative descriptor means there
    // is none.
    bool inFile;
  } rows[] = {
      {"small, on the heap", 5000, false},
      {"large, in a memory file", (2u << 20) + 99, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    IStream* stream = NewStream();
    const std::string bytes = Pattern(row.size);
    WriteText(stream, bytes);
    ASSERT_EQ(SeekTo(stream, 10), S_OK);
    LentMemoryStreamBytes lent;
    ASSERT_TRUE(LendMemoryStreamBytes(stream, &lent));
    EXPECT_EQ(lent.size, row.size);
    EXPECT_EQ(lent.position, 10u);
    EXPECT_EQ(lent.descriptor >= 0, row.inFile);
    // The owner is what keeps the data and descriptor valid; neither may be used after it is
    // dropped.
    ASSERT_TRUE(lent.owner);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(lent.data), row.size) == bytes);
    if (lent.descriptor >= 0) {
      EXPECT_TRUE(ReadDescriptor(lent.descriptor, row.size) == bytes);
    }

    // Changes through the stream and a clone, each of which could move or overwrite the block.
    IStream* clone = nullptr;
    ASSERT_EQ(stream->Clone(&clone), S_OK);
    // The clone starts at position 10 like the stream, so these 11 characters land on bytes 10 to
    // 20 of the shared content, which is also the content that was lent.
    WriteText(clone, "overwritten");
    ASSERT_EQ(SeekTo(stream, 0, STREAM_SEEK_END), S_OK);
    // Growing by 3 MiB is more than either block started with. The salt of 1 makes the new bytes
    // differ from the lent ones.
    WriteText(stream, Pattern(3u << 20, 1));
    ASSERT_EQ(stream->SetSize(MakeULargeInteger(20)), S_OK);
    // The first 10 bytes were never overwritten, and the cut at 20 removes the last letter of
    // "overwritten".
    EXPECT_EQ(Contents(stream), bytes.substr(0, 10) + "overwritte");
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(lent.data), row.size) == bytes);
    if (lent.descriptor >= 0) {
      EXPECT_TRUE(ReadDescriptor(lent.descriptor, row.size) == bytes);
    }

    // Once given back, the stream goes on alone; the lent bytes outlive the stream too.
    LentMemoryStreamBytes second;
    // Lends the current 20 bytes through the clone while the first loan is still held, so two
    // different states of the same content exist side by side.
    ASSERT_TRUE(LendMemoryStreamBytes(clone, &second));
    EXPECT_EQ(clone->Release(), 0u);
    EXPECT_EQ(stream->Release(), 0u);
    EXPECT_EQ(second.size, 20u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.data), 10), bytes.substr(0, 10));
    // Drops the owners, and with them the right to use the data pointers. Keep the checks on lent
    // bytes above this point.
    lent = {};
    second = {};
  }

  RecordingStream foreign;
  LentMemoryStreamBytes untouched;
  // A stream of another class is turned down with false and the output left alone, which tells the
  // borrower to copy the bytes instead.
  EXPECT_FALSE(LendMemoryStreamBytes(&foreign, &untouched));
  EXPECT_EQ(untouched.data, nullptr);
}

// Eight threads use one stream object for reference counting and their own clones for writing,
// each in its own block of 4096 bytes. Sharing a single clone would not work, since the threads
// would move each other's position.
TEST_F(MemoryStreamTest, StreamsOverTheSameBytesWorkFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kBlock = 4096;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 1000; ++i) {
        // Many paired calls on the shared object: an update lost between threads would leave a
        // wrong count, which TearDown sees when its Release does not return 0.
        stream_->AddRef();
        stream_->Release();
      }
      IStream* clone = nullptr;
      ASSERT_EQ(stream_->Clone(&clone), S_OK);
      // The threads run in any order. If the last one writes first, at 28672, the bytes before it
      // become zeros, and the others must then fill them without losing what is already there.
      ASSERT_EQ(clone->Seek(MakeLargeInteger(LONGLONG{t} * kBlock), STREAM_SEEK_SET, nullptr), S_OK);
      const std::string block(kBlock, static_cast<char>('A' + t));
      for (int i = 0; i < kBlock; i += 64) {
        // Small pieces, 64 writes of 64 bytes per thread, make growth and writes of different
        // threads overlap in time.
        ASSERT_EQ(clone->Write(block.data() + i, 64, nullptr), S_OK);
      }
      clone->Release();
    });
  }
  // The content is complete and the captured `this` no longer in use only after the threads have
  // ended, so the checks have to wait for this.
  for (auto& thread : threads) thread.join();
  const std::string contents = Contents(stream_);
  ASSERT_EQ(contents.size(), size_t{kThreads} * kBlock);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(contents.substr(size_t{static_cast<size_t>(t)} * kBlock, kBlock),
              std::string(kBlock, static_cast<char>('A' + t)));
  }
}

}  // namespace
