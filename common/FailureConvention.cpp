/*
 * Classifies the exception being handled by rethrowing it inside a local try, so both functions
 * share one ordered list of handlers.
 */
#include "common/FailureConvention.h"

#include <new>

HRESULT ResultFromCaughtException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const hr_error& error) {
    // hr_error derives from std::exception, so this handler must stay ahead of the general one.
    return error.code();
  } catch (const std::exception&) {
    return E_FAIL;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

void RethrowAsHrError() {
  try {
    throw;
  } catch (const hr_error&) {
    throw;
  } catch (...) {
    throw hr_error(ResultFromCaughtException());
  }
}
