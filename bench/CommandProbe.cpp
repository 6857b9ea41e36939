// Preloaded into the commands the command benchmark runs, and so into every process they
// start: each process keeps its own peak resident size (VmHWM, of its own memory since
// exec, which the peak that wait4 reports is not: that one starts from the parent's at
// fork) in a file named by its pid, also for processes that end by _exit, as the decoding
// worker does. The process the benchmark started adds the Print Ticket service's merges
// by scope.
// The platform's header first: <fcntl.h> defines macros that its names would clash with.
#include "platform/printticket/PrintTicket.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<long> merges[3];
int reportFd = -1;

using MergeFunction = HRESULT (*)(HPTPROVIDER, IStream*, IStream*, EPrintTicketScope, IStream*, BSTR*);

MergeFunction NextMerge() {
  static const MergeFunction next = reinterpret_cast<MergeFunction>(
      dlsym(RTLD_NEXT, "_Z29PTMergeAndValidatePrintTicketP19PrintTicketProviderP7IStreamS2_17EPrintTicketScopeS2_PPDs"));
  return next;
}

long PeakKb() {
  char status[4096];
  const int fd = open("/proc/self/status", O_RDONLY);
  if (fd < 0) return -1;
  const ssize_t size = read(fd, status, sizeof status - 1);
  close(fd);
  if (size <= 0) return -1;
  status[size] = '\0';
  const char* field = std::strstr(status, "VmHWM:");
  return field == nullptr ? -1 : std::strtol(field + 6, nullptr, 10);
}

// One fixed-size record, rewritten in place: "peak-kB page document job".
void Report() {
  if (reportFd < 0) return;
  char record[96];
  const int length = std::snprintf(record, sizeof record, "%ld %ld %ld %ld", PeakKb(), merges[kPTPageScope].load(),
                                   merges[kPTDocumentScope].load(), merges[kPTJobScope].load());
  std::memset(record + length, ' ', sizeof record - 1 - length);
  record[sizeof record - 1] = '\n';
  if (pwrite(reportFd, record, sizeof record, 0) < 0) return;
}

__attribute__((constructor)) void Start() {
  const char* folder = std::getenv("XPSBENCH_PROBE_DIR");
  if (folder == nullptr) return;
  const std::string path = std::string(folder) + "/" + std::to_string(getpid());
  reportFd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Report();
  // A process that ends by _exit runs no destructor: its last sample stands.
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      Report();
    }
  }).detach();
}

__attribute__((destructor)) void Finish() { Report(); }

}  // namespace

HRESULT PTMergeAndValidatePrintTicket(HPTPROVIDER provider, IStream* base, IStream* delta, EPrintTicketScope scope,
                                      IStream* result, BSTR* errorMessage) noexcept {
  if (scope <= kPTJobScope) ++merges[scope];
  const MergeFunction next = NextMerge();
  if (next == nullptr) std::abort();  // preloaded into something without the service
  return next(provider, base, delta, scope, result, errorMessage);
}
