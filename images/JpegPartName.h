// MakeJpegPartName: the name of the JPEG (or PNG) part that replaces an HD Photo image.
#pragma once

#include <string>

#include "images/ImageReplacement.h"
#include "platform/com/HResult.h"

// Depends on nothing but the record, so the part and the markup get the same name.
// Every ".wdp" of the old name (or, when there is none, every ".WDP") becomes the GUID's
// text and ".jpg" (".png" for a record whose image became PNG). A name with neither takes
// the suffix in place of its last segment's extension when that is ".wdp", ".hdp" or
// ".jxr" in any case, and after its end otherwise: producers name JPEG XR files in all
// these ways, and a name that cannot be made must not cost the page its image.
//
// S_OK with `output` assigned; E_FAIL when the GUID cannot be written as text (output
// untouched) or its text cannot be freed (output already assigned); E_OUTOFMEMORY with
// the output untouched. Never raises.
HRESULT MakeJpegPartName(const ImageReplacement& record, std::u16string& output) noexcept;
