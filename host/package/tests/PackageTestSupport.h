// Test support for the package layer: small packages made with libzip, output read back, a pump.
#pragma once

#include <zip.h>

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
