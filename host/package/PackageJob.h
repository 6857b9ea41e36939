// PackageJob: one XPS file in, one XPS file out, through the pipeline objects a filter is given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "host/package/UnnamedFiles.h"
#include "pipeline/DocumentFlow.h"

namespace host::package {

// Limits on what an input package may make us read: a ZIP bomb, or a package too big to
// be a print job. The defaults suit any real print job.
struct PackageLimits {
  std::uint64_t maxPartSize = std::uint64_t{1} << 30;       // uncompressed bytes of one part
  std::uint64_t maxTotalSize = std::uint64_t{16} << 30;     // uncompressed bytes of the whole package
  // Uncompressed / compressed, of each part (its pieces summed) and of the whole package
  // against its file size (which also catches entries that share their data) ...
  double maxCompressionRatio = 200.0;
  std::uint64_t compressionRatioFloor = std::uint64_t{1} << 20;  // ... when above this size
  std::uint64_t maxParts = 4'000'000;
  // Uncompressed bytes of a part read as XML (markup, relationships, content types): far
  // beyond any real page, and short of what the filter's own reading of a page may cost.
  std::uint64_t maxMarkupSize = std::uint64_t{256} << 20;
  // Resource dictionaries that one page may reach, through each other included.
  std::uint64_t maxResourceDictionaries = 10'000;
  // Of a part read as XML: attributes on one element, and namespace declarations in scope
  // at one (its own and its ancestors'). libxml2's time grows with the square of the first
  // and with their product; a real element has a few dozen attributes and a handful in scope.
  std::uint64_t maxAttributesPerElement = 1'024;
  std::uint64_t maxNamespaceDeclarationsInScope = 256;
  // Asked between pieces of a part being read as XML (at package open and as the filter
  // asks for parts): once it says true, the read throws PackageStopped.
  std::function<bool()> stopRequested;
};

// Anything wrong with the input or the output package. what() is one clear line that names the part.
class PackageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Commit was stopped on request: no output was put in place.
class PackageStopped : public PackageError {
 public:
  using PackageError::PackageError;
};

struct PackageStats {
  std::uint64_t pagesTotal = 0;      // pages in the input, known after Open
  std::uint64_t pagesSent = 0;
  std::uint64_t imagesReplaced = 0;  // new image parts the filter made and that were written
  std::uint64_t ticketsWritten = 0;  // new print ticket parts the filter made and that were written
  std::uint64_t bytesIn = 0, bytesOut = 0;  // file sizes (bytesOut known after Commit)
};

// Where a job's package goes.
struct PackageOutput {
  enum class Kind {
    kFile,     // `path` replaced at Commit (a link followed to its target; see ResolveOutput)
    kUnnamed,  // a file with no name, taken after Commit with PackageJob::TakeOutput
  };
  Kind kind = Kind::kFile;
  // kFile: the file. kUnnamed: the output in messages ("standard output").
  std::string name;
  // kUnnamed: where the file is made when the temporary folder can hold none (may be empty).
  std::filesystem::path fallbackFolder;

  static PackageOutput File(const std::filesystem::path& path) { return {Kind::kFile, path.string(), {}}; }
  static PackageOutput Unnamed(std::string name, std::filesystem::path fallbackFolder = {}) {
    return {Kind::kUnnamed, std::move(name), std::move(fallbackFolder)};
  }
};

class PackageJob {
 public:
  // Reads IN's ZIP directory, content types, relationships and document structure (not the
  // parts' bytes); throws PackageError. IN may be a DescriptorPath (a SpooledInput's). An
  // output file that is the input (by any name or link) is a PackageError, and so is one
  // that is not a regular file or nothing.
  static std::unique_ptr<PackageJob> Open(const std::filesystem::path& in, const PackageOutput& out,
                                          PackageLimits limits = {});
  static std::unique_ptr<PackageJob> Open(const std::filesystem::path& in, const std::filesystem::path& out,
                                          PackageLimits limits = {}) {
    return Open(in, PackageOutput::File(out), std::move(limits));
  }
  PackageJob(const PackageJob&) = delete;
  PackageJob& operator=(const PackageJob&) = delete;
  ~PackageJob();  // without Commit: removes every temporary file, leaves no output

  // COM objects; the job keeps its own reference, valid while the job lives.
  IXpsDocumentProvider* Reader();
  IXpsDocumentConsumer* Writer();
  // Called (on the filter's thread) after each part is sent, for a progress display.
  void OnProgress(std::function<void(const PackageStats&)> callback);
  // Called with each fault in the input that the job goes on past (a page's resource not in
  // the package, a page named twice, a second fixed representation), one line each, at most
  // kMaxWarnings and a last line that says more were left untold. Those found at Open come
  // first, from this call; the rest on the filter's thread as the parts are read.
  void OnWarning(std::function<void(const std::string&)> callback);
  PackageStats Stats() const;
  // After a successful run (StartOperation succeeded, CloseSender called): finishes the package
  // and puts it in place over the output file (unnamed: keeps it for TakeOutput). Throws
  // PackageError; no output on failure. `stopRequested`, when given, is asked while the
  // package is written: once it says true, Commit throws PackageStopped and writes nothing.
  void Commit(std::function<bool()> stopRequested = {});
  // An unnamed output after Commit: the finished package, open for reading at its start
  // (Stats().bytesOut long). Once only; PackageError otherwise.
  UniqueFd TakeOutput();
  // When the reader or the writer had to fail a call because of the package (a part found bad only
  // when read, a write that failed), the message to report instead of the filter's HRESULT alone.
  std::optional<std::string> Error() const;

  class State;

 private:
  explicit PackageJob(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace host::package
