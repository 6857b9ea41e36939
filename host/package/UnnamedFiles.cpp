#include "host/package/UnnamedFiles.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "host/package/PackageJob.h"

namespace host::package {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// How often a writer waiting for a FIFO's reader looks again: a FIFO says nothing when one comes.
constexpr int kReaderPollMilliseconds = 20;

std::string ErrorText(int code) { return std::strerror(code); }

// An unnamed file in `folder`; -1 with errno set when it cannot hold one.
int OpenUnnamedIn(const std::filesystem::path& folder) {
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
    return fd;
  }
  std::string name = (folder / ".xpsfilter-XXXXXX").string();
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) {
    unlink(name.c_str());
  }
  return fd;
}

enum class Ready { kReady, kStopped };

// Waits until `fd` is ready for `events` (or hung up, which the next call reports) or
// `stop` is readable.
Ready WaitFor(int fd, short events, int stop, const std::string& what) {
  for (;;) {
    pollfd watched[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    if (poll(watched, stop >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      throw PackageError("cannot wait for " + what + ": " + ErrorText(errno));
    }
    if (stop >= 0 && watched[1].revents != 0) return Ready::kStopped;
    if ((watched[0].revents & POLLNVAL) != 0) throw PackageError("cannot use " + what + ": not open");
    if (watched[0].revents != 0) return Ready::kReady;
  }
}

// While it lives, SIGPIPE is held back on this thread, and one that a write raised is
// taken away as it goes: a reader gone is the write's EPIPE, not the end of the process.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHeld() {
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&previous_, SIGPIPE) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
  bool wasPending_ = false;
};

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Reset(other.Release());
  }
  return *this;
}

void UniqueFd::Reset(int fd) noexcept {
  if (fd_ >= 0) {
    close(fd_);
  }
  fd_ = fd;
}

int UniqueFd::Release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

UniqueFd OpenUnnamedFile(const std::string& purpose, const std::filesystem::path& fallbackFolder) {
  // TMPDIR as it is given: one that names no folder is the caller's to hear about (or to
  // see the fallback used), not to have replaced by /tmp unasked.
  const char* variable = std::getenv("TMPDIR");
  const std::filesystem::path temporary = variable != nullptr && *variable != '\0' ? variable : "/tmp";
  int fd = OpenUnnamedIn(temporary);
  if (fd >= 0) {
    return UniqueFd(fd);
  }
  const int first = errno;
  if (!fallbackFolder.empty()) {
    fd = OpenUnnamedIn(fallbackFolder);
    if (fd >= 0) {
      return UniqueFd(fd);
    }
    throw PackageError("cannot " + purpose + " in " + temporary.string() + " (" + ErrorText(first) + ") or in " +
                       fallbackFolder.string() + " (" + ErrorText(errno) + ")");
  }
  throw PackageError("cannot " + purpose + " in " + temporary.string() + ": " + ErrorText(first));
}

std::filesystem::path DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

StreamCopy CopyStream(int from, int to, int stop, const std::string& fromName, const std::string& toName) {
  struct stat target {};
  if (fstat(to, &target) != 0) {
    throw PackageError("cannot write " + toName + ": " + ErrorText(errno));
  }
  const int flags = fcntl(to, F_GETFL);
  const bool socket = S_ISSOCK(target.st_mode);
  // A descriptor we may not make non-blocking (standard output is shared with whoever
  // started us) waits in poll, then writes no more than a pipe that polls writable takes
  // at once: a write that blocked would not end for a signal (the handlers restart calls).
  const bool mayBlock = !S_ISREG(target.st_mode) && !socket && flags >= 0 && (flags & O_NONBLOCK) == 0;
  const std::size_t chunk = mayBlock ? PIPE_BUF : kChunk;
  const bool waitToWrite = !S_ISREG(target.st_mode);
  const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  SigpipeHeld held;
  StreamCopy copy;
  for (;;) {
    if (WaitFor(from, POLLIN, stop, fromName) == Ready::kStopped) {
      copy.stopped = true;
      return copy;
    }
    const ssize_t got = read(from, buffer.get(), kChunk);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw PackageError("cannot read " + fromName + ": " + ErrorText(errno));
    }
    if (got == 0) {
      return copy;
    }
    for (ssize_t sent = 0; sent < got;) {
      if (waitToWrite && WaitFor(to, POLLOUT, stop, toName) == Ready::kStopped) {
        copy.stopped = true;
        return copy;
      }
      const std::size_t size = std::min(chunk, static_cast<std::size_t>(got - sent));
      const ssize_t wrote = socket ? send(to, buffer.get() + sent, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                   : write(to, buffer.get() + sent, size);
      if (wrote < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw PackageError("cannot write " + toName + ": " + ErrorText(errno));
      }
      if (wrote == 0) {
        throw PackageError("cannot write " + toName + ": it takes no more bytes");
      }
      sent += wrote;
      copy.bytes += static_cast<std::uint64_t>(wrote);
    }
  }
}

SpooledInput SpoolInput(int from, int stop, const std::string& fromName) {
  SpooledInput spool;
  spool.file = OpenUnnamedFile("spool " + fromName);
  spool.stopped = CopyStream(from, spool.file.Get(), stop, fromName, "the spool of " + fromName).stopped;
  if (!spool.stopped && lseek(spool.file.Get(), 0, SEEK_SET) != 0) {
    throw PackageError("cannot read the spool of " + fromName + ": " + ErrorText(errno));
  }
  spool.path = DescriptorPath(spool.file.Get());
  return spool;
}

UniqueFd OpenStreamForWriting(const std::filesystem::path& name, int stop) {
  for (;;) {
    UniqueFd fd(open(name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd) {
      struct stat status {};
      if (fstat(fd.Get(), &status) != 0) {
        throw PackageError("cannot write " + name.string() + ": " + ErrorText(errno));
      }
      // What the name stood for when it was looked at may have been replaced since: a
      // regular file opened without truncating would be written over in place.
      if (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)) {
        throw PackageError("cannot write " + name.string() + ": it is no longer a FIFO or a character device");
      }
      return fd;
    }
    if (errno == EINTR) continue;
    if (errno != ENXIO) {
      throw PackageError("cannot write " + name.string() + ": " + ErrorText(errno));
    }
    // A FIFO without a reader yet.
    pollfd watched{stop, POLLIN, 0};
    const int ready = poll(&watched, stop >= 0 ? 1 : 0, kReaderPollMilliseconds);
    if (ready > 0) {
      return UniqueFd();
    }
    if (ready < 0 && errno != EINTR) {
      throw PackageError("cannot wait for a reader of " + name.string() + ": " + ErrorText(errno));
    }
  }
}

ClosedStandardStreams HoldClosedStandardDescriptors() {
  ClosedStandardStreams closed;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDIN_FILENO) closed.input = true;
    if (fd == STDOUT_FILENO) closed.output = true;
    // The lowest number free is this one: the ones below are open.
    const int held = open("/", O_PATH);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
  return closed;
}

}  // namespace host::package
