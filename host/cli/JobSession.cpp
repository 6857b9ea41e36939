/*
 * Builds what a filter is initialised with and keeps it alive for the length of one job. The
 * constructor opens the printer's ticket provider first, since the default ticket comes from it,
 * then settles the user's ticket, makes the token and fills the property bag with these. Tickets
 * pass through the Print Ticket service as memory streams. The session owns the token and the
 * provider; the bag carries only their raw values, so both must stay open until the filter is
 * done.
 */
#include "host/cli/JobSession.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "host/cli/HResultNames.h"
#include "host/cli/HostError.h"
#include "host/memory/Job.h"
#include "host/memory/ReadStreamFactory.h"
#include "host/memory/Text.h"
#include "platform/security/Security.h"

namespace host::cli {
namespace {

constexpr char kEmptyTicket[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<psf:PrintTicket version=\"1\" "
    "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\"/>\n";

// The stream is returned rewound: after Write its position is at the end, and a reader starting
// there would get nothing. TRUE lets the stream free its memory with its last reference.
memory::Ref<IStream> MemoryStreamOver(const std::string& bytes) {
  memory::Ref<IStream> stream;
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.Put());
  ULONG written = 0;
  if (SUCCEEDED(hr)) hr = stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  if (SUCCEEDED(hr)) hr = stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) throw HostError(hr, "cannot make a memory stream: " + DescribeHResult(hr));
  return stream;
}

std::string ReadTicketFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw HostError(E_FAIL, "cannot read the user ticket " + path.string() + ": " + std::strerror(errno));
  }
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    throw HostError(E_FAIL, "cannot read the user ticket " + path.string());
  }
  return content;
}

// getpwuid_r, not getpwuid: jobs made at once on several threads would share (and
// overwrite) getpwuid's one static record.
std::string CurrentUserName() {
  const uid_t user = geteuid();
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size; 1024 bytes are then the first try.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  passwd record{};
  passwd* entry = nullptr;
  int error = 0;
  // ERANGE means the buffer was too small. From 1024 bytes it doubles up to ten times; the call at
  // 1048576 bytes is the last, whatever it returns.
  while ((error = getpwuid_r(user, &record, buffer.data(), buffer.size(), &entry)) == ERANGE &&
         buffer.size() < (std::size_t{1} << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // A user without a passwd entry gives error 0 and a null entry, so both are tested; user 1000 is
  // then called "uid 1000".
  if (error == 0 && entry != nullptr && entry->pw_name != nullptr) {
    return entry->pw_name;
  }
  return "uid " + std::to_string(user);
}

}  // namespace

std::string MergeAndValidate(HPTPROVIDER provider, const std::string& base, const std::string* delta,
                             EPrintTicketScope scope) {
  memory::Ref<IStream> baseStream = MemoryStreamOver(base);
  memory::Ref<IStream> deltaStream = delta != nullptr ? MemoryStreamOver(*delta) : nullptr;
  memory::Ref<IStream> result = MemoryStreamOver("");
  BSTR message = nullptr;
  const HRESULT hr =
      PTMergeAndValidatePrintTicket(provider, baseStream.Get(), deltaStream.Get(), scope, result.Get(), &message);
  // Copied before the BSTR is freed. SysFreeString accepts null, so a call that left no message
  // needs no test.
  const std::string reason = message != nullptr ? memory::Utf8(memory::FromBstr(message)) : "";
  SysFreeString(message);
  if (FAILED(hr)) {
    throw HostError(hr, "the Print Ticket service refused a ticket: " + DescribeHResult(hr) +
                            (reason.empty() ? "" : " (" + reason + ")"));
  }
  result->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);
  std::string ticket;
  char buffer[4096];
  ULONG read = 0;
  // A count of zero marks the end: a ticket of 10000 bytes arrives as 4096, 4096 and 1808 when
  // each read fills the buffer as far as it can.
  while (SUCCEEDED(result->Read(buffer, sizeof buffer, &read)) && read > 0) {
    ticket.append(buffer, read);
  }
  return ticket;
}

std::string PrinterDefaultTicket(HPTPROVIDER provider) {
  return MergeAndValidate(provider, kEmptyTicket, nullptr, kPTJobScope);
}

JobSession::JobSession(const PrinterChoice& choice, IXpsDocumentProvider* reader, IXpsDocumentConsumer* writer)
    : userName_(choice.jobUser && !choice.jobUser->empty() ? *choice.jobUser : CurrentUserName()) {
  // Must come before PTOpenProvider, which looks the printer up under this directory.
  if (choice.printerDirectory) {
    PTSetPrinterDirectory(choice.printerDirectory->c_str());
  }
  const std::u16string printer = memory::Utf16(choice.printer);
  HRESULT hr = PTOpenProvider(printer.c_str(), 1, &provider_);
  if (FAILED(hr)) {
    std::string reason = hr == HRESULT_FROM_WIN32(ERROR_INVALID_PRINTER_NAME) ? "unknown printer"
                         : hr == E_PRINTCAPABILITIES_FORMAT ? "bad printer description"
                                                            : "cannot open printer";
    throw HostError(hr, reason + " \"" + choice.printer + "\": " + DescribeHResult(hr));
  }
  // From here the provider is open, and the destructor does not run for a constructor that throws,
  // so the handler below does the closing.
  try {
    userTicket_ = choice.userTicketText ? *choice.userTicketText
                  : choice.userTicket   ? ReadTicketFile(*choice.userTicket)
                                        : PrinterDefaultTicket(provider_);
    const std::u16string user = memory::Utf16(userName_);
    token_ = CreateUserToken(user.c_str());
    if (token_ == nullptr) {
      throw HostError(HRESULT_FROM_WIN32(GetLastError()), "cannot make a user token for " + userName_);
    }

    // The objects here keep no record of their calls: a long job must not grow memory.
    reader_ = TrackingReader::Create(reader);
    bag_ = memory::PropertyBag::Create(nullptr);
    progress_ = memory::ProgressReport::Create(nullptr);
    control_ = memory::ManagerControl::Create(nullptr);
    communicator_ = memory::Communicator::Create(
        nullptr, memory::Ref<IUnknown>(static_cast<IXpsDocumentProvider*>(reader_.Get())),
        memory::Ref<IUnknown>(static_cast<IUnknown*>(writer)));

    bag_->SetString(memory::kPrinterNameKey, printer);
    memory::Ref<memory::ReadStreamFactory> ticket =
        memory::ReadStreamFactory::Create(nullptr, memory::ToBytes(userTicket_), "per-user-ticket");
    bag_->SetUnknown(memory::kPerUserPrintTicketKey, static_cast<IPrintReadStreamFactory*>(ticket.Get()));
    bag_->SetIntPtr(memory::kUserSecurityTokenKey, reinterpret_cast<INT_PTR>(token_));
    bag_->SetIntPtr(memory::kPrinterHandleKey, reinterpret_cast<INT_PTR>(provider_));
    VARIANT jobId;
    VariantInit(&jobId);
    jobId.vt = VT_UI4;
    // Without a jobId, process 4242 gives job number 4242; sessions in one process then share a
    // number unless the caller sets it.
    jobId.ulVal = choice.jobId.value_or(static_cast<ULONG>(getpid()));
    bag_->Set(memory::kPrintJobIdKey, jobId);
    bag_->SetUnknown(memory::kProgressReportKey, static_cast<IPrintPipelineProgressReport*>(progress_.Get()));
  } catch (...) {
    if (token_ != nullptr) CloseHandle(token_);
    PTCloseProvider(provider_);
    throw;
  }
}

JobSession::~JobSession() {
  // The bag goes first: it holds the token's and the provider's values, not their owners.
  communicator_ = nullptr;
  bag_ = nullptr;
  CloseHandle(token_);
  PTCloseProvider(provider_);
}

// Borrowed pointers: they hold no reference, so the session must outlive the filter run that uses
// them.
PipelineConnections JobSession::Connections() const {
  return {communicator_.Get(), bag_.Get(), control_.Get()};
}

}  // namespace host::cli
