// hr_error: the exception that carries one failing HRESULT, and the helpers that raise it.
#pragma once

#include <exception>
#include <source_location>

#include "platform/com/HResult.h"

// Internal failures travel as hr_error until the catch helper at the nearest COM or
// pipeline boundary turns them back into their HRESULT.
class hr_error : public std::exception {
 public:
  explicit hr_error(HRESULT code, std::source_location where = std::source_location::current()) noexcept
      : hr(code), origin(where) {}

  HRESULT code() const noexcept { return hr; }
  // Where the failure was raised, for a debugger or a test message.
  const std::source_location& where() const noexcept { return origin; }
  const char* what() const noexcept override { return "hr_error"; }

 private:
  HRESULT hr;
  std::source_location origin;
};

// Raises a failure code as hr_error; success codes pass through unchanged.
inline HRESULT ThrowIfFailed(HRESULT hr, std::source_location where = std::source_location::current()) {
  if (FAILED(hr)) {
    throw hr_error(hr, where);
  }
  return hr;
}

// Returns a failure code from the enclosing function.
#define RETURN_IF_FAILED(expression)           \
  do {                                         \
    const HRESULT returnIfFailedHr = (expression); \
    if (FAILED(returnIfFailedHr)) {            \
      return returnIfFailedHr;                 \
    }                                          \
  } while (false)
