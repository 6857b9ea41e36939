// The size below which a document or page ticket is left as it came.
#pragma once

#include "platform/com/Types.h"

// Tickets of this many bytes or fewer are not worth a call of the Print Ticket service:
// they stay on their part unchanged.
inline constexpr ULONGLONG kLargestUnvalidatedTicket = 350;
