// PartReference: which part a URI in page markup names, and when two part names are one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The part name that `reference` names when it stands in the markup of the part `base`:
// an absolute path, or a relative one resolved against the base's folder with its dot
// segments removed. Nothing for an empty reference, one with a scheme (http:, pack:) or
// an authority (//host), which name no part of this package. A query or fragment is not
// part of the name. Raises std::bad_alloc.
std::optional<std::u16string> ResolvePartReference(std::u16string_view base, std::u16string_view reference);

// A form in which equivalent part names are equal: UTF-8, ASCII letters in lower case,
// percent-encoded unreserved and non-ASCII characters decoded, other percent-encodings
// kept. Raises std::bad_alloc.
std::string PartNameKey(std::u16string_view name);
