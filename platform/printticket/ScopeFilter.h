// Keeping the settings a scope covers: job ⊇ document ⊇ page, by the keyword's Job/Document/Page prefix.
#pragma once

#include "platform/printticket/PrintTicket.h"

#include "TicketModel.h"

namespace platform::printticket {

bool IsValidScope(DWORD scope);

// Whether a root setting named `name` belongs in a ticket of `scope`. A name without
// one of the three prefixes is kept at job scope only: it cannot be placed lower.
bool InScope(const QName& name, EPrintTicketScope scope);

// Removes the root elements that `scope` does not cover.
void FilterToScope(SchemaDocument& ticket, EPrintTicketScope scope);

}  // namespace platform::printticket
