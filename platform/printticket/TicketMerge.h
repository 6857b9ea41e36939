// Merging a delta ticket into a base ticket.
#pragma once

#include <optional>

#include "TicketModel.h"

namespace platform::printticket {

// Each root element of the delta replaces the base's root element of the same name,
// where it stands; the others are appended in the delta's order. No delta leaves the
// base as it is. Both are taken by value: their elements move into the result.
SchemaDocument MergeTickets(SchemaDocument base, std::optional<SchemaDocument> delta);

}  // namespace platform::printticket
