// The Print Ticket service's internal failures: a failing HRESULT, or a document that breaks the format.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/com/HResult.h"

namespace platform::printticket {

// A failure that leaves the service as an HRESULT.
class ServiceError {
 public:
  explicit ServiceError(HRESULT code) : code_(code) {}
  HRESULT Code() const { return code_; }

 private:
  HRESULT code_;
};

// A document that is not a well-formed ticket or capabilities document. It carries a
// message for the caller; which HRESULT it becomes depends on which document it was
// (base, delta or capabilities), so the caller decides.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The one catch helper of the service's entry points: call it from a catch (...) clause.
HRESULT ResultFromCaughtException() noexcept;

}  // namespace platform::printticket
