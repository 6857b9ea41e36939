// Reading Print Schema documents (tickets and capabilities) from XML, with the framework's rules checked.
#pragma once

#include <string_view>

#include "platform/printticket/PrintTicket.h"

#include "TicketModel.h"

namespace platform::printticket {

// Elements may nest this deep below the root; real documents stay under ten.
inline constexpr int kMaxElementDepth = 32;

// Parses and checks a document: the root (psf:PrintTicket or psf:PrintCapabilities as
// `expected` says) with version "1"; only the framework's elements, each where it may
// appear; only the attributes name, constrained, propagate, version and xsi:type; names
// that are QNames with a declared prefix; no two siblings of the same name (Options
// aside); no character data outside Value; one Value in a ParameterInit, one Value or
// ParameterRef in a ScoredProperty; Value content that fits its xsi:type. Raises
// FormatError naming the first rule broken and its line, and for a document over
// `limits` (ParseXml; a Feature with more than maxOptionsPerFeature Options).
SchemaDocument ReadSchemaDocument(std::string_view bytes, DocumentKind expected, const PTDocumentLimits& limits);

}  // namespace platform::printticket
