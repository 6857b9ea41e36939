#include "host/cups/SchedulerMessages.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "host/cli/LineEscaping.h"

namespace host::cups {
namespace {

// A descriptor above the standard three, so that a process started with one of them
// closed cannot have us hand out its number twice.
int AboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

}  // namespace

std::string SchedulerLine(std::string_view prefix, std::string_view text) {
  return cli::EscapedLine(std::string(prefix) + ": ", text, kMaxSchedulerLine);
}

SchedulerMessages::SchedulerMessages() {
  const auto fail = [this](const char* what) {
    const int code = errno;
    for (int fd : {scheduler_, captured_, stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
    throw std::runtime_error(std::string("cannot ") + what + ": " + std::strerror(code));
  };
  scheduler_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (scheduler_ < 0) scheduler_ = AboveStandard(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (scheduler_ < 0) fail("keep standard error");
  int capture[2];
  if (pipe2(capture, O_CLOEXEC) != 0) fail("make a pipe for standard error");
  captured_ = AboveStandard(capture[0]);
  const int writeEnd = AboveStandard(capture[1]);
  if (captured_ < 0 || writeEnd < 0 || fcntl(captured_, F_SETFL, O_NONBLOCK) != 0) {
    if (writeEnd >= 0) close(writeEnd);
    fail("make a pipe for standard error");
  }
  if (pipe2(stop_, O_CLOEXEC) != 0) {
    close(writeEnd);
    fail("make a pipe");
  }
  std::fflush(stderr);
  // dup2 leaves descriptor 2 open across exec, so that children write to the pipe too.
  if (dup2(writeEnd, STDERR_FILENO) < 0) {
    close(writeEnd);
    fail("redirect standard error");
  }
  close(writeEnd);
  try {
    passer_ = std::thread([this] { PassOn(); });
  } catch (...) {
    dup2(scheduler_, STDERR_FILENO);
    errno = EAGAIN;
    fail("start a thread for standard error");
  }
}

SchedulerMessages::~SchedulerMessages() {
  std::fflush(stderr);
  // What is in the pipe stays there for the thread to read; what comes after goes nowhere.
  if (const int null = open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    dup2(null, STDERR_FILENO);
    close(null);
  }
  const char stop = 1;
  while (write(stop_[1], &stop, 1) < 0 && errno == EINTR) {
  }
  passer_.join();
  for (int fd : {scheduler_, captured_, stop_[0], stop_[1]}) close(fd);
}

void SchedulerMessages::WaitUntilRead(std::chrono::milliseconds limit) {
  struct stat info {};
  if (fstat(scheduler_, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A pipe's unread bytes, seen from its writing end too. Every filter of the job and its
  // backend share it, so it may not empty; the limit ends the wait then.
  for (int unread = 0; ioctl(scheduler_, FIONREAD, &unread) == 0 && unread > 0;) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void SchedulerMessages::Write(std::string_view prefix, std::string_view text) {
  const std::string line = SchedulerLine(prefix, text);
  const std::lock_guard<std::mutex> lock(writing_);
  for (std::size_t sent = 0; sent < line.size();) {
    const ssize_t wrote = write(scheduler_, line.data() + sent, line.size() - sent);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd writable{scheduler_, POLLOUT, 0};
        poll(&writable, 1, -1);
        continue;
      }
      return;
    }
    sent += static_cast<std::size_t>(wrote);
  }
}

void SchedulerMessages::PassOn() {
  // A line longer than any we write is kept only as far as it can be shown; the rest is
  // passed over up to its end.
  std::string pending;
  bool overflowed = false;
  const auto flush = [&] {
    if (!pending.empty() || overflowed) Write("DEBUG", pending);
    pending.clear();
    overflowed = false;
  };
  // Reads what the pipe holds now; false at its end.
  const auto drain = [&]() -> bool {
    char buffer[4096];
    for (;;) {
      const ssize_t got = read(captured_, buffer, sizeof buffer);
      if (got == 0) return false;
      if (got < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN;
      }
      for (const char c : std::string_view(buffer, static_cast<std::size_t>(got))) {
        if (c == '\n') {
          flush();
        } else if (pending.size() <= kMaxSchedulerLine) {
          pending.push_back(c);
        } else {
          overflowed = true;
        }
      }
    }
  };
  for (;;) {
    pollfd watched[2] = {{captured_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[0].revents != 0 && !drain()) break;
    if (watched[1].revents != 0) {
      drain();
      break;
    }
  }
  flush();
}

}  // namespace host::cups
