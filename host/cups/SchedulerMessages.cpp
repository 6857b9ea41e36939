#include "host/cups/SchedulerMessages.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace host::cups {
namespace {

// The length of the well-formed UTF-8 character at the start of `text`, or 0 when its
// first byte does not start one (a stray continuation byte, an overlong form, a
// surrogate, a code point beyond U+10FFFF, a character cut short).
std::size_t CharacterLength(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return length;
}

// Whether the character at the start of `text`, `length` bytes of well-formed UTF-8, is one
// that changes how the rest of a line is shown instead of showing itself: the C1 controls
// (U+0080 to U+009F, a terminal acts on U+009B as on ESC [), the line and paragraph
// separators and the marks, embeddings, overrides and isolates of bidirectional text, with
// which a name could read as other words in a log or a printer's state message.
bool ChangesTheLine(std::string_view text, std::size_t length) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (length == 2) return (at(0) == 0xC2 && at(1) <= 0x9F) || (at(0) == 0xD8 && at(1) == 0x9C);
  if (length != 3 || at(0) != 0xE2) return false;
  if (at(1) == 0x80) return at(2) == 0x8E || at(2) == 0x8F || (at(2) >= 0xA8 && at(2) <= 0xAE);
  return at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9;
}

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
  std::string line;
  line.reserve(std::min(kMaxSchedulerLine, prefix.size() + 3 + text.size() * 4));
  line.append(prefix).append(": ");
  const std::size_t room = kMaxSchedulerLine - 1;  // the newline
  std::size_t cutAt = line.size();  // the last character's end that leaves room for the mark
  bool cut = false;
  while (!text.empty()) {
    char escaped[5];
    std::string_view token;
    std::size_t consumed = CharacterLength(text);
    const auto byte = static_cast<unsigned char>(text[0]);
    if (consumed != 0 && byte >= 0x20 && byte != 0x7F && !ChangesTheLine(text, consumed)) {
      token = text.substr(0, consumed);
    } else {
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      token = std::string_view(escaped, 4);
      consumed = 1;
    }
    if (line.size() + token.size() > room) {
      cut = true;
      break;
    }
    line.append(token);
    if (line.size() + kCutMark.size() <= room) cutAt = line.size();
    text.remove_prefix(consumed);
  }
  if (cut) {
    line.resize(cutAt);
    line.append(kCutMark);
  }
  line.push_back('\n');
  return line;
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
