// The process's budgets on one document (PTDocumentLimits), read once per document.
#pragma once

#include "platform/printticket/PrintTicket.h"

namespace platform::printticket {

void SetDocumentLimits(const PTDocumentLimits* limits);
PTDocumentLimits CurrentDocumentLimits();

}  // namespace platform::printticket
