// The input's ZIP directory: libzip and the reading of raw entries see one directory, from one
// end record, and the local header of an entry copied as it is agrees with its record.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>

#include "host/package/InputPackage.h"
#include "host/package/ZipWriter.h"
#include "host/package/tests/PackageTestSupport.h"

namespace host::package::testing {
namespace {

const std::string kPage = "Documents/1/Pages/1.fpage";
using R = ZipRecord;

// What a part of that name holds in the package.
std::string Content(const std::vector<Entry>& entries, const std::string& name) {
  for (const Entry& entry : entries) {
    if (entry.name == name) return entry.content;
  }
  return {};
}

// The record of that name among `records`.
HandZip::Record& RecordOf(std::vector<HandZip::Record>& records, const std::string& name) {
  for (HandZip::Record& record : records) {
    if (record.name == name) return record;
  }
  throw std::runtime_error(name + " is not among the records");
}

// The one-page package by hand, its directory and end record as `finish` writes them.
HandZip Package(const std::function<void(HandZip&, std::vector<HandZip::Record>&)>& finish) {
  HandZip zip;
  std::vector<HandZip::Record> records = zip.AddAll(SmallPackage(1));
  finish(zip, records);
  return zip;
}

// `data` and four bytes more, so that its CRC is `crc`: the CRC's register is run back from
// the CRC wanted to the one that `data` leaves.
std::string WithCrc(const std::string& data, std::uint32_t crc) {
  std::uint32_t back[256];
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t entry = i;
    for (int bit = 0; bit < 8; ++bit) entry = (entry & 1) != 0 ? 0xEDB88320u ^ (entry >> 1) : entry >> 1;
    back[entry >> 24] = entry << 8 ^ i;
  }
  const std::uint32_t forward =
      static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))) ^
      0xFFFFFFFFu;
  std::uint32_t register_ = crc ^ 0xFFFFFFFFu;
  for (int i = 3; i >= 0; --i) register_ = register_ << 8 ^ back[register_ >> 24] ^ (forward >> (8 * i) & 0xFF);
  std::string forged = data;
  for (int i = 0; i < 4; ++i) forged += static_cast<char>(register_ >> (8 * i) & 0xFF);
  return forged;
}

// Two directories, each with its end record, of the same entries but the page: the other
// one's page has nested entities, which are refused when it stands alone. The pages are of
// one size and one CRC, the other's just before the page in the file, so that both
// directories span as much of it and agree on all but the page's offset: libzip reads the
// first, and the reading of raw entries took the last, whose page would have been copied into
// the output.
const std::string kOtherPage =
    "<!DOCTYPE FixedPage [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
    "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"100\" Height=\"100\" Name=\"&b;\"/>";
// With `fromEnd`, the first end record stands that many bytes before the end of the file, blanks
// between it and the second directory.
HandZip TwoDirectories(bool otherLast, bool zip64 = false, std::size_t fromEnd = 0) {
  HandZip zip;
  std::vector<HandZip::Record> records, other;
  for (const Entry& entry : SmallPackage(1)) {
    if (entry.name == kPage) {
      const std::size_t size = std::max(entry.content.size(), kOtherPage.size());
      const std::string page = entry.content + std::string(size - entry.content.size() + 4, ' ');
      const auto crc = static_cast<std::uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(page.data()), static_cast<uInt>(page.size())));
      other.push_back(zip.Add(kPage, WithCrc(kOtherPage + std::string(size - kOtherPage.size(), ' '), crc)));
      records.push_back(zip.Add(kPage, page));
      continue;
    }
    records.push_back(zip.Add(entry.name, entry.content));
    other.push_back(records.back());
  }
  zip.Directory(otherLast ? records : other, "", zip64);
  if (fromEnd != 0) {
    HandZip second;
    second.Directory(otherLast ? other : records, "", zip64);
    zip.bytes += std::string(fromEnd - R::kEndSize - second.bytes.size(), ' ');
  }
  zip.Directory(otherLast ? other : records, "", zip64);
  return zip;
}

// Packages whose end records leave the directory in doubt: libzip chooses one way, the
// reading of raw entries might choose another. Each is refused at once, in one line.
TEST(ZipDirectoryTest, EndRecordsThatLeaveTheDirectoryInDoubtAreRefused) {
  struct Row {
    const char* name;
    HandZip zip;
    std::string expected;
  };
  std::vector<Row> rows = {
      {"two end records, the other page's last", TwoDirectories(true), "more than one ZIP end record"},
      {"two end records, the other page's first", TwoDirectories(false), "more than one ZIP end record"},
      {"junk after the end record",
       Package([](HandZip& zip, std::vector<HandZip::Record>& records) {
         zip.Directory(records);
         zip.bytes += std::string(100, 'x');
       }),
       "100 bytes after its ZIP end record"},
      {"an end record in the end record's comment",
       Package([](HandZip& zip, std::vector<HandZip::Record>& records) {
         HandZip copy = zip;
         copy.Directory(records);
         zip.Directory(records, copy.bytes.substr(copy.bytes.size() - 22));
       }),
       "more than one ZIP end record"},
      {"two ZIP64 end records", TwoDirectories(true, true), "more than one ZIP end record"},
      // libzip looks one byte further back than the longest comment reaches.
      {"the first of two end records beyond any comment's reach",
       TwoDirectories(true, false, R::kEndSize + 0x10000), "more than one ZIP end record"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch scratch;
    const std::filesystem::path in = row.zip.Write(scratch / "in.xps");
    try {
      PackageJob::Open(in, scratch / "out.xps");
      ADD_FAILURE() << "opened";
    } catch (const PackageError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(row.expected), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    EXPECT_EQ(scratch.Files(), std::vector<std::string>{"in.xps"});
  }
}

// End records that are sound are read, whatever their comment holds: the signature in a
// comment, followed by what no end record can hold, is no second one.
TEST(ZipDirectoryTest, SoundEndRecordsAreReadWithTheirComments) {
  const std::string signature("PK\x05\x06", 4);
  struct Row {
    const char* name;
    std::string comment;
    bool zip64;
  };
  const std::vector<Row> rows = {
      {"no comment", "", false},
      {"a comment", "made by hand", false},
      {"the signature in the comment", "see " + signature + " and more text after it", false},
      {"the signature at the comment's end", "ends with " + signature, false},
      {"ZIP64 end records", "", true},
      {"ZIP64 end records with the signature in the comment", signature + " then text of some length", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch scratch;
    const std::filesystem::path in =
        Package([&](HandZip& zip, std::vector<HandZip::Record>& records) { zip.Directory(records, row.comment, row.zip64); })
            .Write(scratch / "in.xps");
    std::unique_ptr<PackageJob> job = PackageJob::Open(in, scratch / "out.xps");
    ASSERT_EQ(Pump(*job), S_OK) << job->Error().value_or("");
    job->Commit();
    EXPECT_EQ(EntryContent(scratch / "out.xps", kPage), Content(SmallPackage(1), kPage));
  }
}

// libzip names an entry by its directory record's Unicode path field where it has one, which
// other readers leave aside: the package would hold one part for libzip and another for them.
TEST(ZipDirectoryTest, AnEntryThatLibzipNamesOtherwiseThanItsRecordIsRefused) {
  Scratch scratch;
  const std::filesystem::path in = Package([](HandZip& zip, std::vector<HandZip::Record>& records) {
                                     HandZip::Record& page = RecordOf(records, kPage);
                                     const std::string other = "Documents/1/Pages/2.fpage";
                                     const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(page.name.data()),
                                                             static_cast<uInt>(page.name.size()));
                                     std::string field = {0x75, 0x70, static_cast<char>(5 + other.size()), 0, 1};
                                     for (int shift = 0; shift < 32; shift += 8) field += static_cast<char>(crc >> shift);
                                     page.extra = field + other;
                                     zip.Directory(records);
                                   }).Write(scratch / "in.xps");
  try {
    PackageJob::Open(in, scratch / "out.xps");
    ADD_FAILURE() << "opened";
  } catch (const PackageError& error) {
    EXPECT_NE(std::string(error.what()).find("libzip and the package's ZIP directory disagree on its name"),
              std::string::npos)
        << error.what();
  }
  EXPECT_EQ(scratch.Files(), std::vector<std::string>{"in.xps"});
}

// The page is copied as it is from where its directory record says: a local header there
// that says otherwise than the record is refused as the page is copied.
TEST(ZipDirectoryTest, ALocalHeaderThatDisagreesWithItsDirectoryRecordIsRefused) {
  struct Row {
    const char* name;
    std::function<void(HandZip&, std::vector<HandZip::Record>&)> change;
    std::string expected;
  };
  auto local = [](std::size_t at, char value) {
    return [=](HandZip& zip, std::vector<HandZip::Record>& records) { zip.Local(RecordOf(records, kPage), at) = value; };
  };
  const std::vector<Row> rows = {
      {"name", local(30 + kPage.size() - 1, 'X'), "name"},
      {"method", local(8, 8), "compression method"},
      {"CRC", local(14, 0x55), "CRC"},
      {"compressed size", local(18, 1), "compressed size"},
      {"size", local(22, 1), "size"},
      // Behind a data descriptor a header may leave its CRC and sizes zero, but what it says
      // must hold.
      {"CRC, with its CRC and sizes after the data",
       [&](HandZip& zip, std::vector<HandZip::Record>& records) {
         local(6, 0x08)(zip, records);
         local(14, 0x55)(zip, records);
       },
       "CRC"},
      // The record leads to the header of another entry of the same content.
      {"offset",
       [](HandZip& zip, std::vector<HandZip::Record>& records) {
         records.push_back(zip.Add("Copy/page.bin", Content(SmallPackage(1), kPage)));
         RecordOf(records, kPage).offset = records.back().offset;
       },
       "name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch scratch;
    const std::filesystem::path in = Package([&](HandZip& zip, std::vector<HandZip::Record>& records) {
                                       row.change(zip, records);
                                       zip.Directory(records);
                                     }).Write(scratch / "in.xps");
    std::unique_ptr<PackageJob> job = PackageJob::Open(in, scratch / "out.xps");
    EXPECT_NE(Pump(*job), S_OK);
    const std::string error = job->Error().value_or("");
    EXPECT_NE(error.find("cannot copy /" + kPage + ": its ZIP entry's local header and its directory record disagree on its " +
                         row.expected),
              std::string::npos)
        << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_THROW(job->Commit(), PackageError);
    job.reset();
    EXPECT_EQ(scratch.Files(), std::vector<std::string>{"in.xps"});
  }
}

// A writer that streams an entry puts its CRC and sizes after its data, and leaves zero in the
// local header for what it does not know yet: all of them, or (zip writing to a pipe) all but
// the size. The page is copied as it is.
TEST(ZipDirectoryTest, ALocalHeaderWhoseCrcAndSizesFollowTheDataIsCopied) {
  struct Row {
    const char* name;
    bool sizeKnown;
  };
  const std::vector<Row> rows = {{"none known", false}, {"the size known", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch scratch;
    const std::filesystem::path in = Package([&](HandZip& zip, std::vector<HandZip::Record>& records) {
                                       const HandZip::Record& page = RecordOf(records, kPage);
                                       zip.Local(page, 6) = 0x08;
                                       std::fill_n(&zip.Local(page, 14), row.sizeKnown ? 8 : 12, '\0');
                                       zip.Directory(records);
                                     }).Write(scratch / "in.xps");
    std::unique_ptr<PackageJob> job = PackageJob::Open(in, scratch / "out.xps");
    ASSERT_EQ(Pump(*job), S_OK) << job->Error().value_or("");
    job->Commit();
    EXPECT_EQ(EntryContent(scratch / "out.xps", kPage), Content(SmallPackage(1), kPage));
  }
}

}  // namespace
}  // namespace host::package::testing
