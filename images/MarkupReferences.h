// MarkupReferences: where page markup holds URIs: attribute values, and the arguments of
// markup extensions such as {ColorConvertedBitmap image profile}.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "images/MarkupText.h"

// A unit range of the markup holding one URI's path: its query or fragment, if any, is
// left out, so that replacing the range keeps them.
struct MarkupReference {
  std::size_t begin;
  std::size_t end;
};

// The candidate URIs of the markup in order, not overlapping: the value of every
// attribute that holds a URI (ImageSource, FontUri, Source, FixedPage.NavigateUri), or,
// for a value that is a markup extension, each of its arguments. Comments, processing
// instructions, CDATA and declarations are passed over. Values longer than
// `longestReference` units are passed over unless a segment of theirs is "." or "..":
// no name could be spelled that long but by dot segments.
// Raises std::bad_alloc.
std::vector<MarkupReference> FindMarkupReferences(const MarkupText& text, std::size_t longestReference);

// XML's character and entity references in an attribute value, resolved.
std::u16string ResolveCharacterReferences(std::u16string text);
