// ImageTranscoder: an HD Photo image from a pipeline part to JPEG (or, with alpha, PNG)
// bytes in a new part, through the imaging component.
#pragma once

#include "common/ComPtr.h"
#include "images/ImageReplacement.h"
#include "pipeline/Streams.h"
#include "platform/com/Stream.h"
#include "platform/imaging/Imaging.h"

// None of these raises; each returns the code of the first call that failed.

// The imaging factory for one page, in the caller's holder.
HRESULT CreateImagingFactory(ComPtr<IWICImagingFactory>* factory) noexcept;

// Decodes the HD Photo file in `input` (at its start) and encodes every frame into the
// empty `output`, with the component's default settings and the frame's own size, format
// and resolution: as JPEG, or as PNG when the first frame's pixel format carries alpha, so
// that what the page draws beneath the image shows through its transparent pixels (JPEG
// has no alpha). The encoder is made once the first frame's format is known: the decoder
// is made, initialized and asked for its frame count and first frame before it. On
// success `output` is at its start and `written` (when given) says which it holds. After a
// failure `output` may hold part of an image and `written` is untouched.
HRESULT TranscodeToJpeg(IWICImagingFactory* factory, IStream* output, IStream* input,
                        ImageEncoding* written = nullptr) noexcept;

// Whether pixels of `format` carry alpha: the HD Photo formats whose images become PNG.
bool PixelFormatHasAlpha(const GUID& format) noexcept;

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
