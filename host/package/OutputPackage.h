// OutputPackage: the new package as it is written: ZIP entries copied, streamed or made, then committed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "host/package/InputPackage.h"
#include "host/package/RawEntries.h"
#include "host/package/ZipWriter.h"
#include "pipeline/Streams.h"

namespace host::package {

// Each entry is written to a temporary file beside the target as it is added, so that
// memory holds one directory record per entry and nothing of their data. Commit adds
// "[Content_Types].xml" and "_rels/.rels" (first in the directory, where readers look for
// them; their data comes last), writes the directory and renames the file into place.
class OutputPackage {
 public:
  // Throws PackageError when nothing can be written beside `target`.
  OutputPackage(std::filesystem::path target, std::shared_ptr<InputPackage> input);
  ~OutputPackage();  // without Commit: nothing is left on disk
  OutputPackage(const OutputPackage&) = delete;
  OutputPackage& operator=(const OutputPackage&) = delete;

  // The input part's compressed data as it is, once it is checked (an interleaved part is
  // put back together and deflated once as it is read, and so is one in another compression
  // than deflate).
  WrittenContent AddCopy(const PackagePart& part);
  WrittenContent AddBytes(const std::string& name, const Bytes& bytes, bool compress);
  // Writes the stream's bytes to its end (a stream that never ends is a PackageError).
  WrittenContent AddStream(const std::string& name, IPrintReadStream* stream, bool compress);
  // Reads a stream to its end for its size and CRC only.
  static WrittenContent Digest(IPrintReadStream* stream, const std::string& name);
  static WrittenContent Digest(const Bytes& bytes);
  static WrittenContent Digest(const InputPackage& input, const PackagePart& part);

  // Finishes the ZIP and renames it into place. `stopRequested`, when given, is asked as
  // it goes: once it says true, Commit stops with a PackageStopped and nothing is put in place.
  void Commit(const Bytes& contentTypes, const Bytes& packageRelationships,
              const std::function<bool()>& stopRequested = {});
  std::uint64_t BytesWritten() const { return bytesWritten_; }

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  std::shared_ptr<InputPackage> input_;
  int file_ = -1;
  std::unique_ptr<ZipWriter> zip_;
  std::unique_ptr<RawEntries> raw_;   // made at the first copy
  bool committed_ = false;
  std::uint64_t bytesWritten_ = 0;
};

}  // namespace host::package
