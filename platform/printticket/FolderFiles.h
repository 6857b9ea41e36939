// Finding a folder by an exact match in a directory's listing, and reading the files in it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::printticket {

// What identifies a file's content without reading it: a file replaced, rewritten or
// touched gets another stamp.
struct FileStamp {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  long long size = 0;
  long long modifiedNs = 0;
  long long changedNs = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// An open folder. Kept apart from the platform headers: the POSIX ones define names
// (LOCK_WRITE) that the stream header declares too.
class Folder {
 public:
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // The entry of `directory` whose name is exactly `name`, found by listing the
  // directory, never by building a path from the name. Null when there is none or it
  // is not a folder. `name` must not hold a separator or be "." or "..".
  static std::unique_ptr<Folder> OpenEntry(const std::string& directory, const std::string& name);

  enum class ReadResult { Read, Missing, Failed };
  // Reads the regular file `fileName` of this folder, with the stamp of what was read;
  // Failed also for one larger than `limit` bytes.
  ReadResult ReadFile(std::string_view fileName, std::size_t limit, std::string* bytes, FileStamp* stamp) const;
  // The same answer without reading: Read with the file's stamp now.
  ReadResult StampFile(std::string_view fileName, std::size_t limit, FileStamp* stamp) const;

 private:
  ReadResult Open(std::string_view fileName, std::size_t limit, int* fd, FileStamp* stamp) const;

  explicit Folder(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace platform::printticket
