// The write stream's spool: large parts go to an unnamed temporary file as they are written.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/memory/ImagePart.h"
#include "host/memory/Journal.h"
#include "host/memory/WriteStream.h"
#include "host/memory/Writer.h"
#include "host/tests/MemoryTestSupport.h"

namespace host::memory {
namespace {

using testing::MemoryTest;

// TMPDIR for one test.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string& path) {
    // The old value is copied into a string before setenv runs, because setenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", path.c_str(), 1);
  }
  ~TemporaryFolder() {
    // A variable that was not set before is removed again rather than set to an empty text; the
    // optional keeps the two cases apart.
    if (old_) {
      setenv("TMPDIR", old_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

// How many of this process's descriptors are files in `folder` (open, whether named or not).
int OpenFilesIn(const std::filesystem::path& folder) {
  // Each link in /proc/self/fd gives the path of an open file, and for a deleted file it still
  // begins with the old path. Files without a name are therefore counted too.
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can be gone by the time its link is read; the error code makes that entry be
    // skipped instead of raising. The added slash keeps out folders whose names merely begin
    // alike.
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().rfind(folder.string() + "/", 0) == 0) ++count;
  }
  return count;
}

Bytes Pattern(std::size_t size) {
  Bytes bytes(size);
  // i * 7 alone would repeat every 256 bytes. The second term shifts the pattern as it goes, so
  // byte 0 is 0 but byte 1024 is 1, and a block put in the wrong place shows in the comparison.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>(i * 7 + i / 1021);
  return bytes;
}

class WriteStreamSpoolTest : public MemoryTest {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/spool-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
};

TEST_F(WriteStreamSpoolTest, ALargePartIsSpooledAsItComesAndHandedOverWholeOnce) {
  const struct {
    const char* name;
    ULONG maxBytesPerWrite;
    bool folderExists;  // without a temporary folder the bytes stay in memory
  } rows[] = {
      {"whole writes", kNoLimit, true},
      {"short writes", 65536, true},
      {"no temporary folder", kNoLimit, false},
  };
  // The 17 extra bytes keep the size from being a multiple of the piece: whole writes make thirty
  // pieces of 102400 bytes and one of 73745.
  const Bytes bytes = Pattern((3u << 20) + 17);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The "missing" folder is never created, so no temporary file can be opened in it.
    TemporaryFolder temporary(row.folderExists ? folder_.string() : folder_.string() + "/missing");
    std::vector<Bytes> delivered;
    WriteStreamOptions options;
    options.maxBytesPerWrite = row.maxBytesPerWrite;
    {
      Ref<WriteStream> stream = WriteStream::Create(
          nullptr, "/image.jpg", [&](Bytes content) { delivered.push_back(std::move(content)); }, options);
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(102400, bytes.size() - done));
        ULONG written = 0;
        ASSERT_EQ(stream->WriteBytes(bytes.data() + done, piece, &written), S_OK);
        // Without this stop, a write that takes nothing would keep the loop going for ever.
        ASSERT_GT(written, 0u);
        done += written;
        // Spooled once past a mebibyte, not before.
        EXPECT_EQ(OpenFilesIn(folder_), row.folderExists && done > (1u << 20) ? 1 : 0) << done;
      }
      EXPECT_TRUE(stream->Written() == bytes);
      EXPECT_TRUE(delivered.empty());
      EXPECT_EQ(stream->Close(), S_OK);
      ASSERT_EQ(delivered.size(), 1u);
      EXPECT_TRUE(delivered[0] == bytes);
      EXPECT_TRUE(stream->Written() == bytes) << "what was written can still be seen after Close";
      EXPECT_EQ(stream->WriteBytes("x", 1, nullptr), E_UNEXPECTED);
    }
    EXPECT_EQ(OpenFilesIn(folder_), 0) << "the spool goes with the stream";
    EXPECT_TRUE(std::filesystem::is_empty(folder_)) << "the spool has no name";
  }
}

// Reads a stream to its end in reads of `chunk` bytes.
Bytes ReadThrough(IPrintReadStream* stream, ULONG chunk) {
  Bytes got;
  Bytes buffer(chunk);
  while (true) {
    ULONG read = 0;
    BOOL end = FALSE;
    EXPECT_EQ(stream->ReadBytes(buffer.data(), chunk, &read, &end), S_OK);
    // Only the first `read` bytes belong to this read; the rest of the buffer may be left from an
    // earlier one.
    got.insert(got.end(), buffer.begin(), buffer.begin() + read);
    if (end || read == 0) return got;
  }
}

TEST_F(WriteStreamSpoolTest, APartKeepsItsSpoolAsItsContentAndReadsItAsItsStreamsAreRead) {
  TemporaryFolder temporary(folder_.string());
  const Bytes bytes = Pattern((3u << 20) + 5);
  auto journal = std::make_shared<Journal>();
  {
    Ref<IPartImage> image;
    {
      // The writer and its write stream go at the end of this block, so the descriptor counted
      // afterwards is kept open by the part alone.
      Ref<Writer> writer = Writer::Create(journal);
      Ref<IPrintWriteStream> stream;
      ASSERT_EQ(writer->GetNewEmptyPart(u"/new.jpg", IID_IPartImage, image.PutVoid(), stream.Put()), S_OK);
      ASSERT_EQ(stream->WriteBytes(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr), S_OK);
      ASSERT_EQ(stream->Close(), S_OK);
    }
    auto* part = static_cast<ImagePart*>(image.Get());
    EXPECT_EQ(OpenFilesIn(folder_), 1) << "the spool is the part's content now, not read back into memory";
    EXPECT_EQ(part->ContentReplacements(), 1u);

    Ref<IPrintReadStream> first;
    Ref<IPrintReadStream> second;
    ASSERT_EQ(part->GetStream(first.Put()), S_OK);
    ASSERT_EQ(part->GetStream(second.Put()), S_OK);
    std::vector<JournalEntry> streams = journal->Find("/new.jpg", "GetStream");
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[1].outputs, std::vector<std::string>{std::to_string(bytes.size()) + " bytes"});
    // The two streams each at their own place: one read partly, then the other whole.
    Bytes head(1000);
    ULONG read = 0;
    ASSERT_EQ(first->ReadBytes(head.data(), 1000, &read, nullptr), S_OK);
    ASSERT_EQ(read, 1000u);
    EXPECT_TRUE(ReadThrough(second.Get(), 65536) == bytes);
    // The first stream must go on at byte 1000 although the second has since read the same file to
    // its end. A shared file offset would make this part wrong.
    Bytes rest = ReadThrough(first.Get(), 100000);
    head.insert(head.end(), rest.begin(), rest.end());
    EXPECT_TRUE(head == bytes);
    EXPECT_TRUE(part->Content() == bytes);

    // Replacing the content lets the spool go once no stream reads it.
    part->SetContent(Bytes{1, 2, 3});
    EXPECT_EQ(OpenFilesIn(folder_), 1) << "open streams keep what they read";
    // Both streams have to go before the descriptor closes, since either one alone would keep the
    // spool open.
    first = nullptr;
    second = nullptr;
    EXPECT_EQ(OpenFilesIn(folder_), 0);
    EXPECT_EQ(part->Content(), (Bytes{1, 2, 3}));
  }
  EXPECT_EQ(OpenFilesIn(folder_), 0);
}

}  // namespace
}  // namespace host::memory
