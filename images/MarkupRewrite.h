// MarkupRewrite: the page markup made to name the new JPEG parts instead of the HD Photo parts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "images/ImageReplacement.h"
#include "pipeline/Parts.h"

struct NameChange {
  std::u16string oldName;
  std::u16string newName;
};

struct RewrittenMarkup {
  std::string markup;
  // For each change, how many references were replaced.
  std::vector<std::size_t> replaced;
};

// Replaces, in one pass and in the markup's own encoding, every reference to an old name
// by its new name: each exact occurrence of the old name (the longest old name where
// several match at one place), and each URI in an attribute value or markup extension
// that, resolved against `pageName`, is a name equivalent to an old one (ignoring ASCII
// case and percent-encoding). Every other byte stays as it was. Raises std::bad_alloc,
// and hr_error when a name cannot be converted to the markup's code page.
RewrittenMarkup ReplacePartNames(std::string_view markup, std::u16string_view pageName,
                                 const std::vector<NameChange>& changes);

// Reads the whole markup of `page`, replaces the names of every record of `list` by the
// names MakeJpegPartName gives them, and writes the result back and closes the stream.
// An image the markup never names needs nothing rewritten; markup that names none of
// them is not written. With the markup unchanged: HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)
// when a resource dictionary of the page names one of the images (the writer makes no
// dictionary part that could name the new one), ERROR_FILE_TOO_LARGE for markup or a
// dictionary of 4 GiB or more. A write stream whose writing failed is not closed. Never
// raises.
HRESULT RewritePageMarkup(IFixedPage* page, const ReplacementList& list) noexcept;
