// The decoding worker's confinement: its limits and its one allow-list of system calls.
//
// jxrlib and Little CMS read bytes chosen by whoever sent the job, and jxrlib is known to
// fault on corrupted data. A worker taken over through such a fault may still do only what
// a decode does: take requests (fd 0) and read the image each brings (fd 3), write bands
// (fd 1) and messages (fd 2), manage its
// own memory, run threads of its own and end. Everything else ends the process, which the
// caller reports as a bad image, as it does any other death of the worker.
#include "WorkerSandbox.h"
#include "../WorkerThread.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <initializer_list>

#include <fcntl.h>
#include <linux/close_range.h>
#include <malloc.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

// The sanitizers' runtimes reserve terabytes of shadow memory, need a few more calls when
// they report, and are told apart here from the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define XPS_WORKER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define XPS_WORKER_SANITIZED 1
#endif
#endif

namespace platform::imaging {
namespace {

// Standard input, output and error, and the image being decoded.
constexpr rlim_t kDescriptors = 4;
// The lowest real-time signal, which the C library keeps for itself with the next.
constexpr int kLibcCancelSignal = 32;
// What the C library's pthread_create passes to clone (seen with strace on glibc 2.36): a
// thread of this process, with its own TLS and its id written for join.
constexpr scmp_datum_t kThreadCloneFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
                                           CLONE_SYSVSEM | CLONE_SETTLS | CLONE_PARENT_SETTID |
                                           CLONE_CHILD_CLEARTID;

// Comparisons of a call's argument `index` (libseccomp's macros leave a field out, which
// the compilers warn of).
scmp_arg_cmp Equal(unsigned index, scmp_datum_t value) { return {index, SCMP_CMP_EQ, value, 0}; }
scmp_arg_cmp Masked(unsigned index, scmp_datum_t mask, scmp_datum_t value) {
  return {index, SCMP_CMP_MASKED_EQ, mask, value};
}

bool Limit(int resource, rlim_t value) {
  const rlimit limit{value, value};
  return setrlimit(resource, &limit) == 0;
}

// One allow-list, grouped by purpose; a rule with comparisons allows the call only when
// all of them hold, and several rules for one call allow it when any does.
class Policy {
 public:
  Policy() : context_(seccomp_init(SCMP_ACT_KILL_PROCESS)) {}
  ~Policy() {
    if (context_ != nullptr) seccomp_release(context_);
  }
  Policy(const Policy&) = delete;
  Policy& operator=(const Policy&) = delete;

  void Allow(int call) {
    if (context_ != nullptr && seccomp_rule_add(context_, SCMP_ACT_ALLOW, call, 0) != 0) failed_ = true;
  }
  void Allow(int call, scmp_arg_cmp first) {
    if (context_ != nullptr && seccomp_rule_add(context_, SCMP_ACT_ALLOW, call, 1, first) != 0) failed_ = true;
  }
  void Allow(int call, scmp_arg_cmp first, scmp_arg_cmp second) {
    if (context_ != nullptr && seccomp_rule_add(context_, SCMP_ACT_ALLOW, call, 2, first, second) != 0)
      failed_ = true;
  }
  // The call fails with `error` instead of ending the process.
  void Refuse(int call, int error) {
    if (context_ != nullptr && seccomp_rule_add(context_, SCMP_ACT_ERRNO(error), call, 0) != 0) failed_ = true;
  }
  // The call on any of `descriptors` (its first argument).
  void AllowOn(int call, std::initializer_list<int> descriptors) {
    for (const int fd : descriptors) Allow(call, Equal(0, static_cast<scmp_datum_t>(fd)));
  }

  bool Load() { return context_ != nullptr && !failed_ && seccomp_load(context_) == 0; }

 private:
  scmp_filter_ctx context_;
  bool failed_ = false;
};

void AllowDecoding(Policy& policy) {
  // Memory. No executable memory, and no mapping of a file: the input is read, not mapped.
  policy.Allow(SCMP_SYS(brk));
  policy.Allow(SCMP_SYS(mmap), Masked(3, MAP_ANONYMOUS, MAP_ANONYMOUS),
               Masked(2, PROT_EXEC, 0));
  policy.Allow(SCMP_SYS(mprotect), Masked(2, PROT_EXEC, 0));
  policy.Allow(SCMP_SYS(munmap));
  policy.Allow(SCMP_SYS(mremap));
  // The allocators' advice; not the kinds that reach beyond the process's own pages
  // (poisoning, merging, for which a privileged worker would otherwise qualify).
  for (const int advice : {MADV_NORMAL, MADV_RANDOM, MADV_SEQUENTIAL, MADV_WILLNEED, MADV_DONTNEED, MADV_FREE,
                           MADV_HUGEPAGE, MADV_NOHUGEPAGE, MADV_DONTDUMP, MADV_DODUMP})
    policy.Allow(SCMP_SYS(madvise), Equal(2, static_cast<scmp_datum_t>(advice)));

  // Its descriptors: requests in, each with its image's descriptor (3 while it is decoded,
  // then closed), the bands out (handed to the pipe or written), messages.
  policy.AllowOn(SCMP_SYS(recvmsg), {0});
  policy.AllowOn(SCMP_SYS(pread64), {3});
  policy.AllowOn(SCMP_SYS(close), {3});
  policy.AllowOn(SCMP_SYS(write), {1, 2});
  policy.AllowOn(SCMP_SYS(writev), {1, 2});
  policy.AllowOn(SCMP_SYS(vmsplice), {1});
  policy.Allow(SCMP_SYS(fcntl), Equal(0, 1), Equal(1, F_GETPIPE_SZ));

  // The end, including abort's: it blocks signals and sends itself SIGABRT.
  policy.Allow(SCMP_SYS(exit));
  policy.Allow(SCMP_SYS(exit_group));
  policy.Allow(SCMP_SYS(rt_sigreturn));
  policy.Allow(SCMP_SYS(rt_sigprocmask));
  policy.Allow(SCMP_SYS(getpid));
  policy.Allow(SCMP_SYS(gettid));
  policy.Allow(SCMP_SYS(tgkill), Equal(0, static_cast<scmp_datum_t>(getpid())));
  policy.Allow(SCMP_SYS(restart_syscall));

  // Threads of its own, to decode and convert at once: clone with exactly the flags the C
  // library's pthread_create passes, a thread sharing everything with this process and
  // signalling nothing at its end. fork, vfork and any other clone (a new process, however
  // much it shares) are still fatal. The kernel reads only the low 32 bits of the flags, the
  // exit signal in the lowest byte among them, so those are compared whole. clone3's flags
  // lie behind a pointer, which a filter cannot read: it is refused as a kernel without it
  // refuses it, and the C library then falls back on clone.
  policy.Allow(SCMP_SYS(clone), Masked(0, 0xFFFFFFFFu, kThreadCloneFlags));
  policy.Refuse(SCMP_SYS(clone3), ENOSYS);
  // What a new thread asks of the kernel as it starts (its robust futex list, its restartable
  // sequences area), and the C library's look at which processors the process may use.
  policy.Allow(SCMP_SYS(set_robust_list));
  policy.Allow(SCMP_SYS(rseq));
  policy.Allow(SCMP_SYS(sched_getaffinity));
  // The C library's own handlers for its two internal signals (the first two real-time
  // ones, below what SIGRTMIN names), set as the first thread starts.
  for (const int signal : {kLibcCancelSignal, kLibcCancelSignal + 1})
    policy.Allow(SCMP_SYS(rt_sigaction), Equal(0, static_cast<scmp_datum_t>(signal)));

  // The C and C++ runtimes' locks and clocks (the clocks mostly without a call at all).
  policy.Allow(SCMP_SYS(futex));
  policy.Allow(SCMP_SYS(clock_gettime));
  policy.Allow(SCMP_SYS(gettimeofday));
  policy.Allow(SCMP_SYS(sched_yield));

#if defined(XPS_WORKER_SANITIZED)
  // What the sanitizers' runtimes do besides: AddressSanitizer looks at its signal stack as
  // the process ends. Never open, exec or fork: a report, which would read /proc/self/maps
  // and start the symbolizer, ends the worker as the fault it reports would have, and leak
  // detection, whose stop-the-world clones and traces, is off in the worker.
  policy.Allow(SCMP_SYS(sigaltstack));
  // ThreadSanitizer's runtime starts a thread of its own with the first one the worker
  // starts, which sleeps between its rounds.
  policy.Allow(SCMP_SYS(nanosleep));
  policy.Allow(SCMP_SYS(clock_nanosleep));
#endif
}

}  // namespace

rlim_t WorkerCpuSeconds(const JxrWorkerDemand& demand) { return static_cast<rlim_t>(JxrWorkerCpuSeconds(demand)); }

std::uint64_t WorkerAddressSpaceLimit(const JxrWorkerDemand& demand) { return JxrWorkerAddressSpace(demand); }

bool ConfineWorker(const JxrWorkerDemand& demand) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // The caller opened none but these; whatever a runtime or a library opened goes too.
  if (close_range(3, ~0u, 0) != 0) return false;
  // The number of processes is left as it is: the limit counts every task of the user, the
  // worker's own threads among them, so that 0 would keep a worker run by any user but root
  // from starting its threads, and no value can be "this many more than now" for a user whose
  // other processes come and go. The system-call filter is what keeps the worker from making
  // a process, whatever the limit: no clone but a thread's gets through it.
  if (!Limit(RLIMIT_CORE, 0) || !Limit(RLIMIT_FSIZE, 0) || !Limit(RLIMIT_NOFILE, kDescriptors) ||
      !Limit(RLIMIT_CPU, static_cast<rlim_t>(std::max(kJxrWorkerLifeCpuSeconds, JxrWorkerCpuSeconds(demand)))))
    return false;
#if !defined(XPS_WORKER_SANITIZED)
  // The allocator would give each thread that allocates an arena of its own, each reserving
  // 64 MiB of address space, which the limit below has no room for (an arena that cannot be
  // made leaves the allocator mapping every block on its own): one arena for all, since the
  // threads allocate next to nothing once they run.
  if (mallopt(M_ARENA_MAX, 1) != 1) return false;
  // Under a sanitizer the shadow memory alone is far beyond any limit worth setting, so
  // there the address space is left as it is.
  if (!Limit(RLIMIT_AS, WorkerAddressSpaceLimit(demand))) return false;
#endif
  Policy policy;
  AllowDecoding(policy);
  return policy.Load();
}

}  // namespace platform::imaging
