// Test support for the package layer: small packages made with libzip, output read back, a pump.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/package/PackageJob.h"

namespace host::package::testing {

// A file of the sample folder (the build setting XPS_SAMPLES_DIR). A missing folder or file
// fails the test that asks, saying so: the tests that read samples must not pass without them.
std::filesystem::path Sample(const std::string& name);

// One ZIP entry of a package made for a test, in archive order.
struct Entry {
  std::string name;
  std::string content;
  bool deflate = true;
};

// A scratch folder per test, removed with everything in it.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }
  // Writes the entries as a ZIP file named `name`.
  std::filesystem::path Zip(const std::string& name, const std::vector<Entry>& entries) const;
  // Every file in the folder, by name.
  std::vector<std::string> Files() const;

 private:
  std::filesystem::path dir_;
};

// A ZIP file assembled by hand, for what libzip will not write: stored entries whose local
// headers a test may change afterwards, directories of any of them, end records anywhere.
struct HandZip {
  struct Record {
    std::string name;
    std::uint32_t crc = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;  // of the local header
    std::string extra;         // the directory record's extra field
  };
  // A stored entry: its local header, then its content. Gives its directory record.
  Record Add(const std::string& name, const std::string& content);
  // Each entry as Add, in order.
  std::vector<Record> AddAll(const std::vector<Entry>& entries);
  // A directory of `records` and its end record with `comment`; with `zip64`, the ZIP64 end
  // record and its locator before it, and the end record's fields all ones.
  void Directory(const std::vector<Record>& records, const std::string& comment = "", bool zip64 = false);
  // The local header of the record, for a test to change: `at` bytes into it.
  char& Local(const Record& record, std::size_t at) { return bytes[record.offset + at]; }
  std::filesystem::path Write(const std::filesystem::path& path) const;

  std::string bytes;
};

// The entries of a ZIP file, by name in archive order, with content.
std::vector<std::pair<std::string, std::string>> ReadZip(const std::filesystem::path& path);
std::string EntryContent(const std::filesystem::path& path, const std::string& name);

// A minimal valid XPS package: one document with `pages` pages, each with a ticket and an
// image named by its markup; tickets on the sequence and the document.
std::vector<Entry> SmallPackage(int pages = 2);

// Feeds every part the reader gives straight to the writer, as a filter that changes nothing
// does, then CloseSender. The first failing HRESULT, or S_OK.
long Pump(PackageJob& job);

}  // namespace host::package::testing
