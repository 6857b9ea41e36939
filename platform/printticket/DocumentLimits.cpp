// The process's budgets on one document.
#include "DocumentLimits.h"

#include <mutex>

namespace platform::printticket {
namespace {

// Holds the process's one set of limits behind a mutex. The getter returns a copy, so a caller's
// four numbers come from the same setting.
std::mutex g_lock;
PTDocumentLimits g_limits = kPTDefaultDocumentLimits;

}  // namespace

void SetDocumentLimits(const PTDocumentLimits* limits) {
  std::lock_guard guard(g_lock);
  g_limits = limits != nullptr ? *limits : kPTDefaultDocumentLimits;
}

PTDocumentLimits CurrentDocumentLimits() {
  std::lock_guard guard(g_lock);
  return g_limits;
}

}  // namespace platform::printticket
