// Checks on raw XML input that must come before libxml2 parses it: its encoding and the size of its start tags.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::printticket {

// libxml2 2.9 spends time quadratic in the attributes of one start tag and in the
// namespaces in scope, so a 16 MiB document of nothing else would take hours to parse.
// Real tickets have a handful of each.
inline constexpr std::size_t kMaxAttributesPerElement = 128;
inline constexpr std::size_t kMaxNamespaceDeclarations = 256;

// The document as UTF-8: UTF-16 (with a byte order mark, or starting "<?" without one)
// is converted, and so is a document whose XML declaration names another encoding that
// libxml2 can decode (ISO-8859-1, windows-1252 and the like); anything else is taken to
// be UTF-8 already. Raises FormatError for UTF-16 that is cut short or holds an unpaired
// surrogate, and for bytes that the declared encoding does not have.
std::string InputAsUtf8(std::string_view bytes);

// Raises FormatError when a start tag has more than kMaxAttributesPerElement attributes
// or the document more than kMaxNamespaceDeclarations namespace declarations. Follows
// the markup of a well-formed document (comments, processing instructions, CDATA
// sections, quoted attribute values) and stops where a DOCTYPE begins or the markup
// stops making sense: the parser refuses such a document at that point anyway.
void CheckMarkupLimits(std::string_view utf8);

}  // namespace platform::printticket
