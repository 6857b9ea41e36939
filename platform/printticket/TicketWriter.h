// Writing a Print Schema document as UTF-8 XML.
#pragma once

#include <string>

#include "TicketModel.h"

namespace platform::printticket {

// The document with an XML declaration, the framework's elements under the prefixes
// psf, psk, xsi and xsd, and every other namespace it names declared on the root
// (under the prefix it was read with when that is free).
std::string WriteSchemaDocument(const SchemaDocument& document);

}  // namespace platform::printticket
