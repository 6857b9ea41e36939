// hr_error: the exception that carries one failing HRESULT, and the helpers that raise it.
#pragma once

#include <exception>
#include <source_location>

#include "platform/com/HResult.h"

// clang before 16 cannot give libstdc++ what std::source_location needs; the fuzzers are
// built with it, so a stand-in with the same calls takes the place there.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation where;
    where.file = file;
    where.function = function;
    where.lineNumber = line;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file; }
  constexpr const char* function_name() const noexcept { return function; }
  constexpr unsigned line() const noexcept { return lineNumber; }
  constexpr unsigned column() const noexcept { return 0; }

 private:
  const char* file = "";
  const char* function = "";
  unsigned lineNumber = 0;
};
#endif

// Internal failures travel as hr_error until the catch helper at the nearest COM or
// pipeline boundary turns them back into their HRESULT.
class hr_error : public std::exception {
 public:
  explicit hr_error(HRESULT code, SourceLocation where = SourceLocation::current()) noexcept
      : hr(code), origin(where) {}

  HRESULT code() const noexcept { return hr; }
  // Where the failure was raised, for a debugger or a test message.
  const SourceLocation& where() const noexcept { return origin; }
  const char* what() const noexcept override { return "hr_error"; }

 private:
  HRESULT hr;
  SourceLocation origin;
};

// Raises a failure code as hr_error; success codes pass through unchanged.
inline HRESULT ThrowIfFailed(HRESULT hr, SourceLocation where = SourceLocation::current()) {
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
