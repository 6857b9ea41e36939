// The decoding worker: jxrlib decodes one HD Photo's pixels here, apart from the process that asked.
#include "../JxrDecoder.h"

// In a ThreadSanitizer build, a fault in jxrlib ends the worker with that runtime's own exit
// code (66), which would read as a worker that cannot run; it is the data's fault, so the
// worker ends as AddressSanitizer's runtime ends it (1, the data failed), and as a plain build's
// signal does (the data's fault too).
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "exitcode=1"; }
#endif

int main(int argc, char** argv) { return platform::imaging::RunJxrWorker(argc, argv); }
