// Open providers: handles are keys into a table, each owned by the thread that opened it.
#pragma once

#include <memory>

#include "platform/printticket/PrintTicket.h"

#include "PrinterDirectory.h"

namespace platform::printticket {

// A handle is a number handed out once and never reused; it is looked up, never
// dereferenced, so a stale or made-up handle is just a key that is not there.
HPTPROVIDER AddProvider(std::shared_ptr<const Printer> printer);

// S_OK with the provider's printer; E_HANDLE for a handle that is not open;
// E_INVALIDARG when the calling thread is not the one that opened it.
HRESULT FindProvider(HPTPROVIDER handle, std::shared_ptr<const Printer>* printer);

// S_OK, E_HANDLE or E_INVALIDARG as FindProvider.
HRESULT RemoveProvider(HPTPROVIDER handle);

// Removes every open provider, whichever thread opened it; returns how many there were.
size_t RemoveEveryProvider();

}  // namespace platform::printticket
