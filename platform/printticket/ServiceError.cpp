// The mapping of the service's exceptions to HRESULTs.
#include "ServiceError.h"

#include <new>

namespace platform::printticket {

HRESULT ResultFromCaughtException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const ServiceError& error) {
    return error.Code();
  } catch (const std::exception&) {
    return E_FAIL;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace platform::printticket
