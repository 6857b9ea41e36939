// Ticket merge: merging a delta ticket into a base ticket and validating the result
// through the Print Ticket service, under the job user's identity.
#pragma once

#include "common/ComPtr.h"
#include "platform/printticket/PrintTicket.h"

class JobContext;

// Merges `delta` (may be null: the base is validated alone) into `base` at `scope` for the
// job's printer and stores the result in a new memory stream in `holder`, positioned at
// its end. When the service rejects either ticket's format, the result is the base ticket
// byte for byte. The whole call runs impersonating the job's user.
//
// Raises hr_error for its own failures (a null base or holder, rewinding, creating or
// filling the result); returns, unraised, any other failure of the service, the result
// stream then staying in the holder.
HRESULT MergeAndValidateTicket(JobContext& context, IStream* base, IStream* delta, EPrintTicketScope scope,
                               ComPtr<IStream>* holder);

// The fallback of a rejected ticket: the whole base, from its start, as the result. The
// result stream is emptied first, since a service may have written part of a result
// before rejecting a ticket, and those bytes would otherwise stand in front of the base.
// Raises every failure.
HRESULT CopyBaseTicketAsResult(IStream* base, IStream* result);
