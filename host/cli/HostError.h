// HostError: a step of hosting the filter that failed, with its code and one line for the user.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/com/HResult.h"

namespace host::cli {

class HostError : public std::runtime_error {
 public:
  HostError(HRESULT code, const std::string& message) : std::runtime_error(message), code_(code) {}
  HRESULT Code() const { return code_; }

 private:
  HRESULT code_;
};

}  // namespace host::cli
