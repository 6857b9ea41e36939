// A thread of the decoding worker, on a small stack of its own, joined when it is destroyed.
#pragma once

// Only standard and system headers here, as in JxrDecoder.h, which this serves.
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include <pthread.h>

namespace platform::imaging {

// The worker's address space is limited, and a thread's default stack (8 MiB) would take
// more of it than the bands do; the worker's threads convert rows and wait, for which this
// is ample. WorkerAddressSpaceLimit counts it for each thread the worker may start.
inline constexpr std::size_t kWorkerThreadStackBytes = 256 * 1024;
// The most threads the worker starts besides its first: one that converts and sends the
// bands while the first decodes, and helpers that convert a band's rows with it.
inline constexpr unsigned kMaxWorkerThreads = 8;

class WorkerThread {
 public:
  WorkerThread() = default;
  ~WorkerThread() { Join(); }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Runs `run` on a new thread; false when none can be had (the system's limits on threads,
  // memory), and then nothing runs: the caller does the work itself. `run` must not throw.
  bool Start(std::function<void()> run) {
    if (started_) return false;
    auto task = std::make_unique<std::function<void()>>(std::move(run));
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    const bool made = pthread_attr_setstacksize(&attributes, kWorkerThreadStackBytes) == 0 &&
                      pthread_create(&thread_, &attributes, &Run, task.get()) == 0;
    pthread_attr_destroy(&attributes);
    if (made) task.release();
    started_ = made;
    return made;
  }

  void Join() {
    if (started_) pthread_join(thread_, nullptr);
    started_ = false;
  }

 private:
  static void* Run(void* task) {
    const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(task));
    (*owned)();
    return nullptr;
  }

  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace platform::imaging
