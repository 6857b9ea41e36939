// Merging a delta ticket into a base ticket.
#pragma once

#include "TicketModel.h"

namespace platform::printticket {

// Each root element of the delta replaces the base's root element of the same name,
// where it stands; the others are appended in the delta's order. A null delta leaves
// the base as it is.
SchemaDocument MergeTickets(SchemaDocument base, const SchemaDocument* delta);

}  // namespace platform::printticket
