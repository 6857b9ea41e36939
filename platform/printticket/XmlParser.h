// Parsing untrusted XML with libxml2: no network, no DTD, no entities, and a size limit.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include <libxml/tree.h>

#include "platform/printticket/PrintTicket.h"

namespace platform::printticket {

// Tickets and capabilities documents are a few kilobytes; anything near this is hostile.
inline constexpr std::size_t kMaxDocumentBytes = 16 * 1024 * 1024;

struct XmlDocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDocument = std::unique_ptr<xmlDoc, XmlDocFree>;

struct XmlCharFree {
  void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlString = std::unique_ptr<xmlChar, XmlCharFree>;

// Parses a whole document, in UTF-8, UTF-16 or a declared encoding InputAsUtf8 converts.
// A document type declaration is refused outright, so no entity can be declared,
// expanded or fetched. Raises FormatError with a message that says what is wrong and
// where, for a parse error, an empty (or byte order mark only) or oversized input, an
// encoding InputAsUtf8 refuses, a DOCTYPE, or markup over the limits of XmlInputCheck.h
// and `limits`.
XmlDocument ParseXml(std::string_view bytes, const PTDocumentLimits& limits);

}  // namespace platform::printticket
