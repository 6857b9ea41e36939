// The package layer's ZIP writer: what it writes read back by libzip, ZIP64 where sizes,
// offsets or counts need it, raw copies the kernel cannot make, and writes that fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "host/package/PackageJob.h"
#include "host/package/ZipWriter.h"
#include "host/package/tests/PackageTestSupport.h"

namespace host::package::testing {
namespace {

// The same seed gives the same bytes on each run, so a failure can be repeated. Such bytes hardly
// deflate at all, so an entry made from them stays about as large when compressed.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A file the test writes a ZIP into, closed at the end.
class ZipFile {
 public:
  // O_TRUNC lets a test use the same name again in a loop and start from an empty file. A failed
  // open is recorded as a test failure but does not stop the constructor.
  explicit ZipFile(std::filesystem::path path)
      : path_(std::move(path)), descriptor_(open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    EXPECT_GE(descriptor_, 0) << path_;
  }
  // The descriptor is handed to the ZipWriter as a plain number, so the ZipFile has to be declared
  // before the writer and outlive it.
  ~ZipFile() { close(descriptor_); }
  int Descriptor() const { return descriptor_; }
  const std::filesystem::path& Path() const { return path_; }

 private:
  // Must stay ahead of descriptor_: members are initialised in the order declared, and the open
  // call reads path_ after the constructor's argument has been moved into it.
  std::filesystem::path path_;
  int descriptor_;
};

struct ReadEntry {
  std::string name;
  std::string content;
  std::uint16_t method;
};

// Every entry through libzip, which checks each header against the directory and each CRC.
std::vector<ReadEntry> ReadBack(const std::filesystem::path& path, bool contents = true) {
  std::vector<ReadEntry> entries;
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (archive == nullptr) {
    ADD_FAILURE() << "libzip cannot open " << path << " (error " << code << ")";
    return entries;
  }
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    ReadEntry entry{stat.name, "", stat.comp_method};
    // Without contents, entry.content stays empty and no data is read or CRC checked; tests with
    // very many or very large entries ask for that.
    if (contents) {
      zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
      EXPECT_NE(file, nullptr) << stat.name << ": " << zip_strerror(archive);
      if (file != nullptr) {
        entry.content.resize(stat.size);
        // Reading exactly stat.size bytes need not reach the end of the entry. Asking for one more
        // byte does: libzip then compares the CRC and returns 0 if it matches, or -1 if not.
        char past;
        EXPECT_EQ(zip_fread(file, entry.content.data(), stat.size), static_cast<zip_int64_t>(stat.size)) << stat.name;
        EXPECT_EQ(zip_fread(file, &past, 1), 0) << stat.name << ": its CRC is checked at the end";
        zip_fclose(file);
      }
    }
    entries.push_back(std::move(entry));
  }
  // Closes the archive without writing anything back.
  zip_discard(archive);
  return entries;
}

// Looks at the last 98 bytes: the ZIP64 end record (56), its locator (20) and the ordinary end
// record (22), which holds if the archive has no comment. The signature sought is that of the
// ZIP64 end record; the locator's differs in its last byte. In a file shorter than 98 bytes the
// seek fails, the tail stays zero and the answer is false.
bool HasZip64End(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(-(22 + 20 + 56), std::ios::end);
  std::string tail(22 + 20 + 56, '\0');
  file.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  return tail.find(std::string("PK\x06\x06", 4)) != std::string::npos;
}

// Writes each row by one of two ways, AddBytes or BeginEntry, Write and EndEntry. Both give an
// index, which Finish takes to order the directory.
TEST(ZipWriterTest, EntriesOfEveryKindReadBackWithTheDirectoryInTheOrderAsked) {
  Scratch scratch;
  ZipFile file(scratch / "out.zip");
  ZipWriter zip(file.Descriptor(), "the test file");
  const std::string text(100000, 'x');
  const std::string noise = RandomBytes(700 * 1024, 1);  // beyond the writer's buffer: headers patched on disk
  struct Row {
    std::string name;
    std::string content;
    bool compress;
    // The pieces need not divide the content evenly: 100000 bytes in pieces of 7 end with one of
    // 5, and 716800 bytes in pieces of 65536 end with one of 61440.
    std::size_t piece;  // 0: all at once, else streamed in pieces of this size
  };
  const std::vector<Row> rows = {
      {"empty stored", "", false, 0},
      {"empty deflated", "", true, 0},
      {"empty streamed", "", true, 1},
      {"text deflated", text, true, 0},
      {"text streamed in small pieces", text, true, 7},
      {"noise stored", noise, false, 0},
      {"noise streamed stored", noise, false, 65536},
      {"noise streamed deflated", noise, true, 100000},
      {"Ünïcode/名前.xml", "<a/>", true, 0},
  };
  std::vector<std::size_t> indexes;
  for (const Row& row : rows) {
    if (row.piece == 0) {
      indexes.push_back(zip.AddBytes(row.name, row.content.data(), row.content.size(), row.compress));
    } else {
      zip.BeginEntry(row.name, row.compress);
      // For the empty streamed row the loop does not run, so EndEntry follows BeginEntry with no
      // Write between. Its piece size is 1 because 0 would choose AddBytes.
      for (std::size_t at = 0; at < row.content.size(); at += row.piece) {
        zip.Write(row.content.data() + at, std::min(row.piece, row.content.size() - at));
      }
      indexes.push_back(zip.EndEntry());
    }
    EXPECT_EQ(zip.Size(indexes.back()), row.content.size()) << row.name;
  }
  // The indexes given come first in the directory, in this order, and entries not named still have
  // to be in it. The data was already written in the order of the rows.
  zip.Finish({indexes[3], indexes[0]});
  // Holds because the file was empty when the writer began; the directory and end record are
  // counted too.
  EXPECT_EQ(zip.BytesWritten(), std::filesystem::file_size(file.Path()));
  EXPECT_THROW(zip.AddBytes("late", "x", 1, false), PackageError);

  std::vector<ReadEntry> read = ReadBack(file.Path());
  ASSERT_EQ(read.size(), rows.size());
  EXPECT_EQ(read[0].name, rows[3].name);
  EXPECT_EQ(read[1].name, rows[0].name);
  // Looked up by name, since the directory no longer follows the rows. With as many entries read
  // as there are rows, finding each row's distinct name also rules out extra entries.
  std::map<std::string, ReadEntry> byName;
  for (const ReadEntry& entry : read) byName[entry.name] = entry;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(byName.count(row.name), 1u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes of
    // noise.
    EXPECT_TRUE(byName[row.name].content == row.content);
    EXPECT_EQ(byName[row.name].method, row.compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE);
  }
  EXPECT_FALSE(HasZip64End(file.Path()));
}

// 0xFFFF entries is already the end record's "see the ZIP64 record".
TEST(ZipWriterTest, TheNumberOfEntriesTakesZip64FromSixtyFiveThousandFiveHundredAndThirtyFive) {
  // 65534 is the largest count the 16-bit field can hold as a plain number, 65535 is the marker
  // itself, and 70000 does not fit at all: cut to 16 bits it would read 4464.
  for (std::size_t count : {std::size_t{65534}, std::size_t{65535}, std::size_t{70000}}) {
    SCOPED_TRACE(count);
    Scratch scratch;
    ZipFile file(scratch / "many.zip");
    ZipWriter zip(file.Descriptor(), "the test file");
    for (std::size_t i = 0; i < count; ++i) {
      std::string name = "e" + std::to_string(i);
      zip.AddBytes(name, name.data(), name.size(), false);
    }
    // Moves the last entry to the front and leaves the others as added. For 65534 entries the
    // directory runs e65533, e0, e1 and so on to e65532, which the front and back checks below
    // rely on.
    zip.Finish({count - 1});
    EXPECT_EQ(HasZip64End(file.Path()), count >= 65535);
    std::vector<ReadEntry> read = ReadBack(file.Path(), false);
    ASSERT_EQ(read.size(), count);
    EXPECT_EQ(read.front().name, "e" + std::to_string(count - 1));
    EXPECT_EQ(read.back().name, "e" + std::to_string(count - 2));
  }
}

// The file begins with a hole, so that the entries' headers and the directory lie on either
// side of 4 GiB without writing 4 GiB.
TEST(ZipWriterTest, OffsetsPastFourGibibytesTakeZip64) {
  // The first start lies 150 bytes below the 32-bit limit. The two stored entries alone take at
  // least 95 bytes each (30 of header, 5 of name, 60 of content), so the directory begins past the
  // limit. The second start is the marker value itself. The third is 8 GiB, whose low 32 bits are
  // zero, so a cut offset would point to the start of the file.
  for (std::uint64_t start : {std::uint64_t{0xFFFFFFFF} - 150, std::uint64_t{0xFFFFFFFF}, std::uint64_t{1} << 33}) {
    SCOPED_TRACE(start);
    Scratch scratch;
    ZipFile file(scratch / "far.zip");
    ASSERT_EQ(ftruncate(file.Descriptor(), static_cast<off_t>(start)), 0);
    // ftruncate lengthens the file but leaves the position at 0, so it has to be moved to the end
    // before the writer starts.
    ASSERT_EQ(lseek(file.Descriptor(), 0, SEEK_END), static_cast<off_t>(start));
    ZipWriter zip(file.Descriptor(), "the test file");
    std::vector<std::size_t> indexes;
    for (int i = 0; i < 4; ++i) {
      std::string content(60, static_cast<char>('a' + i));
      indexes.push_back(zip.AddBytes("part" + std::to_string(i), content.data(), content.size(), i % 2 == 1));
    }
    zip.Finish({indexes[2]});
    EXPECT_TRUE(HasZip64End(file.Path()));
    std::vector<ReadEntry> read = ReadBack(file.Path());
    ASSERT_EQ(read.size(), 4u);
    EXPECT_EQ(read[0].name, "part2");
    for (const ReadEntry& entry : read) {
      // The letter is worked out from the digit in the name, as the directory order differs from
      // the order of writing: "part2" must hold 60 times 'a' + 2, which is 'c'.
      EXPECT_EQ(entry.content, std::string(60, static_cast<char>('a' + (entry.name.back() - '0')))) << entry.name;
    }
  }
}

// An entry of more than 4 GiB copied as it is takes ZIP64 sizes in both headers. Its deflated
// data is made without deflating 4 GiB: zeros flushed in full deflate to the same bytes each
// time, so one chunk's output repeated, and an empty last block, is the whole entry.
TEST(ZipWriterTest, ACopiedEntryPastFourGibibytesTakesZip64Sizes) {
  Scratch scratch;
  const std::string zeros(std::size_t{16} << 20, '\0');
  std::string chunk(std::size_t{1} << 20, '\0');
  z_stream stream{};
  // Negative window bits give raw deflate data without the zlib header and trailer, which is the
  // form a ZIP entry holds.
  ASSERT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  stream.avail_in = static_cast<uInt>(zeros.size());
  stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
  stream.avail_out = static_cast<uInt>(chunk.size());
  // A full flush ends on a byte boundary and forgets the earlier input, so nothing in the chunk
  // refers back beyond its own start and copies of it can follow one another. The output buffer
  // must have room to spare, or the flush would be incomplete.
  ASSERT_EQ(deflate(&stream, Z_FULL_FLUSH), Z_OK);
  chunk.resize(chunk.size() - stream.avail_out);
  std::string last(64, '\0');
  stream.next_out = reinterpret_cast<Bytef*>(last.data());
  stream.avail_out = static_cast<uInt>(last.size());
  // No input is left, so this writes just the closing block. Without it the repeated chunks would
  // be a stream with no end.
  ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  last.resize(last.size() - stream.avail_out);
  deflateEnd(&stream);
  // 257 times 16777216 is 4311744512, past the 32-bit limit of 4294967295. The compressed size
  // stays below it, as a chunk is at most 1 MiB.
  const int repeats = 257;  // 4 GiB and 16 MiB
  const std::uint64_t size = std::uint64_t{repeats} * zeros.size();
  uLong chunkCrc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
  uLong crc = 0;
  {
    // The stream has its own scope so that it is flushed and closed before the file is measured
    // and opened for reading.
    std::ofstream source(scratch / "zeros.deflate", std::ios::binary);
    for (int i = 0; i < repeats; ++i) {
      source << chunk;
      // Combines the CRC so far with that of one more chunk, using only the chunk's length, so the
      // 4 GiB need not be gone through. Starting from 0 is right because that is the CRC of no
      // data.
      crc = crc32_combine(crc, chunkCrc, static_cast<z_off_t>(zeros.size()));
    }
    source << last;
  }
  int source = open((scratch / "zeros.deflate").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(source, 0);
  ZipFile file(scratch / "big.zip");
  ZipWriter zip(file.Descriptor(), "the test file");
  // The small entries around the large one check the offsets as well: the copied entry does not
  // start at 0, and "after" has to be found behind it.
  zip.AddBytes("before", "b", 1, false);
  const std::uint64_t compressed = std::filesystem::file_size(scratch / "zeros.deflate");
  std::size_t index =
      zip.AddRaw("zeros", RawEntryData{source, 0, compressed, size, static_cast<std::uint32_t>(crc), ZIP_CM_DEFLATE});
  zip.AddBytes("after", "a", 1, false);
  zip.Finish({index});
  close(source);

  // Contents are left unread, as ReadBack would otherwise make a string of more than 4 GiB.
  std::vector<ReadEntry> read = ReadBack(file.Path(), false);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].name, "zeros");
  int code = 0;
  // Opened again because ReadEntry does not keep the two sizes.
  zip_t* archive = zip_open(file.Path().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  ASSERT_NE(archive, nullptr) << code;
  zip_stat_t stat;
  ASSERT_EQ(zip_stat_index(archive, 0, 0, &stat), 0);
  EXPECT_EQ(stat.size, size);
  EXPECT_EQ(stat.comp_size, compressed);
  // Its start inflates to zeros: the data is where the local header says. (Reading all of
  // it would take a long while; ZIP_CHECKCONS compared the local header with the directory.)
  zip_file_t* entry = zip_fopen_index(archive, 0, 0);
  ASSERT_NE(entry, nullptr);
  // Filled with ones, so a byte that was not written would show. 32 MiB is two chunks, so the read
  // also crosses the join between them.
  std::string buffer(std::size_t{32} << 20, '\1');
  EXPECT_EQ(zip_fread(entry, buffer.data(), buffer.size()), static_cast<zip_int64_t>(buffer.size()));
  EXPECT_EQ(buffer.find_first_not_of('\0'), std::string::npos);
  zip_fclose(entry);
  zip_discard(archive);
  std::vector<ReadEntry> small = ReadBack(file.Path(), false);
  // The directory runs zeros, before, after: the index given to Finish first, then the others as
  // added.
  EXPECT_EQ(small[2].name, "after");
}

// /dev/zero is no file copy_file_range copies from (nor is one on another file system for
// most kernels): the copy goes through the buffer. From a regular file the kernel may copy.
TEST(ZipWriterTest, RawCopiesWhereTheKernelCanAndCannotCopy) {
  Scratch scratch;
  const std::string data = RandomBytes(3 << 20, 2);
  {
    // The stream is a temporary, closed at the end of the statement, so the file is complete when
    // the rows open it. "header" is 6 bytes long, hence the offset 6 in the first row: a copy that
    // ignored the offset would begin with the wrong bytes.
    std::ofstream(scratch / "source.bin", std::ios::binary) << "header" << data;
  }
  struct Row {
    const char* name;
    std::filesystem::path source;
    std::uint64_t offset;
    std::string content;
    bool kernelCannot;
  };
  const Row rows[] = {
      {"regular file", scratch / "source.bin", 6, data, false},
      {"character device", "/dev/zero", 0, std::string(3 << 20, '\0'), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int source = open(row.source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(source, 0);
    ZipFile file(scratch / "copy.zip");
    ZipWriter zip(file.Descriptor(), "the test file");
    // Both sizes are the same because the data is stored. The source stays open until after Finish
    // and is closed by the test.
    RawEntryData raw{source, row.offset, row.content.size(), row.content.size(),
                     Crc32(0, row.content.data(), row.content.size()), ZIP_CM_STORE};
    zip.AddRaw("copied", raw);
    // Starts at 1 rather than at the expected value, so the comparison fails if AddRaw leaves it
    // as it was.
    std::uint32_t crc = 1;
    zip.AddRaw("copied with its CRC", raw, &crc);
    EXPECT_EQ(crc, raw.crc);
    zip.Finish({});
    close(source);
    // Each entry copies 3 MiB, so the two counters must add up to 6 MiB. How a regular file's
    // bytes divide between them depends on the kernel and the file system, so only the device has
    // its kernel count checked.
    EXPECT_EQ(zip.KernelCopied() + zip.BufferCopied(), 2 * row.content.size());
    if (row.kernelCannot) {
      EXPECT_EQ(zip.KernelCopied(), 0u);
    }
    std::vector<ReadEntry> read = ReadBack(file.Path());
    ASSERT_EQ(read.size(), 2u);
    EXPECT_TRUE(read[0].content == row.content);
    EXPECT_TRUE(read[1].content == row.content);
  }
}

// Every write to /dev/full fails with ENOSPC. One MiB is more than the writer buffers, so the
// error comes out of AddBytes itself and does not wait for Finish.
TEST(ZipWriterTest, AFullDiskFailsTheWriteAndEveryOneAfter) {
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0) << "/dev/full";
  ZipWriter zip(full, "the test file");
  const std::string noise = RandomBytes(1 << 20, 3);
  try {
    zip.AddBytes("noise", noise.data(), noise.size(), false);
    ADD_FAILURE() << "nothing failed";
  } catch (const PackageError& error) {
    // The message must carry the system's text for the error, so that whoever reads it learns the
    // disk was full.
    EXPECT_NE(std::string(error.what()).find(std::strerror(ENOSPC)), std::string::npos) << error.what();
  }
  // One byte would fit in the buffer, so this throws only because the writer remembers the earlier
  // failure. Finish must throw as well, or an incomplete package would pass as finished.
  EXPECT_THROW(zip.AddBytes("more", "x", 1, false), PackageError);
  EXPECT_THROW(zip.Finish({}), PackageError);
  close(full);
}

}  // namespace
}  // namespace host::package::testing
