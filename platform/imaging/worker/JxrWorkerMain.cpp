// The decoding worker: jxrlib decodes one HD Photo's pixels here, apart from the process that asked.
#include "../JxrDecoder.h"
#include "WorkerSandbox.h"

#if defined(XPS_JXR_WORKER_PROBE)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#endif

// In a ThreadSanitizer build, a fault in jxrlib ends the worker with that runtime's own exit
// code (66), which would read as a worker that cannot run; it is the data's fault, so the
// worker ends as AddressSanitizer's runtime ends it (1, the data failed), and as a plain build's
// signal does (the data's fault too).
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "exitcode=1"; }
#endif
// LeakSanitizer stops the world by cloning and tracing, which the confined worker may not;
// and what jxrlib leaks ends with the process anyway.
#if defined(__SANITIZE_ADDRESS__)
#define XPS_WORKER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define XPS_WORKER_ASAN 1
#endif
#endif
#if defined(XPS_WORKER_ASAN)
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

#if !defined(XPS_JXR_WORKER_PROBE)

int main(int argc, char** argv) {
  return platform::imaging::RunJxrWorker(argc, argv, platform::imaging::ConfineWorker);
}

#else

// The tests' copy of the worker (never installed): its first argument names something it
// attempts right after it is confined, in place of decoding, before the usual arguments.
// Each attempt but "none" must end the process; one that comes back exits without the image.
namespace {

const char* g_attempt = "";

void Attempt(const char* what) {
  char byte = 0;
  if (std::strcmp(what, "open") == 0) {
    open("/dev/null", O_RDONLY);
  } else if (std::strcmp(what, "socket") == 0) {
    socket(AF_UNIX, SOCK_STREAM, 0);
  } else if (std::strcmp(what, "exec") == 0) {
    char program[] = "/bin/true";
    char* args[] = {program, nullptr};
    char* environment[] = {nullptr};
    execve(program, args, environment);
  } else if (std::strcmp(what, "fork") == 0) {
    if (fork() == 0) _exit(0);
  } else if (std::strcmp(what, "ptrace") == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
  } else if (std::strcmp(what, "executable memory") == 0) {
    mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else if (std::strcmp(what, "memory made executable") == 0) {
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) mprotect(page, 4096, PROT_READ | PROT_EXEC);
  } else if (std::strcmp(what, "read another descriptor") == 0) {
    if (read(2, &byte, 1) < 0) _exit(0);
  } else if (std::strcmp(what, "write the input") == 0) {
    if (write(0, &byte, 1) < 0) _exit(0);
  } else if (std::strcmp(what, "none") == 0) {
    return;
  }
  _exit(0);
}

bool ConfineThenAttempt(const platform::imaging::JxrWorkerDemand& demand) {
  if (!platform::imaging::ConfineWorker(demand)) return false;
  Attempt(g_attempt);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_attempt = argv[1];
  argv[1] = argv[0];
  return platform::imaging::RunJxrWorker(argc - 1, argv + 1, ConfineThenAttempt);
}

#endif
