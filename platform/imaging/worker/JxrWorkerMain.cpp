// The decoding worker: jxrlib decodes one HD Photo's pixels here, apart from the process that asked.
#include "../JxrDecoder.h"
#include "WorkerSandbox.h"

#if defined(XPS_JXR_WORKER_PROBE)
#include <fcntl.h>
#include <linux/sched.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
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

// What a clone made here runs, should one be let through: it ends at once.
int EndAtOnce(void*) { _exit(0); }

// A clone of `flags` on a stack of its own; the caller ends the process if it comes back.
void CloneWith(int flags) {
  static char stack[64 * 1024] __attribute__((aligned(16)));
  clone(EndAtOnce, stack + sizeof stack, flags, nullptr);
}

void* Touch(void* memory) {
  // Some work with memory of its own on the thread, as a converting thread does.
  void* block = std::malloc(1 << 20);
  if (block != nullptr) std::memset(block, 1, 1 << 20);
  std::free(block);
  return memory;
}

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
  } else if (std::strcmp(what, "vfork") == 0) {
    if (vfork() == 0) _exit(0);
  } else if (std::strcmp(what, "clone a process") == 0) {
    CloneWith(SIGCHLD);
  } else if (std::strcmp(what, "clone a process sharing memory") == 0) {
    CloneWith(CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_SYSVSEM | SIGCHLD);
  } else if (std::strcmp(what, "clone a thread of other flags") == 0) {
    CloneWith(CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM);
  } else if (std::strcmp(what, "clone3") == 0) {
    // Refused as unknown to the kernel; a process made here would end the decode.
    clone_args args{};
    args.exit_signal = SIGCHLD;
    const long made = syscall(SYS_clone3, &args, sizeof args);
    if (made == 0) _exit(0);
    if (made < 0 && errno == ENOSYS) return;
  } else if (std::strcmp(what, "threads") == 0) {
    // Threads as the worker starts them (a small stack) and as a library would (the
    // default one); the decode goes on only when both ran and were joined.
    pthread_attr_t small;
    pthread_attr_init(&small);
    pthread_attr_setstacksize(&small, 256 * 1024);
    pthread_t threads[2];
    int marks[2] = {1, 2};
    const bool started = pthread_create(&threads[0], &small, Touch, &marks[0]) == 0 &&
                         pthread_create(&threads[1], nullptr, Touch, &marks[1]) == 0;
    pthread_attr_destroy(&small);
    void* ended[2] = {nullptr, nullptr};
    if (started && pthread_join(threads[0], &ended[0]) == 0 && pthread_join(threads[1], &ended[1]) == 0 &&
        ended[0] == &marks[0] && ended[1] == &marks[1])
      return;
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
  } else if (std::strcmp(what, "pread another descriptor") == 0) {
    // Only the image's own descriptor is read at an offset, and only it is closed.
    if (pread(0, &byte, 1, 0) < 0) _exit(0);
  } else if (std::strcmp(what, "close another descriptor") == 0) {
    close(1);
  } else if (std::strcmp(what, "receive on another descriptor") == 0) {
    iovec data{&byte, 1};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    recvmsg(1, &message, MSG_DONTWAIT);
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
