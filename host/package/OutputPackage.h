// OutputPackage: the new package as it is written: ZIP entries copied, spooled or made, then committed.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "host/package/InputPackage.h"
#include "pipeline/Streams.h"

namespace host::package {

// Entries are added as the parts come; their bytes stay where they are (in the input package,
// or in a spool file beside the target that is unlinked at once) until Commit writes the ZIP.
// "[Content_Types].xml" and "_rels/.rels" are the first two entries, filled at Commit.
class OutputPackage {
 public:
  // Throws PackageError when nothing can be written beside `target`.
  OutputPackage(std::filesystem::path target, std::shared_ptr<InputPackage> input);
  ~OutputPackage();  // without Commit: nothing is left on disk
  OutputPackage(const OutputPackage&) = delete;
  OutputPackage& operator=(const OutputPackage&) = delete;

  // The input part's compressed data as it is (an interleaved part is put back together and
  // compressed once). `name` is the part name ("/a/b.xml").
  WrittenContent AddCopy(const PackagePart& part);
  WrittenContent AddBytes(const std::string& name, const Bytes& bytes, bool compress);
  // Spools the stream's bytes to its end (a stream that never ends is a PackageError).
  WrittenContent AddStream(const std::string& name, IPrintReadStream* stream, bool compress);
  // Reads a stream to its end for its size and CRC only.
  static WrittenContent Digest(IPrintReadStream* stream, const std::string& name);
  static WrittenContent Digest(const Bytes& bytes);

  // Writes the ZIP to a temporary file beside the target and renames it into place.
  // `stopRequested`, when given, is asked as the archive is written: once it says true,
  // writing stops with a PackageStopped and nothing is put in place.
  void Commit(const Bytes& contentTypes, const Bytes& packageRelationships,
              const std::function<bool()>& stopRequested = {});
  std::uint64_t BytesWritten() const { return bytesWritten_; }

 private:
  struct Spooled {
    std::uint64_t offset;
    WrittenContent content;
  };
  Spooled Spool(const void* data, std::size_t size, Spooled sofar);
  // A libzip source over a slice of the spool file (it owns the slice's record).
  zip_source_t* SpooledSource(const Spooled& spooled);
  void AddSpooled(const std::string& name, Spooled spooled, bool compress);
  zip_int64_t AddEntry(const std::string& name, zip_source_t* source);
  void Replace(zip_uint64_t index, const Bytes& bytes);

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  std::shared_ptr<InputPackage> input_;
  zip_t* archive_ = nullptr;
  int spool_ = -1;
  std::uint64_t spoolSize_ = 0;
  std::uint64_t bytesWritten_ = 0;
};

}  // namespace host::package
