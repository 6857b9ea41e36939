// Confines the decoding worker, before it reads the image, to what a decode needs.
#pragma once

#include <cstdint>

#include <sys/resource.h>

#include "../JxrDecoder.h"

namespace platform::imaging {

// The most address space the worker may hold for a decode of `demand`: a floor for its code
// and the codec's fixed state, the data, the band buffers and codec rows, and the stacks of
// the threads it may start, up to a ceiling.
std::uint64_t WorkerAddressSpaceLimit(const JxrWorkerDemand& demand);
// The most CPU time one image of it may take: a floor, and more for the samples it may
// have to decode and convert, up to a ceiling. The caller measures it for each image; the
// kernel's limit bounds the worker's whole life.
rlim_t WorkerCpuSeconds(const JxrWorkerDemand& demand);

// Confines the calling process for good: no new privileges, every descriptor above 2
// closed, resource limits (address space and CPU time from `demand`), and a system-call
// filter under which anything a decode does not need ends the process (SIGSYS): threads of
// its own it may start, another process it may not. Call it once the descriptors are in
// place and before a byte of the image is read; it opens nothing and reads no environment.
// False when a step could not be taken: the process is then partly confined and must exit
// without decoding.
bool ConfineWorker(const JxrWorkerDemand& demand);

}  // namespace platform::imaging
