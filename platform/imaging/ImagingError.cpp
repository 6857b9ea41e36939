// The imaging component's failure exception and its mapping to HRESULTs.
#include "ImagingError.h"

#include <new>

namespace platform::imaging {

void Fail(HRESULT code, const char* what) { throw ImagingError(code, what); }

HRESULT CurrentExceptionToHResult() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const ImagingError& error) {
    return error.code();
  } catch (const std::exception&) {
    return E_FAIL;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace platform::imaging
