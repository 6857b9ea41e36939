// ShutdownSignals: SIGINT and SIGTERM turned into an event that an ordinary thread can wait for.
#pragma once

#include <csignal>

namespace host::cli {

// While it lives, SIGINT and SIGTERM no longer end the process: the handler only writes
// the signal's number to a pipe (all a handler may safely do), and a thread that polls
// Descriptor() acts on it. The previous handlers come back when it goes. One at a time
// per process: making a second while one lives throws std::logic_error.
class ShutdownSignals {
 public:
  ShutdownSignals();
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Readable once a signal has arrived; the byte stays there, so every poll sees it.
  int Descriptor() const { return readEnd_; }
  // The first signal that arrived, or 0.
  int Received() const;

 private:
  int readEnd_ = -1;
  struct sigaction previousInterrupt_ {};
  struct sigaction previousTerminate_ {};
};

}  // namespace host::cli
