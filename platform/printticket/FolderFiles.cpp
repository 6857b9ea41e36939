// Finding a folder in a directory's listing and reading its files.
#include "FolderFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace platform::printticket {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct DirClose {
  void operator()(DIR* dir) const { closedir(dir); }
};

bool Listed(int directoryFd, const std::string& name) {
  // fdopendir takes over the descriptor it is given; the directory's own one stays ours.
  FileDescriptor listingFd(dup(directoryFd));
  if (listingFd.Get() < 0) return false;
  std::unique_ptr<DIR, DirClose> listing(fdopendir(listingFd.Get()));
  if (!listing) return false;
  listingFd.Release();
  while (const dirent* entry = readdir(listing.get())) {
    if (name == entry->d_name) return true;
  }
  return false;
}

}  // namespace

Folder::~Folder() { close(fd_); }

std::unique_ptr<Folder> Folder::OpenEntry(const std::string& directory, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return nullptr;
  FileDescriptor directoryFd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directoryFd.Get() < 0 || !Listed(directoryFd.Get(), name)) return nullptr;
  // The name is one entry of this directory with no separator in it, so this opens
  // exactly that entry (or the folder a link there points to).
  FileDescriptor folder(openat(directoryFd.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() < 0) return nullptr;
  return std::unique_ptr<Folder>(new Folder(folder.Release()));
}

Folder::ReadResult Folder::Open(std::string_view fileName, std::size_t limit, int* fd, FileStamp* stamp) const {
  *fd = -1;
  // O_NONBLOCK: a FIFO planted under the name must not hang the open; it is refused below.
  FileDescriptor file(openat(fd_, std::string(fileName).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.Get() < 0) return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
  struct stat info {};
  if (fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return ReadResult::Failed;
  if (static_cast<std::uint64_t>(info.st_size) > limit) return ReadResult::Failed;
  constexpr long long kNs = 1'000'000'000;
  *stamp = FileStamp{static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino),
                     static_cast<long long>(info.st_size), info.st_mtim.tv_sec * kNs + info.st_mtim.tv_nsec,
                     info.st_ctim.tv_sec * kNs + info.st_ctim.tv_nsec};
  *fd = file.Release();
  return ReadResult::Read;
}

Folder::ReadResult Folder::StampFile(std::string_view fileName, std::size_t limit, FileStamp* stamp) const {
  *stamp = {};
  int fd = -1;
  const ReadResult result = Open(fileName, limit, &fd, stamp);
  const FileDescriptor closing(fd);
  return result;
}

Folder::ReadResult Folder::ReadFile(std::string_view fileName, std::size_t limit, std::string* bytes,
                                    FileStamp* stamp) const {
  bytes->clear();
  *stamp = {};
  int opened = -1;
  const ReadResult result = Open(fileName, limit, &opened, stamp);
  const FileDescriptor fd(opened);
  if (result != ReadResult::Read) return result;

  char chunk[65536];
  for (;;) {
    const ssize_t got = read(fd.Get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ReadResult::Failed;
    }
    if (got == 0) return ReadResult::Read;
    if (bytes->size() + static_cast<std::size_t>(got) > limit) return ReadResult::Failed;
    bytes->append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace platform::printticket
