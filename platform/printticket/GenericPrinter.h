// The generic printer that is always there: its PrintCapabilities and default ticket.
#pragma once

#include <string_view>

namespace platform::printticket {

std::string_view GenericCapabilitiesXml();
std::string_view GenericDefaultTicketXml();

}  // namespace platform::printticket
