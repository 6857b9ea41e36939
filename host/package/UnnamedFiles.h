// UnnamedFiles: files with no name, for a job read from or written to a stream (a pipe, a
// device, standard input or output): the input spooled, the finished output copied out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace host::package {

// Owns one descriptor and closes it on every way out.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void Reset(int fd = -1) noexcept;
  // Gives the descriptor up; the caller closes it.
  [[nodiscard]] int Release() noexcept;

 private:
  int fd_ = -1;
};

// A file open for reading and writing that has no name from the start, so that nothing of
// it outlives the process however it ends (SIGKILL included): in the temporary folder
// (TMPDIR when set, else /tmp), else in `fallbackFolder` when one is given and the temporary folder
// can hold no file. Where a file system has no unnamed files, a named one is removed at
// once. Throws PackageError naming `purpose` ("spool the job").
UniqueFd OpenUnnamedFile(const std::string& purpose, const std::filesystem::path& fallbackFolder = {});

// The name under which the file open as `fd` can be opened again by whoever wants a path
// (libzip, InputPackage::Open): /proc/self/fd/N, valid while `fd` is open.
std::filesystem::path DescriptorPath(int fd);

struct StreamCopy {
  bool stopped = false;      // `stop` became readable before the end
  std::uint64_t bytes = 0;   // written to the destination
};

// Copies `from` (from where it stands) to its end into `to`. Neither a read nor a write
// waits past `stop` (a descriptor that becomes readable when the copy must end, such as
// ShutdownSignals::Descriptor(); -1 for none): a reader that stalls, a pipe that never
// ends, a FIFO nobody drains cannot hold the job. A reader that goes away is a
// PackageError (EPIPE), not SIGPIPE. Throws PackageError "cannot read <fromName>: ..." or
// "cannot write <toName>: ...".
StreamCopy CopyStream(int from, int to, int stop, const std::string& fromName, const std::string& toName);

// A job from a stream, copied to its end into an unnamed file, since a package is read
// out of order. `path` names it for InputPackage::Open while `file` lives; `stopped` when
// `stop` came first (nothing more is to be done then).
struct SpooledInput {
  UniqueFd file;
  std::filesystem::path path;
  bool stopped = false;
};
SpooledInput SpoolInput(int from, int stop, const std::string& fromName);

// Opens an existing FIFO or character device for writing, as a stream. A FIFO with no
// reader yet is waited for, as a writer of one always waits, but never past `stop`
// (then: an empty UniqueFd). The descriptor is non-blocking, for CopyStream. Throws
// PackageError "cannot write <name>: ...".
UniqueFd OpenStreamForWriting(const std::filesystem::path& name, int stop);

// Which of standard input and output the caller closed (<&-, >&-).
struct ClosedStandardStreams {
  bool input = false;
  bool output = false;
};

// A standard descriptor left closed is taken by the next file a job opens (its signal
// pipe, its spool, its output package), and a "-" or a message meant for it goes there:
// the job then waits forever on a pipe's reading end, or writes into its own files. Each
// of 0, 1 and 2 that is closed is held by a descriptor that can be neither read nor
// written (O_PATH), so that what is meant for it fails as it would have. To be called
// first, before anything is opened.
ClosedStandardStreams HoldClosedStandardDescriptors();

}  // namespace host::package
