/*
 * Catches SIGINT and SIGTERM in a handler that records the first one and writes a byte to a pipe.
 * The handler is given no object, so the number and the write end live in process-wide atomics,
 * which the constructor sets before it installs the handler. The destructor goes the other way:
 * the old handlers come back first, then the pipe is closed.
 */
#include "host/cli/ShutdownSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace host::cli {
namespace {

std::atomic<int> g_writeEnd{-1};
std::atomic<int> g_received{0};
std::atomic<bool> g_alive{false};

void OnSignal(int number) {
  // The interrupted code may be about to read errno, which write can change.
  const int savedErrno = errno;
  int expected = 0;
  // Only the first signal gets in: SIGINT (2) followed by SIGTERM (15) leaves 2 and a single byte
  // in the pipe.
  if (g_received.compare_exchange_strong(expected, number)) {
    const int writeEnd = g_writeEnd.load();
    if (writeEnd >= 0) {
      const char byte = static_cast<char>(number);
      [[maybe_unused]] const ssize_t written = write(writeEnd, &byte, 1);
    }
  }
  errno = savedErrno;
}

}  // namespace

ShutdownSignals::ShutdownSignals() {
  // The handler's state is the process's: a second instance would steal the first one's signals.
  if (g_alive.exchange(true)) {
    throw std::logic_error("signals are already being watched in this process");
  }
  int ends[2];
  // O_NONBLOCK keeps the handler's write from waiting on a full pipe.
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_alive.store(false);
    throw std::runtime_error(std::string("cannot make the signal pipe: ") + std::strerror(errno));
  }
  readEnd_ = ends[0];
  g_received.store(0);
  g_writeEnd.store(ends[1]);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previousInterrupt_);
  sigaction(SIGTERM, &action, &previousTerminate_);
}

ShutdownSignals::~ShutdownSignals() {
  sigaction(SIGINT, &previousInterrupt_, nullptr);
  sigaction(SIGTERM, &previousTerminate_, nullptr);
  const int writeEnd = g_writeEnd.exchange(-1);
  close(writeEnd);
  close(readEnd_);
  g_alive.store(false);
}

int ShutdownSignals::Received() const { return g_received.load(); }

}  // namespace host::cli
