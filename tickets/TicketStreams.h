// Ticket streams: memory streams for tickets, and copying a pipeline stream or a ticket
// part whole into one.
#pragma once

#include "common/ComPtr.h"
#include "pipeline/Parts.h"
#include "platform/com/Stream.h"

// The holder convention: an operation that creates a stream stores it in the caller's
// holder (releasing whatever the holder held) and the caller owns it from then on, also
// when the operation fails after creating it.

// A new, empty memory stream at position 0. Failures are returned, never raised.
HRESULT NewMemoryStream(ComPtr<IStream>* holder) noexcept;

// Moves `stream` to its start. E_INVALIDARG for a null stream; never raises.
HRESULT RewindStream(IStream* stream) noexcept;

// The length of `stream` in bytes (0 for a null stream), leaving it at its start.
// Raises hr_error when the stream cannot be measured.
ULONGLONG GetStreamSize(IStream* stream);

// Copies `source` from its start to its end into a new memory stream in `holder`, left
// at its start. The copy ends with the piece that carries the end-of-stream flag; reads
// that deliver nothing without it are waited through as CountEmptyRead allows. A read
// that reports more bytes than it was asked for is E_UNEXPECTED. Failures are returned,
// never raised.
HRESULT ReadWholeStream(IPrintReadStream* source, ComPtr<IStream>* holder) noexcept;

// A producer may have nothing ready at one read, but one that never sets the flag must
// not hold the job for ever, nor cut its data short: the 64th read in a row that
// delivers nothing gives HRESULT_FROM_WIN32(ERROR_READ_FAULT). `emptyReads` counts them.
// Every copy of a pipeline read stream (tickets, images, markup) follows this rule.
HRESULT CountEmptyRead(ULONG delivered, unsigned& emptyReads) noexcept;

// Copies the content of a ticket part into a new memory stream in `holder`, left at its
// start; the holder then holds the stream's only reference. Failures are returned.
HRESULT ReadTicketPart(IPartPrintTicket* ticket, ComPtr<IStream>* holder) noexcept;
