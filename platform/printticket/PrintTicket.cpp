// The service's entry points: open and close providers, merge and validate tickets.
#include "platform/printticket/PrintTicket.h"

#include "platform/FaultInjection.h"

#include "CallRecords.h"
#include "DocumentLimits.h"
#include "PrinterDirectory.h"
#include "ProviderTable.h"
#include "ScopeFilter.h"
#include "ServiceError.h"
#include "StreamBytes.h"
#include "TextEncoding.h"
#include "TicketMerge.h"
#include "TicketReader.h"
#include "TicketValidation.h"
#include "TicketWriter.h"
#include "XmlParser.h"

namespace pt = platform::printticket;
using platform::faults::Call;

namespace {

// Forms the outer edge of the print ticket service, turning calls with handles and streams into
// work on parsed documents and turning exceptions into result codes. A provider must be opened
// first; its handle then leads each merge to the printer whose capabilities and defaults apply,
// until it is closed. A merge reads the base and the optional delta, combines them, cuts the
// result to the scope, validates it and writes it out. The functions that return an HRESULT are
// noexcept, and their catch-all handlers keep exceptions from reaching the caller.
constexpr DWORD kSupportedVersion = 1;

// Hands the message to the caller (if asked for) and returns the format code. A message
// that cannot be allocated is left out; the code still says what happened.
HRESULT FormatFailure(HRESULT code, std::string_view document, const pt::FormatError& error, BSTR* errorMessage) {
  // The text names the ticket at fault, as in "Base ticket: " followed by the parser's message.
  // The caller owns the string and frees it with SysFreeString.
  if (errorMessage != nullptr) {
    const std::u16string text = pt::Utf8ToUtf16(std::string(document) + ": " + error.what());
    *errorMessage = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  }
  return code;
}

// Reads one input ticket from its current position. Raises FormatError for a ticket that
// is too large or malformed; a failing Read gives its code.
HRESULT ReadTicket(IStream* stream, const PTDocumentLimits& limits, pt::SchemaDocument* ticket) {
  std::string bytes;
  bool overLimit = false;
  const HRESULT hr = pt::ReadToEnd(stream, pt::kMaxDocumentBytes, &bytes, &overLimit);
  if (FAILED(hr)) return hr;
  // Raised as a format error so that an oversized ticket gets the same base or delta code as a
  // malformed one.
  if (overLimit) throw pt::FormatError("the ticket is larger than the limit of 16 MiB");
  *ticket = pt::ReadSchemaDocument(bytes, pt::DocumentKind::PrintTicket, limits);
  return S_OK;
}

}  // namespace

void PTSetPrinterDirectory(const char* path) { pt::SetPrinterDirectory(path); }

void PTSetDocumentLimits(const PTDocumentLimits* limits) { pt::SetDocumentLimits(limits); }

PTDocumentLimits PTGetDocumentLimits() { return pt::CurrentDocumentLimits(); }

size_t PTPrinterDocumentReads() { return pt::PrinterDocumentReads(); }

HRESULT PTOpenProvider(PCWSTR printerName, DWORD version, HPTPROVIDER* provider) noexcept try {
  // Cleared before anything can fail, so an unsuccessful open leaves a null handle and not an old
  // value.
  if (provider != nullptr) *provider = nullptr;
  // Recorded ahead of the fault check and the argument checks, so calls that fail are recorded
  // too.
  pt::RecordCall(PTCallRecord::Open);
  if (LONG code = 0; platform::faults::ShouldFail(Call::PTOpenProvider, &code)) return code;
  const platform::faults::SweepContext inside("PTOpenProvider");
  if (provider == nullptr) return E_POINTER;
  if (version != kSupportedVersion) return E_INVALIDARG;

  std::shared_ptr<const pt::Printer> printer;
  // A null name becomes an empty one, which FindPrinter answers with UnknownPrinter.
  switch (pt::FindPrinter(printerName != nullptr ? printerName : u"", &printer)) {
    case pt::LookupResult::Found: break;
    case pt::LookupResult::UnknownPrinter: return HRESULT_FROM_WIN32(ERROR_INVALID_PRINTER_NAME);
    case pt::LookupResult::BadCapabilities: return E_PRINTCAPABILITIES_FORMAT;
  }
  *provider = pt::AddProvider(std::move(printer));
  return S_OK;
} catch (...) {
  return pt::ResultFromCaughtException();
}

HRESULT PTCloseProvider(HPTPROVIDER provider) noexcept try {
  pt::RecordCall(PTCallRecord::Close);
  if (LONG code = 0; platform::faults::ShouldFail(Call::PTCloseProvider, &code)) return code;
  const platform::faults::SweepContext inside("PTCloseProvider");
  return pt::RemoveProvider(provider);
} catch (...) {
  return pt::ResultFromCaughtException();
}

HRESULT PTMergeAndValidatePrintTicket(HPTPROVIDER provider, IStream* base, IStream* delta,
                                      EPrintTicketScope scope, IStream* result, BSTR* errorMessage) noexcept try {
  if (errorMessage != nullptr) *errorMessage = nullptr;
  pt::RecordCall(PTCallRecord::Merge);
  if (LONG code = 0; platform::faults::ShouldFail(Call::PTMergeAndValidatePrintTicket, &code)) return code;
  const platform::faults::SweepContext inside("PTMergeAndValidatePrintTicket");
  if (base == nullptr || result == nullptr || !pt::IsValidScope(scope)) return E_INVALIDARG;

  std::shared_ptr<const pt::Printer> printer;
  // The shared pointer keeps the printer alive for the whole merge, independent of the provider
  // table.
  if (const HRESULT hr = pt::FindProvider(provider, &printer); FAILED(hr)) return hr;

  // Both inputs are read before either is checked, so each is left at its end whatever
  // the outcome; when both are malformed the base is the one reported.
  const PTDocumentLimits limits = pt::CurrentDocumentLimits();
  pt::SchemaDocument baseTicket;
  pt::SchemaDocument deltaTicket;
  std::optional<pt::FormatError> baseError;
  std::optional<pt::FormatError> deltaError;
  try {
    // Only a format error is held back; a failing stream ends the call here with its own code.
    if (const HRESULT hr = ReadTicket(base, limits, &baseTicket); FAILED(hr)) return hr;
  } catch (const pt::FormatError& error) {
    baseError = error;
  }
  if (delta != nullptr) {
    try {
      if (const HRESULT hr = ReadTicket(delta, limits, &deltaTicket); FAILED(hr)) return hr;
    } catch (const pt::FormatError& error) {
      deltaError = error;
    }
  }
  if (baseError) return FormatFailure(E_PRINTTICKET_FORMAT, "Base ticket", *baseError, errorMessage);
  if (deltaError) return FormatFailure(E_DELTA_PRINTTICKET_FORMAT, "Delta ticket", *deltaError, errorMessage);

  // A null delta is passed on as no ticket at all, not as an empty one.
  pt::SchemaDocument merged =
      pt::MergeTickets(std::move(baseTicket), delta != nullptr ? std::optional(std::move(deltaTicket)) : std::nullopt);
  pt::FilterToScope(merged, scope);
  const pt::ValidationResult validated =
      pt::ValidateTicket(merged, printer->capabilities, printer->defaultIndex, scope);
  // The whole text is built before the first write, so a failure in merging, validating or
  // serializing leaves the result stream untouched.
  const std::string xml = pt::WriteSchemaDocument(validated.ticket);
  if (const HRESULT hr = pt::WriteAll(result, xml); FAILED(hr)) return hr;
  // Both are success codes, so a caller testing only FAILED does not learn that a setting was
  // changed.
  return validated.conflictResolved ? S_PT_CONFLICT_RESOLVED : S_PT_NO_CONFLICT;
} catch (...) {
  return pt::ResultFromCaughtException();
}

std::vector<PTCallRecord> PTTakeCallRecords() { return pt::TakeCallRecords(); }

size_t PTTakeOpenProviders() { return pt::RemoveEveryProvider(); }
