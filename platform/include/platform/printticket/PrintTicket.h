// The Print Ticket service: providers for printers, and merging and validating tickets.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/com/Automation.h"
#include "platform/com/Stream.h"

// Opaque: a provider handle is a key the service looks up, never a pointer to follow.
struct PrintTicketProvider;
using HPTPROVIDER = PrintTicketProvider*;

enum EPrintTicketScope : DWORD {
  kPTPageScope = 0,
  kPTDocumentScope = 1,
  kPTJobScope = 2,
};

// The printer that is always there, whatever the printer directory holds.
inline constexpr const WCHAR* kGenericPrinterName = u"Generic XPS Printer";

// The printer directory: one subfolder per printer, named exactly as the printer,
// holding capabilities.xml (its PrintCapabilities) and default-ticket.xml (its device
// default ticket; without one, defaults are the first offered option and each
// parameter's DefaultValue). A setting of the process; when it was never set (or set
// to null), the environment variable XPSFILTER_PRINTER_DIR is used.
void PTSetPrinterDirectory(const char* path);

// Opens a provider for a printer (version 1 only, E_INVALIDARG otherwise). The name is
// matched exactly against the generic printer and the directory's entries, never used
// as a path. An unknown or empty name gives HRESULT_FROM_WIN32(ERROR_INVALID_PRINTER_NAME)
// and a null handle; a printer whose capabilities.xml is missing or malformed, or whose
// default-ticket.xml is malformed (by the rules and limits every document is read with,
// below), E_PRINTCAPABILITIES_FORMAT. A null out-pointer gives E_POINTER. A provider
// belongs to the thread that opened it, and validates against the printer's documents
// as they were when it was opened; providers of one printer share them
// (PTPrinterDocumentReads).
HRESULT PTOpenProvider(PCWSTR printerName, DWORD version, HPTPROVIDER* provider) noexcept;
// S_OK; E_HANDLE for a handle that is unknown or already closed; E_INVALIDARG on a
// thread other than the one that opened it.
HRESULT PTCloseProvider(HPTPROVIDER provider) noexcept;

// Merges `delta` (may be null) into `base`, keeps what `scope` covers and validates the
// result against the printer's capabilities; both inputs are read from their current
// position to their end, the result is written at `result`'s current position as UTF-8
// (neither rewound nor truncated).
// Returns S_PT_NO_CONFLICT, or S_PT_CONFLICT_RESOLVED when a setting was replaced or
// adjusted, with a null message. On E_PRINTTICKET_FORMAT (the base) or
// E_DELTA_PRINTTICKET_FORMAT (the delta; the base is reported when both are malformed)
// nothing is written and *errorMessage (if asked for) receives a BSTR that the caller
// frees with SysFreeString. A null base or result or an unknown scope gives
// E_INVALIDARG; a handle that is not open E_HANDLE, one of another thread E_INVALIDARG;
// a failing stream its own code.
// Every document the service reads (tickets, capabilities, default tickets) is at most
// 16 MiB, with no DOCTYPE, at most 128 attributes on an element, 256 namespace
// declarations in all and the budgets of PTDocumentLimits; anything else, and an empty
// document (nothing, or only a byte order mark), is a format error of its kind. Its
// encoding: UTF-16 with a byte order mark, or without one when it starts with "<?"; else
// the encoding its XML declaration names when that is one libxml2 decodes (ISO-8859-1,
// windows-1252 and the like), else UTF-8. UCS-4 (either byte order, with or without a
// byte order mark) and EBCDIC are refused, and so is text that is not valid in its
// encoding or holds a NUL character.
HRESULT PTMergeAndValidatePrintTicket(HPTPROVIDER provider, IStream* base, IStream* delta,
                                      EPrintTicketScope scope, IStream* result, BSTR* errorMessage) noexcept;

// Budgets on one document, checked before it is parsed (elements, attributes, text) or
// as it is read (options), so that a hostile document fails fast with the format error
// of its kind instead of costing memory and time out of proportion to its size. Real
// documents are kilobytes: the defaults are far above them.
struct PTDocumentLimits {
  size_t maxElements;           // elements
  size_t maxAttributes;         // attributes and namespace declarations, over all elements
  size_t maxTextBytes;          // character data that is not only white space, CDATA included
  size_t maxOptionsPerFeature;  // Option children of one Feature
  friend bool operator==(const PTDocumentLimits&, const PTDocumentLimits&) = default;
};
inline constexpr PTDocumentLimits kPTDefaultDocumentLimits{100'000, 250'000, 1u << 20, 1024};
// A setting of the process, used by every read from the next call on (a printer's
// documents are read again when it changes). Null restores the defaults.
void PTSetDocumentLimits(const PTDocumentLimits* limits);
PTDocumentLimits PTGetDocumentLimits();

// For tests and diagnostics: how many times this process has read and parsed a
// printer's documents from the printer directory. Providers of one printer share its
// parsed documents, which are read again only when the files (or the limits) change.
size_t PTPrinterDocumentReads();

// For tests: what the service saw. Each open, merge and close records the token under
// which the calling thread ran (GetCallerToken: null for the thread's own identity),
// before anything is checked, so a call that fails is recorded too.
struct PTCallRecord {
  enum Kind { Open, Merge, Close } kind;
  HANDLE callerToken;
};
// Returns the records made since the last call, oldest first, and clears them. Only the
// latest 4096 are kept.
std::vector<PTCallRecord> PTTakeCallRecords();
// For tests: closes every provider still open, whichever thread opened it, and returns
// how many there were (0 when every open was matched by a close that succeeded).
size_t PTTakeOpenProviders();
