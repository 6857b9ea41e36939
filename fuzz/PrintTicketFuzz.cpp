// Fuzz target: the Print Ticket service's merge and validation, at every scope.
//
// Input: up to four documents separated by lines "%%": the base ticket, the delta
// ticket, the printer's capabilities and its default ticket. Without a delta the merge
// has none; without capabilities the built-in generic printer is used; without a
// default ticket the printer has none. Besides not crashing: a merge that succeeds
// wrote a ticket and no message, and that ticket, validated again at the same scope,
// is accepted with no conflict and comes back as it was; a format error wrote nothing
// and explains itself; no other code comes back.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzTempFolder.h"
#include "common/ComPtr.h"
#include "platform/com/Automation.h"
#include "platform/com/Stream.h"
#include "platform/printticket/PrintTicket.h"

namespace {

constexpr std::string_view kSeparator = "\n%%\n";
constexpr const WCHAR* kPrinterName = u"Fuzz Printer";

// The printer directory of this process, with one printer whose documents each input
// rewrites; the service reads them again when their bytes change.
class FuzzPrinter {
 public:
  FuzzPrinter() {
    std::filesystem::create_directory(root_.Path() / kFolder);
    PTSetPrinterDirectory(root_.Path().c_str());
  }

  void Write(std::string_view capabilities, std::optional<std::string_view> defaultTicket) const {
    root_.Write(kFolder / "capabilities.xml", capabilities);
    if (defaultTicket) {
      root_.Write(kFolder / "default-ticket.xml", *defaultTicket);
    } else {
      std::error_code ignored;
      std::filesystem::remove(root_.Path() / kFolder / "default-ticket.xml", ignored);
    }
  }

 private:
  inline static const std::filesystem::path kFolder = "Fuzz Printer";  // the printer's name
  FuzzTempFolder root_{"print-ticket-fuzz"};
};

ComPtr<IStream> StreamOver(std::string_view bytes) {
  ComPtr<IStream> stream;
  if (CreateStreamOnHGlobal(nullptr, TRUE, stream.Put()) != S_OK) std::abort();
  ULONG written = 0;
  if (!bytes.empty() && stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written) != S_OK) std::abort();
  if (stream->Seek(MakeLargeInteger(0), STREAM_SEEK_SET, nullptr) != S_OK) std::abort();
  return stream;
}

std::string Contents(IStream* stream) {
  if (stream->Seek(MakeLargeInteger(0), STREAM_SEEK_SET, nullptr) != S_OK) std::abort();
  std::string bytes;
  char chunk[4096];
  ULONG read = 0;
  while (stream->Read(chunk, sizeof chunk, &read) == S_OK && read > 0) bytes.append(chunk, read);
  return bytes;
}

struct Outcome {
  HRESULT hr;
  std::string written;
  bool hasMessage;
};

Outcome Merge(HPTPROVIDER provider, std::string_view base, std::optional<std::string_view> delta,
              EPrintTicketScope scope) {
  ComPtr<IStream> baseStream = StreamOver(base);
  ComPtr<IStream> deltaStream = delta ? StreamOver(*delta) : ComPtr<IStream>();
  ComPtr<IStream> result = StreamOver({});
  BSTR message = nullptr;
  const HRESULT hr =
      PTMergeAndValidatePrintTicket(provider, baseStream.Get(), deltaStream.Get(), scope, result.Get(), &message);
  const bool hasMessage = message != nullptr;
  SysFreeString(message);
  return {hr, Contents(result.Get()), hasMessage};
}

bool Succeeded(HRESULT hr) { return hr == S_PT_NO_CONFLICT || hr == S_PT_CONFLICT_RESOLVED; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const FuzzPrinter printer;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> documents;
  while (documents.size() < 3) {
    const std::size_t end = input.find(kSeparator);
    if (end == std::string_view::npos) break;
    documents.push_back(input.substr(0, end));
    input.remove_prefix(end + kSeparator.size());
  }
  documents.push_back(input);

  const std::string_view base = documents[0];
  const std::optional<std::string_view> delta =
      documents.size() > 1 ? std::optional(documents[1]) : std::nullopt;
  const bool ownPrinter = documents.size() > 2;
  if (ownPrinter) {
    printer.Write(documents[2], documents.size() > 3 ? std::optional(documents[3]) : std::nullopt);
  }

  HPTPROVIDER provider = nullptr;
  const HRESULT opened = PTOpenProvider(ownPrinter ? kPrinterName : kGenericPrinterName, 1, &provider);
  if (opened == E_PRINTCAPABILITIES_FORMAT && ownPrinter && provider == nullptr) return 0;
  if (opened != S_OK || provider == nullptr) std::abort();

  for (EPrintTicketScope scope : {kPTPageScope, kPTDocumentScope, kPTJobScope}) {
    const Outcome merged = Merge(provider, base, delta, scope);
    if (merged.hr == E_PRINTTICKET_FORMAT || merged.hr == E_DELTA_PRINTTICKET_FORMAT) {
      if (!merged.written.empty() || !merged.hasMessage) std::abort();
      continue;
    }
    if (!Succeeded(merged.hr) || merged.written.empty() || merged.hasMessage) std::abort();
    const Outcome again = Merge(provider, merged.written, std::nullopt, scope);
    if (again.hr != S_PT_NO_CONFLICT || again.written != merged.written) std::abort();
  }
  if (PTCloseProvider(provider) != S_OK) std::abort();
  return 0;
}
