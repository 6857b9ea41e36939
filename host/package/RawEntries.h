// RawEntries: where the input's ZIP entries keep their data, and the check of an entry copied as it is.
#pragma once

#include <zlib.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/package/InputPackage.h"
#include "host/package/ZipDirectory.h"
#include "host/package/ZipWriter.h"

namespace host::package {

// libzip reads the input but does not say where an entry's data starts; the input's
// ZipDirectory holds the offsets of the local headers, and this reads each local header when
// its entry is copied.
class RawEntries {
 public:
  // The central directory is read so many bytes at a time.
  static constexpr std::size_t kDirectoryChunk = ZipDirectory::kChunk;

  // `input` must outlive this.
  explicit RawEntries(const InputPackage& input);
  ~RawEntries();
  RawEntries(const RawEntries&) = delete;
  RawEntries& operator=(const RawEntries&) = delete;

  // The data of the entry, its size and CRC as the central directory says; `part` names it
  // in messages. A small entry is read with its header, and held (RawEntryData::held) until
  // the next Locate. Throws PackageError when the local header is not where the directory
  // puts it, or disagrees with the directory's record (name, method, CRC, sizes).
  RawEntryData Locate(const ZipEntry& entry, const std::string& part);
  // Copies the entry into `zip` under `name`, checked on the way: a stored entry's CRC is
  // computed as it is copied, a deflated one is inflated for its size and CRC (on a thread of
  // its own for a large entry, while this one copies, so that both take the time of the
  // longer). What is copied without being read must be as sound as what is read: a failed
  // check throws PackageError naming `part`, and the entry must not be kept.
  void CopyChecked(ZipWriter& zip, std::string_view name, const RawEntryData& data, const std::string& part);

 private:
  void ReadAt(std::uint64_t offset, void* data, std::size_t size, const char* what) const;
  void CheckLocalHeader(const ZipEntry& entry, const unsigned char* header, const std::string& part) const;
  void CheckDeflated(const RawEntryData& data, const std::string& part);
  void CheckDeflatedWhole(const RawEntryData& data, const std::string& part);
  void CheckDeflatedStreaming(const RawEntryData& data, const std::string& part);
  void Helper();

  const InputPackage& input_;
  const ZipDirectory& directory_;
  int descriptor_;
  std::uint64_t fileSize_ = 0;
  // Reused from entry to entry; at most kWholeLimit each, and only as large as the largest
  // entry checked whole so far.
  struct Scratch {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t capacity = 0;
    unsigned char* Get(std::size_t size);
  };
  Scratch in_, out_, held_;
  struct Decompressor;
  std::unique_ptr<Decompressor> decompressor_;
  // The helper thread of CheckWhile, started at its first use; one check at a time.
  std::thread helper_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const RawEntryData* job_ = nullptr;
  const std::string* jobPart_ = nullptr;
  bool jobDone_ = false;
  bool quit_ = false;
  std::exception_ptr jobError_;
};

}  // namespace host::package
