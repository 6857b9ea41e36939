// MarkupRewrite: the page markup made to name the new JPEG parts instead of the HD Photo parts.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "images/ImageReplacement.h"
#include "images/MarkupText.h"
#include "pipeline/DocumentFlow.h"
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

// ReplacePartNames for many texts with the same changes (a page and its dictionaries):
// the names are prepared once for each encoding met, so that the cost of a text is its
// own length and not also the number of changes. Keeps a copy of the changes.
class PartNameReplacer {
 public:
  // Raises std::bad_alloc.
  explicit PartNameReplacer(std::vector<NameChange> changes);
  ~PartNameReplacer();
  PartNameReplacer(const PartNameReplacer&) = delete;
  PartNameReplacer& operator=(const PartNameReplacer&) = delete;

  // As ReplacePartNames, its references resolved against `partName`.
  RewrittenMarkup Replace(std::string_view markup, std::u16string_view partName);

 private:
  struct Prepared;
  const Prepared& PreparedFor(MarkupEncoding encoding, const MarkupText& text);

  std::vector<NameChange> changes_;
  std::map<std::u16string, std::size_t, std::less<>> byName_;
  std::map<std::string, std::size_t> byKey_;
  std::size_t longestName_ = 0;
  std::map<MarkupEncoding, std::unique_ptr<Prepared>> prepared_;
};

// Rewrites what the page's markup and its resource dictionaries say of the images of
// `list`, which are renamed as MakeJpegPartName names them. A dictionary the page uses
// (one of its resources) that names one of the images, or names a dictionary so
// rewritten, is written as a new part through `writer`: the same rewrite, its references
// resolved against the dictionary's own name, in a part beside it (its name with a GUID
// of its own before its extension). Each new dictionary is made, filled, closed, the old
// one deleted from the page's resources (it stays in the package for the pages that use
// it) and the new one added (SetPagePart), all before the page markup that names it is
// written; the page markup is then rewritten to name the new dictionaries too. A
// dictionary that names none of them is only read. Markup or a dictionary that names
// none of them is not written: an image nothing names needs no rewrite.
//
// Everything that can fail before a part is made (reading every dictionary and the
// markup, the rewrites, the names) is done first. Failures: the failing call's code;
// ERROR_FILE_TOO_LARGE for markup or a dictionary of 4 GiB or more; E_FAIL for a name
// that cannot be put in the markup's code page or made. A write stream whose writing
// failed is not closed. Never raises.
HRESULT RewritePageMarkup(IFixedPage* page, IXpsDocumentConsumer* writer, const ReplacementList& list) noexcept;
