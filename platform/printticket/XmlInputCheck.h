// Checks on raw XML input that must come before libxml2 parses it: its encoding and the size of its start tags.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/printticket/PrintTicket.h"

namespace platform::printticket {

// libxml2 2.9 spends time quadratic in the attributes of one start tag and in the
// namespaces in scope, so a 16 MiB document of nothing else would take hours to parse.
// Real tickets have a handful of each.
inline constexpr std::size_t kMaxAttributesPerElement = 128;
inline constexpr std::size_t kMaxNamespaceDeclarations = 256;

// The document as UTF-8, viewing `bytes` or `*storage`: UTF-16 (with a byte order
// mark, or starting "<?" without one) is converted, and so is a document whose XML
// declaration names another encoding that libxml2 can decode (ISO-8859-1, windows-1252
// and the like); anything else must be UTF-8 already. Raises FormatError for UCS-4 and
// EBCDIC (which libxml2 would otherwise detect and decode behind the markup scan's
// back), for UTF-16 that is cut short or holds an unpaired surrogate, for bytes that
// the declared encoding does not have, and for a result that holds a NUL or is not
// valid UTF-8: what comes back is exactly what the parser will read.
std::string_view InputAsUtf8(std::string_view bytes, std::string* storage);

// Raises FormatError when a start tag has more than kMaxAttributesPerElement attributes,
// the document more than kMaxNamespaceDeclarations namespace declarations, or more
// elements, attributes or bytes of character data (other than white space) than
// `limits` allow. Follows the markup as libxml2 reads it (comments, processing
// instructions, CDATA sections, quoted attribute values), also past the errors that it
// reads on after (a value or an end tag cut short by a '<', a "<!" that begins nothing):
// no start tag that libxml2 will read goes uncounted.
void CheckMarkupLimits(std::string_view utf8, const PTDocumentLimits& limits);

}  // namespace platform::printticket
