/*
 * Builds jobs, tickets and filters for the tests and reads back what a run left behind. A run goes
 * through MakeFilter, Initialize and Start, in that order; RunJob does all three. Initialize and
 * Start return the filter's own HRESULT, while several helpers throw when their setup fails, so a
 * broken environment is not mistaken for a filter result. The Print Ticket service's call records
 * are shared state, so the helpers that may add to them drain them and leave a test to count the
 * filter's calls. DirectContext skips the filter and builds a job context straight over a job.
 */
#include "FilterTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/ComObject.h"
#include "platform/com/Stream.h"
#include "platform/security/Security.h"
#include "server/FilterIdentifiers.h"
#include "server/ModuleExports.h"

namespace filter_tests {
namespace {

class PrinterDirectory : public ::testing::Environment {
 public:
  // GoogleTest calls this once before the first test, so the printer directory is set before any
  // test opens a provider.
  void SetUp() override { PTSetPrinterDirectory(XPS_PLATFORM_TEST_DATA "/printers"); }
};

// The variable exists for its initializer, which registers the environment before main runs.
// GoogleTest owns the object and deletes it, so it must not be deleted here.
const auto* const kPrinterDirectory = ::testing::AddGlobalTestEnvironment(new PrinterDirectory);

// The bytes are copied, so the view need not outlive the call. TRUE makes the stream free its
// memory with its last release. Writing leaves the position at the end, and without the seek back
// a reader would find nothing.
Ref<IStream> StreamOver(std::string_view bytes) {
  Ref<IStream> stream;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.Put()))) {
    throw std::runtime_error("CreateStreamOnHGlobal");
  }
  stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr);
  stream->Seek(MakeLargeInteger(0), STREAM_SEEK_SET, nullptr);
  return stream;
}

std::string ReadAll(IStream* stream) {
  stream->Seek(MakeLargeInteger(0), STREAM_SEEK_SET, nullptr);
  std::string bytes;
  char buffer[4096];
  ULONG read = 0;
  // 5000 bytes arrive as 4096, then 904, then a read of 0 that ends the loop. A failing read ends
  // it too and leaves what was read so far.
  while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &read)) && read > 0) {
    bytes.append(buffer, read);
  }
  return bytes;
}

}  // namespace

std::string TestData(std::string_view relative) {
  // Binary mode keeps line ends as they are, so sizes and byte comparisons hold on each platform.
  std::ifstream file(std::string(XPS_PLATFORM_TEST_DATA "/") + std::string(relative), std::ios::binary);
  if (!file) {
    throw std::runtime_error("missing test data " + std::string(relative));
  }
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string UserTicket() { return TestData("printticket/user-job.xml"); }
std::string SequenceTicket() { return TestData("printticket/seq-delta.xml"); }
std::string PageTicket() { return TestData("printticket/page.xml"); }

std::string TicketOfSize(std::size_t size, std::string_view orientation) {
  std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<psf:PrintTicket version=\"1\" "
      "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
      "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\">"
      "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"";
  head += orientation;
  head += "\"/></psf:Feature>";
  const std::string tail = "</psf:PrintTicket>\n";
  // Guards the subtraction below, which is unsigned: a size smaller than head and tail together
  // would wrap to a huge padding. The smallest size accepted grows with the length of the
  // orientation name.
  if (head.size() + tail.size() > size) {
    throw std::invalid_argument("ticket too small");
  }
  return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

// The element is never closed, so this is not well-formed XML. It is 17 + 400 = 417 bytes long.
std::string MalformedTicket() { return "<psf:PrintTicket>" + std::string(400, 'x'); }

std::string ServiceResult(std::string_view base, const std::string* delta, EPrintTicketScope scope) {
  HPTPROVIDER provider = nullptr;
  if (FAILED(PTOpenProvider(kTestPrinter, 1, &provider))) {
    throw std::runtime_error("PTOpenProvider");
  }
  Ref<IStream> baseStream = StreamOver(base);
  Ref<IStream> deltaStream;
  if (delta != nullptr) {
    deltaStream = StreamOver(*delta);
  }
  Ref<IStream> result = StreamOver("");
  BSTR message = nullptr;
  const HRESULT hr =
      PTMergeAndValidatePrintTicket(provider, baseStream.Get(), deltaStream.Get(), scope, result.Get(), &message);
  // Message, provider and call records are dealt with before hr is looked at, so the throw below
  // leaks neither and leaves no records to a later count. SysFreeString accepts null.
  SysFreeString(message);
  PTCloseProvider(provider);
  PTTakeCallRecords();
  if (FAILED(hr)) {
    throw std::runtime_error("PTMergeAndValidatePrintTicket");
  }
  return ReadAll(result.Get());
}

FilterJob::FilterJob() : userToken(CreateUserToken(u"job-user")) {
  SetPrinterName(kTestPrinter);
  SetUserToken(userToken);
  SetPerUserTicket(UserTicket());
  // Starts the job with no call records, whatever an earlier test left behind.
  PTTakeCallRecords();
}

FilterJob::~FilterJob() { CloseHandle(userToken); }

// Failures throw instead of giving a null filter, so callers can use the result unchecked.
Ref<IPrintPipelineFilter> MakeFilter() {
  Ref<IClassFactory> factory;
  if (FAILED(DllGetClassObject(CLSID_XpsHdPhotoFilter, IID_IClassFactory, factory.PutVoid()))) {
    throw std::runtime_error("DllGetClassObject");
  }
  Ref<IPrintPipelineFilter> filter;
  if (FAILED(factory->CreateInstance(nullptr, IID_IPrintPipelineFilter, filter.PutVoid()))) {
    throw std::runtime_error("CreateInstance");
  }
  return filter;
}

HRESULT Initialize(IPrintPipelineFilter* filter, host::memory::Job& job) {
  return filter->InitializeFilter(job.communicator(), job.bag(), job.control());
}

// The new thread has joined no apartment, so the caller's own apartment has no part in the run.
// The join makes it sound to read result here.
HRESULT Start(IPrintPipelineFilter* filter) {
  HRESULT result = E_UNEXPECTED;
  std::thread run([&] { result = filter->StartOperation(); });
  run.join();
  return result;
}

HRESULT RunJob(host::memory::Job& job) {
  Ref<IPrintPipelineFilter> filter = MakeFilter();
  const HRESULT initialized = Initialize(filter.Get(), job);
  if (FAILED(initialized)) {
    return initialized;
  }
  return Start(filter.Get());
}

std::vector<TicketPart> NewTicketParts(const host::memory::Writer& writer) {
  std::vector<TicketPart> parts;
  for (const host::memory::NewPart& part : writer.NewParts()) {
    if (IsEqualIID(part.kind, IID_IPartPrintTicket)) {
      parts.push_back({part.uri, part.object->ContentText()});
    }
  }
  return parts;
}

namespace {

// Each kind of part has its own GetPrintTicket, so the three interfaces are tried in turn. A part
// that is none of them gives an empty reference, as does one without a ticket; both callers check
// for that.
Ref<IPartPrintTicket> TicketOf(IUnknown* part) {
  Ref<IPartPrintTicket> ticket;
  Ref<IFixedPage> page;
  Ref<IFixedDocument> document;
  Ref<IFixedDocumentSequence> sequence;
  if (SUCCEEDED(part->QueryInterface(IID_IFixedPage, page.PutVoid()))) {
    page->GetPrintTicket(ticket.Put());
  } else if (SUCCEEDED(part->QueryInterface(IID_IFixedDocument, document.PutVoid()))) {
    document->GetPrintTicket(ticket.Put());
  } else if (SUCCEEDED(part->QueryInterface(IID_IFixedDocumentSequence, sequence.PutVoid()))) {
    sequence->GetPrintTicket(ticket.Put());
  }
  return ticket;
}

}  // namespace

std::u16string TicketUriOf(IUnknown* part) {
  Ref<IPartPrintTicket> ticket = TicketOf(part);
  if (!ticket) {
    return {};
  }
  BSTR uri = nullptr;
  ticket->GetUri(&uri);
  std::u16string text = host::memory::FromBstr(uri);
  SysFreeString(uri);
  return text;
}

std::string TicketContentOf(IUnknown* part) {
  Ref<IPartPrintTicket> ticket = TicketOf(part);
  if (!ticket) {
    return {};
  }
  Ref<IPrintReadStream> stream;
  ticket->GetStream(stream.Put());
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ULONG read = 0;
    BOOL end = FALSE;
    if (FAILED(stream->ReadBytes(buffer, sizeof buffer, &read, &end))) {
      break;
    }
    // Appended before the end flag is looked at, because the last read may bring bytes and the
    // flag together.
    bytes.append(buffer, read);
    if (end || read == 0) {
      break;
    }
  }
  return bytes;
}

bool IsValidatedTicketName(std::u16string_view uri, int number) {
  char digits[16];
  // Pads to three digits: 1 gives 001 and 42 gives 042, while 1000 keeps its four. The whole name
  // must match, so nothing may stand before or after it.
  std::snprintf(digits, sizeof digits, "%03d", number);
  const std::regex pattern(std::string("/!VPT/") + digits +
                           "_[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.xml");
  return std::regex_match(host::memory::Utf8(uri), pattern);
}

}  // namespace filter_tests

#include "processing/JobContext.h"
#include "processing/PipelineProperties.h"

namespace filter_tests {

DirectContext::DirectContext() {
  ComPtr<IPipelineProperties> made = CreatePipelineProperties(job.bag());
  context = new JobContext(made.Get());
  context->reader = ComPtr<IXpsDocumentProvider>(job.reader());
  context->writer = ComPtr<IXpsDocumentConsumer>(job.writer());
  // Detach hands the reference to the raw member, and the destructor takes it back with Attach;
  // neither step changes the count.
  properties = made.Detach();
}

DirectContext::~DirectContext() {
  // The context goes first, because it was built on the properties. The job is a member and is
  // destroyed after this body, so the bag, reader and writer outlast both.
  delete context;
  ComPtr<IPipelineProperties> owned;
  owned.Attach(properties);
  PTTakeCallRecords();
}

namespace {

class MiscountingStream final : public ComObject<IPrintReadStream, IID_IPrintReadStream> {
 public:
  explicit MiscountingStream(std::string content) : content_(std::move(content)) {}
  HRESULT Seek(LONGLONG offset, DWORD origin, ULONGLONG* position) override {
    const LONGLONG base = origin == 0 ? 0 : origin == 1 ? static_cast<LONGLONG>(at_) : static_cast<LONGLONG>(content_.size());
    // Clamping keeps at_ within 0 and the content size, on which the subtraction in ReadBytes
    // relies. At 4 of 10 bytes, a move of -6 from the current position gives -2 and so lands on 0.
    at_ = static_cast<std::size_t>(std::clamp<LONGLONG>(base + offset, 0, static_cast<LONGLONG>(content_.size())));
    if (position != nullptr) *position = at_;
    return S_OK;
  }
  HRESULT ReadBytes(void* buffer, ULONG size, ULONG* read, BOOL* endOfFile) override {
    // Asked for 100 bytes with 30 left, this copies 30 and reports 164. At the end it copies
    // nothing and still reports size + 64, so a caller that believes the count sees no end.
    const std::size_t delivered = std::min<std::size_t>(size, content_.size() - at_);
    std::memcpy(buffer, content_.data() + at_, delivered);
    at_ += delivered;
    *read = size + 64;
    *endOfFile = FALSE;
    return S_OK;
  }

 private:
  std::string content_;
  std::size_t at_ = 0;
};

}  // namespace

Ref<IPrintReadStream> MiscountingReadStream(std::string content) {
  return Ref<IPrintReadStream>::Adopt(new MiscountingStream(std::move(content)));
}

std::string PatternBytes(std::size_t size) {
  std::string bytes(size, '\0');
  // Letters a to w. As 23 is odd, blocks of a power of two start at shifted letters: offset 4096
  // holds 4096 % 23 = 2, a c, where offset 0 holds an a.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

Ref<IStream> MemoryStreamOver(std::string_view bytes) { return StreamOver(bytes); }

std::string MemoryStreamContent(IStream* stream) { return ReadAll(stream); }

ULONGLONG PositionOf(IStream* stream) {
  // A move of zero from the current position changes nothing and reports where the stream stands.
  ULARGE_INTEGER position = MakeULargeInteger(0);
  stream->Seek(MakeLargeInteger(0), STREAM_SEEK_CUR, &position);
  return position.QuadPart;
}

}  // namespace filter_tests
