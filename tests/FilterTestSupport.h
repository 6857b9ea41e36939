// What the filter's tests share: a job over the in-memory pipeline with the sample printer,
// the filter made as the pipeline makes it, a run on a thread of its own, and tickets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/memory/Job.h"
#include "pipeline/FilterPipeline.h"
#include "common/ComPtr.h"
#include "common/FailureConvention.h"
#include "platform/printticket/PrintTicket.h"

namespace filter_tests {

using host::memory::Ref;

inline constexpr char16_t kTestPrinter[] = u"Test Printer A";
inline constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
inline constexpr HRESULT kRestartRequired = HRESULT_FROM_WIN32(ERROR_PRINT_JOB_RESTART_REQUIRED);
inline constexpr HRESULT kPrintCancelled = HRESULT_FROM_WIN32(ERROR_PRINT_CANCELLED);

// What the failure convention makes of `action`: S_OK when it returns.
template <typename Action>
HRESULT ResultOf(Action action) {
  try {
    action();
    return S_OK;
  } catch (...) {
    return ResultFromCaughtException();
  }
}

// A file under platform/tests/data, whole.
std::string TestData(std::string_view relative);
// Sample tickets.
std::string UserTicket();       // the per-user ticket
std::string SequenceTicket();   // a sequence's own ticket (a delta)
std::string PageTicket();       // a page or document ticket
// A well-formed ticket of exactly `size` bytes (at least 300), padded with spaces.
std::string TicketOfSize(std::size_t size, std::string_view orientation = "psk:Landscape");
// Something the service rejects as a ticket, of at least 351 bytes.
std::string MalformedTicket();

// What the Print Ticket service makes of `base` (and `delta`) at `scope` for the sample
// printer, asked directly. Clears the service's call records.
std::string ServiceResult(std::string_view base, const std::string* delta, EPrintTicketScope scope);

// A job with the sample printer, a user token of its own and the per-user ticket.
class FilterJob : public host::memory::Job {
 public:
  FilterJob();
  ~FilterJob();
  HANDLE UserToken() const { return userToken; }

 private:
  HANDLE userToken;
};

// A filter made as the pipeline makes one: DllGetClassObject for a class factory, then
// CreateInstance. The factory is released before returning.
Ref<IPrintPipelineFilter> MakeFilter();

// InitializeFilter with the job's communicator, bag and control.
HRESULT Initialize(IPrintPipelineFilter* filter, host::memory::Job& job);
// StartOperation on a thread of its own, as the pipeline calls it; waits for it.
HRESULT Start(IPrintPipelineFilter* filter);
// A new filter, initialised and started over `job`; released afterwards.
HRESULT RunJob(host::memory::Job& job);

// The name and content of the ticket parts the writer made, in order.
struct TicketPart {
  std::u16string uri;
  std::string content;
};
std::vector<TicketPart> NewTicketParts(const host::memory::Writer& writer);
// The URI of the ticket now set on a part, or empty when it has none.
std::u16string TicketUriOf(IUnknown* part);
// The content of the ticket now set on a part.
std::string TicketContentOf(IUnknown* part);
// Whether `uri` is "/!VPT/NNN_GUID.xml" for `number` with an uppercase, brace-less GUID.
bool IsValidatedTicketName(std::u16string_view uri, int number);

}  // namespace filter_tests

class IPipelineProperties;
class JobContext;

namespace filter_tests {

// The next operator new of exactly `size` bytes on the calling thread raises std::bad_alloc;
// other sizes and other threads are served as usual.
void FailNextAllocationOfSize(std::size_t size);
// Disarms the failure; true when it was raised.
bool AllocationFailureRaised();

// A job context made directly over a FilterJob's bag, with the job's reader and writer,
// for tests of the steps that take one.
class DirectContext {
 public:
  DirectContext();
  ~DirectContext();
  FilterJob job;
  JobContext& Context() { return *context; }

 private:
  IPipelineProperties* properties;
  JobContext* context;
};

// A pipeline read stream over `content` whose every read reports 64 bytes more than it
// was asked for (it delivers no more than was asked), with no end-of-stream flag.
Ref<IPrintReadStream> MiscountingReadStream(std::string content);

// `size` bytes of a pattern that repeats at no short period, for copies whose pieces must
// not be mistaken for one another.
std::string PatternBytes(std::size_t size);

// A memory stream holding `bytes`, at its start.
Ref<IStream> MemoryStreamOver(std::string_view bytes);
// The whole content of a memory stream; the position is left at the end.
std::string MemoryStreamContent(IStream* stream);
// Where a memory stream stands.
ULONGLONG PositionOf(IStream* stream);

}  // namespace filter_tests
