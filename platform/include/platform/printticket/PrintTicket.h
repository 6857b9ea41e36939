// The Print Ticket service: providers for printers, and merging and validating tickets.
#pragma once

#include <vector>

#include "platform/com/Automation.h"
#include "platform/com/Stream.h"

struct PrintTicketProvider;
using HPTPROVIDER = PrintTicketProvider*;

enum EPrintTicketScope : DWORD {
  kPTPageScope = 0,
  kPTDocumentScope = 1,
  kPTJobScope = 2,
};

// The printer that is always there, whatever the printer directory holds.
inline constexpr const WCHAR* kGenericPrinterName = u"Generic XPS Printer";

// The printer directory: one subfolder per printer, named as the printer, holding
// capabilities.xml and default-ticket.xml. A setting of the process; when it was never
// set (or set to null), the environment variable XPSFILTER_PRINTER_DIR is used.
void PTSetPrinterDirectory(const char* path);

// Opens a provider for a printer (version 1 only, E_INVALIDARG otherwise). An unknown or
// empty name gives HRESULT_FROM_WIN32(ERROR_INVALID_PRINTER_NAME) and a null handle; a
// malformed capabilities document E_PRINTCAPABILITIES_FORMAT. A provider belongs to the
// thread that opened it.
HRESULT PTOpenProvider(PCWSTR printerName, DWORD version, HPTPROVIDER* provider);
// S_OK, or E_HANDLE for a handle that is unknown or already closed.
HRESULT PTCloseProvider(HPTPROVIDER provider);

// Merges `delta` (may be null) into `base`, keeps what `scope` covers and validates the
// result against the printer's capabilities; both inputs are read from their current
// position to their end, the result is written at `result`'s current position as UTF-8.
// Returns S_PT_NO_CONFLICT or S_PT_CONFLICT_RESOLVED with a null message; on
// E_PRINTTICKET_FORMAT or E_DELTA_PRINTTICKET_FORMAT nothing is written and
// *errorMessage (if asked for) receives a BSTR that the caller frees.
HRESULT PTMergeAndValidatePrintTicket(HPTPROVIDER provider, IStream* base, IStream* delta,
                                      EPrintTicketScope scope, IStream* result, BSTR* errorMessage);

// For tests: what the service saw. Each open and each merge records the token under
// which the calling thread ran (GetCallerToken).
struct PTCallRecord {
  enum Kind { Open, Merge, Close } kind;
  HANDLE callerToken;
};
// Returns the records made since the last call, oldest first, and clears them.
std::vector<PTCallRecord> PTTakeCallRecords();
