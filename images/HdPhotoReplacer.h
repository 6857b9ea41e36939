// HdPhotoReplacer: every HD Photo image of a fixed page replaced by a JPEG part (PNG, with
// content type image/png, where its pixels carry alpha), and the page markup made to name
// the new parts.
#pragma once

#include "pipeline/DocumentFlow.h"

// `page` is asked for IID_IFixedPage (S_OK and nothing done when it does not answer);
// `writer` makes the new image parts. S_OK when the page had no HD Photo image (then
// nothing is made, read or written) or was converted completely, markup included;
// otherwise the first failure's code, with the images replaced before it left replaced.
// E_INVALIDARG for a missing page or writer.
//
// Raises only when memory runs out while an image is listed (std::bad_alloc, for the
// part loop's failure convention): failures of the calls it makes are returned.
HRESULT HdPhotoReplacer(IUnknown* page, IXpsDocumentConsumer* writer);
