// OutputPackage: the new package as it is written: ZIP entries copied, streamed or made, then committed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "host/package/InputPackage.h"
#include "host/package/RawEntries.h"
#include "host/package/UnnamedFiles.h"
#include "host/package/ZipWriter.h"
#include "pipeline/Streams.h"

namespace host::package {

// Each entry is written to a file as it is added, so that memory holds one directory record
// per entry and nothing of their data. Commit adds "[Content_Types].xml" and "_rels/.rels"
// (first in the directory, where readers look for them; their data comes last) and writes
// the directory. The file has no name until then where the file system allows it, so that
// nothing is left of a job however it ends, SIGKILL included.
class OutputPackage {
 public:
  // Replaces `target` (a regular file or nothing, no link: see ResolveOutput) at Commit:
  // the package is written beside it, given a temporary name once complete and renamed
  // over it, so that a reader of `target` sees the old file or the new one whole. The
  // new file takes the old one's permissions and, where it may, its owner. Where
  // the folder's file system has no unnamed files, the temporary name is there from the
  // start, as the file's. Throws PackageError when nothing can be written beside `target`.
  OutputPackage(std::filesystem::path target, std::shared_ptr<InputPackage> input);
  // Into an unnamed file only (OpenUnnamedFile, with `fallbackFolder`), handed over by
  // TakeFinished after Commit: for a stream, or a host that sends the package on itself.
  // `name` names the output in messages.
  struct Unnamed {
    std::string name;
    std::filesystem::path fallbackFolder;
  };
  OutputPackage(Unnamed unnamed, std::shared_ptr<InputPackage> input);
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

  // Finishes the ZIP and puts it in place (an unnamed output: keeps it for TakeFinished).
  // `stopRequested`, when given, is asked as it goes: once it says true, Commit stops with
  // a PackageStopped and nothing is put in place.
  void Commit(const Bytes& contentTypes, const Bytes& packageRelationships,
              const std::function<bool()>& stopRequested = {});
  std::uint64_t BytesWritten() const { return bytesWritten_; }
  // An unnamed output after Commit: the finished package, open for reading at its start.
  // Once only; PackageError otherwise.
  UniqueFd TakeFinished();

 private:
  // A target that is there already: its owner (where we may give it) and its permissions
  // go to the file that replaces it, as they stay with a file cp writes over.
  void KeepTargetOwnerAndMode();
  // Gives the unnamed file beside the target a temporary name, to be renamed over it.
  void LinkBesideTarget();
  // Names the unnamed file as the target; closes it.
  void PutUnnamedInPlace();
  // The temporary name over the target.
  void Rename();

  std::filesystem::path target_;     // empty for an unnamed output
  std::string name_;                 // the output in messages
  UniqueFd folder_;                  // the target's folder, where every name is made
  std::string leaf_;                 // the target's name in folder_
  std::string temporary_;            // the name the file has in folder_, while it has one
  std::shared_ptr<InputPackage> input_;
  UniqueFd file_;
  bool unnamed_ = false;             // file_ has no name (yet)
  std::unique_ptr<ZipWriter> zip_;
  std::unique_ptr<RawEntries> raw_;   // made at the first copy
  bool committed_ = false;
  std::uint64_t bytesWritten_ = 0;
};

}  // namespace host::package
