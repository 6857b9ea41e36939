// The record of who called the service: the caller's token at each open, merge and close.
#pragma once

#include <vector>

#include "platform/printticket/PrintTicket.h"

namespace platform::printticket {

// Records the token the calling thread runs under now (GetCallerToken).
void RecordCall(PTCallRecord::Kind kind);
std::vector<PTCallRecord> TakeCallRecords();

}  // namespace platform::printticket
