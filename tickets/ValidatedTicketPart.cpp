/*
 * Makes a name from the job's counter and a fresh GUID, asks the writer for an empty part of that
 * name and copies the ticket into it through a small buffer. The counter lives in the JobContext,
 * so names are numbered across the job.
 */
#include "tickets/ValidatedTicketPart.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "common/FailureConvention.h"
#include "platform/com/GuidText.h"
#include "processing/JobContext.h"
#include "tickets/TicketStreams.h"

namespace {

constexpr ULONG kCopyBufferSize = 4096;
// The GUID text takes 38 characters with its braces, plus the terminating null.
constexpr int kGuidTextLength = 50;

std::u16string Widen(const char* text) {
  std::u16string wide;
  for (; *text != '\0'; ++text) {
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
  }
  return wide;
}

// Writes all `size` bytes, however many pieces the stream takes them in.
void WriteAll(IPrintWriteStream& stream, const BYTE* bytes, ULONG size) {
  while (size > 0) {
    ULONG written = 0;
    ThrowIfFailed(stream.WriteBytes(bytes, size, &written));
    if (written == 0) {
      throw hr_error(HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
    }
    // Keeps `size`, which is unsigned, from wrapping if the stream reports more than it was
    // offered.
    written = std::min(written, size);
    bytes += written;
    size -= written;
  }
}

}  // namespace

std::u16string MakeValidatedTicketPartName(JobContext& context) {
  try {
    GUID guid{};
    ThrowIfFailed(CoCreateGuid(&guid));
    WCHAR guidText[kGuidTextLength] = {};
    // Only noted here and raised further down, so that the number is used up first.
    const bool textFailed = StringFromGUID2(guid, guidText, kGuidTextLength) <= 0;
    const LONG number = context.nextTicketNumber++;

    // The number part of the format, then the GUID text as StringFromGUID2 wrote it.
    char prefix[32];
    // Number 7 gives "/!VPT/007_"; 1000 keeps its four digits.
    std::snprintf(prefix, sizeof prefix, "/!VPT/%03d_", static_cast<int>(number));
    std::u16string name = Widen(prefix);
    name += guidText;
    name += u".xml";
    std::erase(name, u'{');
    std::erase(name, u'}');
    if (textFailed) {
      throw hr_error(E_FAIL);
    }
    return name;
  } catch (...) {
    RethrowAsHrError();
  }
}

HRESULT CreateValidatedTicketPart(JobContext& context, IStream* ticket, ComPtr<IPartPrintTicket>* holder) {
  // Raises com_error for a missing writer before a ticket number is taken.
  IXpsDocumentConsumer* writer = context.writer.operator->();
  if (holder == nullptr) {
    throw hr_error(E_INVALIDARG);
  }
  ComPtr<IPrintWriteStream> content;
  {
    const std::u16string name = MakeValidatedTicketPartName(context);
    ThrowIfFailed(writer->GetNewEmptyPart(name.c_str(), IID_IPartPrintTicket, holder->PutVoid(), content.Put()));
  }
  std::unique_ptr<BYTE[]> buffer(new BYTE[kCopyBufferSize]);
  ThrowIfFailed(RewindStream(ticket));
  HRESULT lastRead = S_OK;
  for (;;) {
    ULONG read = 0;
    lastRead = ThrowIfFailed(ticket->Read(buffer.get(), kCopyBufferSize, &read));
    if (read == 0) {
      break;
    }
    WriteAll(*content, buffer.get(), read);
  }
  // Reached only after a complete copy; a failure above leaves the part unclosed.
  content->Close();
  return lastRead;
}
