#include "host/cli/FilterRun.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace host::cli {
namespace {

// The run thread's way of waking the watcher when StartOperation returns.
class DonePipe {
 public:
  DonePipe() {
    if (pipe2(ends_, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
  }
  ~DonePipe() {
    close(ends_[0]);
    close(ends_[1]);
  }
  DonePipe(const DonePipe&) = delete;
  DonePipe& operator=(const DonePipe&) = delete;

  int ReadEnd() const { return ends_[0]; }
  void Signal() {
    const char byte = 1;
    while (write(ends_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  int ends_[2] = {-1, -1};
};

}  // namespace

FilterRunResult RunFilter(IPrintPipelineFilter* filter, const PipelineConnections& connections,
                          const ShutdownSignals* signals, const std::function<void()>& afterShutdown) {
  FilterRunResult result;
  result.initialize = filter->InitializeFilter(connections.communicator, connections.bag, connections.control);
  if (FAILED(result.initialize)) {
    return result;
  }

  DonePipe done;
  std::thread run([&] {
    result.start = filter->StartOperation();
    done.Signal();
  });

  pollfd watched[2] = {{done.ReadEnd(), POLLIN, 0}, {signals ? signals->Descriptor() : -1, POLLIN, 0}};
  bool shutdownCalled = false;
  for (;;) {
    // Once ShutdownOperation has been called the signal pipe stays readable; from then
    // on only the end of the run is worth waiting for.
    const nfds_t count = shutdownCalled || signals == nullptr ? 1 : 2;
    const int ready = poll(watched, count, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // nothing left to watch with: wait for the run below
    }
    if (watched[0].revents != 0) {
      break;
    }
    if (count == 2 && watched[1].revents != 0) {
      result.signal = signals->Received();
      filter->ShutdownOperation();
      shutdownCalled = true;
      if (afterShutdown) afterShutdown();
    }
  }
  run.join();
  return result;
}

}  // namespace host::cli
