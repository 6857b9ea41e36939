/*
 * Builds ZIP files for package tests, reads them back, and moves document parts through a job.
 * Archives are made in two ways: through libzip inside a temporary folder that lives as long as
 * its Scratch object, or field by field into a byte buffer, where entries go in first, the
 * directory follows and the buffer is then saved. SmallPackage supplies the entries of a little
 * XPS document. Problems with samples and archives are mostly reported as non-fatal gtest
 * failures, so a helper still returns a value and the calling test runs on.
 */
#include "host/package/tests/PackageTestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <random>

#include "host/memory/Ref.h"
#include "pipeline/DocumentFlow.h"

namespace host::package::testing {

using host::memory::Ref;

// The process id separates test processes running in parallel, and the random number separates
// several Scratch objects within one process.
Scratch::Scratch() {
  std::random_device device;
  dir_ = std::filesystem::temp_directory_path() /
         ("package-test-" + std::to_string(getpid()) + "-" + std::to_string(device()));
  std::filesystem::create_directories(dir_);
}

Scratch::~Scratch() {
  // The error_code overload keeps remove_all from reporting a file system error by throwing, which
  // would terminate the program from inside a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::filesystem::path Scratch::Zip(const std::string& name, const std::vector<Entry>& entries) const {
  std::filesystem::path path = dir_ / name;
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  EXPECT_NE(archive, nullptr);
  // With a last argument of 0, zip_source_buffer neither copies nor frees the data, and libzip
  // reads it only in zip_close. The strings must therefore outlive that call. The reserve matters
  // too: a reallocation would move the strings, and a short one keeps its characters inside the
  // object, so its earlier data pointer would dangle.
  std::vector<std::string> keep;
  keep.reserve(entries.size());
  for (const Entry& entry : entries) {
    keep.push_back(entry.content);
    zip_source_t* source = zip_source_buffer(archive, keep.back().data(), keep.back().size(), 0);
    zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0) << entry.name << ": " << zip_strerror(archive);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                             0);
  }
  // This is where the entries are compressed and the file is written, so path names a finished
  // archive only after this call.
  EXPECT_EQ(zip_close(archive), 0);
  return path;
}

// Lists the top level only, subfolders included, in an unspecified order; sort the result before
// comparing it with a fixed list.
std::vector<std::string> Scratch::Files() const {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(dir_)) {
    names.push_back(item.path().filename().string());
  }
  return names;
}

// The path is returned even when the folder or file is missing. The error_code overloads turn a
// failed lookup into false instead of an exception, so the test gets a readable failure.
std::filesystem::path Sample(const std::string& name) {
  const std::filesystem::path folder = XPS_SAMPLES_DIR;
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    ADD_FAILURE() << "the sample folder " << folder << " is missing: set XPS_SAMPLES_DIR to the folder of sample XPS files";
  } else if (!std::filesystem::is_regular_file(folder / name, error)) {
    ADD_FAILURE() << "the sample " << name << " is not in " << folder;
  }
  return folder / name;
}

namespace {

// Appends the low byte first, as ZIP requires: 0x04034b50 in 4 bytes becomes 50 4B 03 04. Bits
// above the requested width are dropped silently.
void PutLe(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i, value >>= 8) out += static_cast<char>(value & 0xFF);
}

}  // namespace

HandZip::Record HandZip::Add(const std::string& name, const std::string& content) {
  // The offset is taken before anything is appended, so it points at this entry's local header.
  // That header is 30 bytes plus the name: after a first entry "a" holding "hi", the next offset
  // is 30 + 1 + 2 = 33.
  Record record{name,
                static_cast<std::uint32_t>(
                    crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()))),
                static_cast<std::uint32_t>(content.size()), static_cast<std::uint32_t>(bytes.size()), ""};
  PutLe(bytes, 0x04034b50, 4);
  PutLe(bytes, 20, 2);    // version needed
  PutLe(bytes, 0x0800, 2);  // UTF-8 names
  PutLe(bytes, 0, 2);     // stored
  PutLe(bytes, 0, 4);     // time and date
  PutLe(bytes, record.crc, 4);
  // Compressed and uncompressed size are equal because the content is stored as it is.
  PutLe(bytes, record.size, 4);
  PutLe(bytes, record.size, 4);
  PutLe(bytes, name.size(), 2);
  // The local header has no extra field; a record's extra bytes appear only in the central
  // directory.
  PutLe(bytes, 0, 2);
  bytes += name;
  bytes += content;
  return record;
}

std::vector<HandZip::Record> HandZip::AddAll(const std::vector<Entry>& entries) {
  std::vector<Record> records;
  for (const Entry& entry : entries) records.push_back(Add(entry.name, entry.content));
  return records;
}

// Call this after the last Add, since the directory starts at the current end of the buffer. It
// writes what the records say without looking at the local headers, so a record changed in between
// gives a directory that disagrees with its entry.
void HandZip::Directory(const std::vector<Record>& records, const std::string& comment, bool zip64) {
  const std::size_t start = bytes.size();
  for (const Record& record : records) {
    PutLe(bytes, 0x02014b50, 4);
    PutLe(bytes, 0x031E, 2);  // made by Unix
    PutLe(bytes, 20, 2);
    PutLe(bytes, 0x0800, 2);
    PutLe(bytes, 0, 2);
    PutLe(bytes, 0, 4);
    PutLe(bytes, record.crc, 4);
    PutLe(bytes, record.size, 4);
    PutLe(bytes, record.size, 4);
    PutLe(bytes, record.name.size(), 2);
    PutLe(bytes, record.extra.size(), 2);
    PutLe(bytes, 0, 2);  // comment
    PutLe(bytes, 0, 2);  // disk
    PutLe(bytes, 0, 2);  // internal attributes
    // The Unix mode sits in the upper 16 bits: octal 100644, a regular file with rw-r--r--, gives
    // 0x81A40000. Readers take it as a Unix mode because of the 3 in the high byte of 0x031E.
    PutLe(bytes, 0100644u << 16, 4);
    PutLe(bytes, record.offset, 4);
    bytes += record.name;
    bytes += record.extra;
  }
  // Measured before the ZIP64 records are appended, so it covers the central headers alone.
  const std::size_t size = bytes.size() - start;
  if (zip64) {
    const std::size_t end64 = bytes.size();
    PutLe(bytes, 0x06064b50, 4);
    // Length of the rest of this record, not counting the signature and this field: 2 + 2 + 5 * 8
    // = 44.
    PutLe(bytes, 44, 8);
    PutLe(bytes, 0x031E, 2);
    PutLe(bytes, 45, 2);
    PutLe(bytes, 0, 8);  // disks
    PutLe(bytes, records.size(), 8);
    PutLe(bytes, records.size(), 8);
    PutLe(bytes, size, 8);
    PutLe(bytes, start, 8);
    // The locator lets a reader step back from the end record to the ZIP64 record, whose position
    // is end64.
    PutLe(bytes, 0x07064b50, 4);
    PutLe(bytes, 0, 4);
    PutLe(bytes, end64, 8);
    PutLe(bytes, 1, 4);
  }
  PutLe(bytes, 0x06054b50, 4);
  PutLe(bytes, 0, 4);
  // All-ones values tell a reader to use the ZIP64 record instead. They are written whenever zip64
  // is set, however small the archive, so that path can be tested without huge files.
  PutLe(bytes, zip64 ? 0xFFFF : records.size(), 2);
  PutLe(bytes, zip64 ? 0xFFFF : records.size(), 2);
  PutLe(bytes, zip64 ? 0xFFFFFFFF : size, 4);
  PutLe(bytes, zip64 ? 0xFFFFFFFF : start, 4);
  PutLe(bytes, comment.size(), 2);
  bytes += comment;
}

std::filesystem::path HandZip::Write(const std::filesystem::path& path) const {
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the path is returned.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

std::vector<std::pair<std::string, std::string>> ReadZip(const std::filesystem::path& path) {
  std::vector<std::pair<std::string, std::string>> entries;
  int code = 0;
  // ZIP_CHECKCONS adds stricter consistency checks, so an archive that a plain open would accept
  // may fail here; the result is then empty and a failure is recorded.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (archive == nullptr) {
    ADD_FAILURE() << "cannot open " << path << " (" << code << ")";
    return entries;
  }
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    std::string content(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    // An empty entry skips the read and counts as 0 bytes, which matches its size.
    zip_int64_t got = content.empty() ? 0 : zip_fread(file, content.data(), content.size());
    EXPECT_EQ(got, static_cast<zip_int64_t>(stat.size)) << stat.name;
    zip_fclose(file);
    entries.emplace_back(stat.name, content);
  }
  zip_discard(archive);
  return entries;
}

// The first match wins if a name occurs twice. A missing entry yields an empty string like an
// empty entry does, and only the recorded failure tells them apart.
std::string EntryContent(const std::filesystem::path& path, const std::string& name) {
  for (auto& [entry, content] : ReadZip(path)) {
    if (entry == name) {
      return content;
    }
  }
  ADD_FAILURE() << name << " is not in " << path;
  return {};
}

// Returns 9 fixed entries plus 3 for each page, so 2 pages give 15. With 0 pages the document part
// remains but lists no pages.
std::vector<Entry> SmallPackage(int pages) {
  const std::string ms = "http://schemas.microsoft.com/xps/2005/06/";
  // Arguments are pasted in without XML escaping, so they must not contain quotes, ampersands or
  // angle brackets.
  auto rel = [](const std::string& id, const std::string& type, const std::string& target) {
    return "<Relationship Id=\"" + id + "\" Type=\"" + type + "\" Target=\"" + target + "\"/>";
  };
  auto rels = [](const std::string& body) {
    return "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + body +
           "</Relationships>";
  };
  const std::string ticket = "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" version=\"1\"/>";
  std::vector<Entry> entries;
  // Types are assigned by extension alone, so every .xml part counts as a print ticket. "PNG"
  // still covers shared.png because package extensions are compared without regard to case.
  entries.push_back({"[Content_Types].xml",
                     "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                     "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                     "<Default Extension=\"fdseq\" ContentType=\"application/vnd.ms-package.xps-fixeddocumentsequence+xml\"/>"
                     "<Default Extension=\"fdoc\" ContentType=\"application/vnd.ms-package.xps-fixeddocument+xml\"/>"
                     "<Default Extension=\"fpage\" ContentType=\"application/vnd.ms-package.xps-fixedpage+xml\"/>"
                     "<Default Extension=\"xml\" ContentType=\"application/vnd.ms-printing.printticket+xml\"/>"
                     "<Default Extension=\"PNG\" ContentType=\"image/png\"/>"
                     "</Types>"});
  entries.push_back({"_rels/.rels", rels(rel("R1", ms + "fixedrepresentation", "/FixedDocumentSequence.fdseq"))});
  entries.push_back({"FixedDocumentSequence.fdseq",
                     "<FixedDocumentSequence xmlns=\"http://schemas.microsoft.com/xps/2005/06\">"
                     "<DocumentReference Source=\"Documents/1/FixedDocument.fdoc\"/></FixedDocumentSequence>"});
  // A part's relationships live in a _rels folder beside it, under its own name plus .rels, and
  // relative targets start from the part's folder. Here Job_PT.xml resolves to the package root.
  entries.push_back({"_rels/FixedDocumentSequence.fdseq.rels", rels(rel("T", ms + "printticket", "Job_PT.xml"))});
  entries.push_back({"Job_PT.xml", ticket});
  std::string pageList;
  for (int i = 1; i <= pages; ++i) {
    pageList += "<PageContent Source=\"Pages/" + std::to_string(i) + ".fpage\"/>";
  }
  entries.push_back({"Documents/1/FixedDocument.fdoc",
                     "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">" + pageList + "</FixedDocument>"});
  entries.push_back({"Documents/1/_rels/FixedDocument.fdoc.rels", rels(rel("T", ms + "printticket", "Doc_PT.xml"))});
  entries.push_back({"Documents/1/Doc_PT.xml", ticket});
  // The explicit length 8 covers exactly the PNG signature. The final false stores the entry
  // uncompressed when Zip writes it, and every page refers to this one image.
  entries.push_back({"Resources/shared.png", std::string("\x89PNG\r\n\x1a\n", 8) + "image bytes", false});
  for (int i = 1; i <= pages; ++i) {
    std::string n = std::to_string(i);
    // From Documents/1/Pages, three steps up reach the root for the image, while the ticket target
    // below goes up one step to Documents/1.
    entries.push_back({"Documents/1/Pages/" + n + ".fpage",
                       "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"100\" Height=\"100\">"
                       "<Path Data=\"M 0,0 L 10,0 10,10 Z\"><Path.Fill><ImageBrush ImageSource=\"../../../Resources/shared.png\" "
                       "Viewbox=\"0,0,1,1\" Viewport=\"0,0,10,10\" ViewboxUnits=\"Absolute\" ViewportUnits=\"Absolute\"/>"
                       "</Path.Fill></Path></FixedPage>"});
    entries.push_back({"Documents/1/Pages/_rels/" + n + ".fpage.rels",
                       rels(rel("T", ms + "printticket", "../Page" + n + "_PT.xml"))});
    entries.push_back({"Documents/1/Page" + n + "_PT.xml", ticket});
  }
  return entries;
}

// Passes parts from reader to writer in the order they arrive. The first failing HRESULT is
// returned at once, and CloseSender is then not called.
long Pump(PackageJob& job) {
  IXpsDocumentProvider* reader = job.Reader();
  IXpsDocumentConsumer* writer = job.Writer();
  while (true) {
    Ref<IUnknown> part;
    HRESULT hr = reader->GetXpsPart(part.Put());
    if (FAILED(hr)) {
      return hr;
    }
    // Success with a null part marks the end of the document.
    if (!part) {
      break;
    }
    Ref<IUnknown> typed;
    if (SUCCEEDED(part->QueryInterface(IID_IFixedPage, typed.PutVoid()))) {
      // typed is declared as IUnknown but holds the very pointer QueryInterface returned for
      // IFixedPage. Going through void* restores that type without adjusting the address; the
      // branches below do the same.
      hr = writer->SendFixedPage(static_cast<IFixedPage*>(static_cast<void*>(typed.Get())));
    } else if (SUCCEEDED(part->QueryInterface(IID_IFixedDocument, typed.PutVoid()))) {
      hr = writer->SendFixedDocument(static_cast<IFixedDocument*>(static_cast<void*>(typed.Get())));
    } else if (SUCCEEDED(part->QueryInterface(IID_IFixedDocumentSequence, typed.PutVoid()))) {
      hr = writer->SendFixedDocumentSequence(static_cast<IFixedDocumentSequence*>(static_cast<void*>(typed.Get())));
    } else if (SUCCEEDED(part->QueryInterface(IID_IXpsDocument, typed.PutVoid()))) {
      hr = writer->SendXpsDocument(static_cast<IXpsDocument*>(static_cast<void*>(typed.Get())));
    } else {
      // A part that answers to none of the four interfaces is forwarded as received, not dropped.
      hr = writer->SendXpsUnknown(part.Get());
    }
    if (FAILED(hr)) {
      return hr;
    }
  }
  return writer->CloseSender();
}

}  // namespace host::package::testing
