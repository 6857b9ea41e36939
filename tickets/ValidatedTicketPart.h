// Validated ticket parts: new print ticket parts, made through the writer, that carry a
// merged or validated ticket under a name of their own.
#pragma once

#include <string>

#include "common/ComPtr.h"
#include "pipeline/Parts.h"
#include "platform/com/Stream.h"

class JobContext;

// Creates a new print ticket part through the job's writer, stores it in `holder` (the
// caller owns it, also when a later step fails) and copies the whole of `ticket` into it
// from its start, whatever its position on entry. Returns the last read's success code;
// raises every failure. A write that takes fewer bytes than offered goes on with the
// rest; one that takes none fails with HRESULT_FROM_WIN32(ERROR_WRITE_FAULT). The part's
// Close result is ignored.
HRESULT CreateValidatedTicketPart(JobContext& context, IStream* ticket, ComPtr<IPartPrintTicket>* holder);

// Takes the job's next ticket number and makes "/!VPT/NNN_GUID.xml" with it: the number
// zero-padded to at least three digits, a fresh GUID in uppercase without braces. Raises only hr_error. A
// number once taken stays used, also when the GUID cannot be put into text.
std::u16string MakeValidatedTicketPartName(JobContext& context);
