// ImageTranscoder: an HD Photo image from a pipeline part to JPEG bytes in a new part,
// through the imaging component.
#pragma once

#include "common/ComPtr.h"
#include "pipeline/Streams.h"
#include "platform/com/Stream.h"
#include "platform/imaging/Imaging.h"

// None of these raises; each returns the code of the first call that failed.

// The imaging factory for one page, in the caller's holder.
HRESULT CreateImagingFactory(ComPtr<IWICImagingFactory>* factory) noexcept;

// Decodes the HD Photo file in `input` (at its start) and encodes every frame as JPEG
// into the empty `output`, with the component's default settings and the frame's own
// size, format and resolution. On success `output` is at its start. After a failure
// `output` may hold part of a JPEG.
HRESULT TranscodeToJpeg(IWICImagingFactory* factory, IStream* output, IStream* input) noexcept;

// Copies the whole of `source` into the memory stream `target`, left at its start. The
// copy ends with the read that sets the end-of-stream flag. A read that reports more
// bytes than it was asked for fails the copy with E_UNEXPECTED, and so many reads in a
// row that deliver nothing with HRESULT_FROM_WIN32(ERROR_READ_FAULT) (CountEmptyRead,
// tickets/TicketStreams.h).
HRESULT CopyReadStreamToMemory(IPrintReadStream* source, IStream* target) noexcept;

// Copies the whole of the memory stream `source` into `target` and closes it. A write
// that takes only part of a piece goes on with the rest; one that takes nothing fails
// with HRESULT_FROM_WIN32(ERROR_WRITE_FAULT). A target whose copy failed is not closed.
HRESULT CopyMemoryToWriteStream(IStream* source, IPrintWriteStream* target) noexcept;

// Writes all `size` bytes, as CopyMemoryToWriteStream does, without closing.
HRESULT WriteAllBytes(IPrintWriteStream* target, const BYTE* bytes, ULONGLONG size) noexcept;
