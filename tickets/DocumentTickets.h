// A fixed document's ticket: its own, validated at document scope when it is large enough.
#pragma once

#include "platform/com/Unknown.h"

class JobContext;

// Gives the document a new ticket part holding its own ticket validated at document
// scope, when it has one of more than 350 bytes, then sends it; smaller tickets and
// documents without one are sent as they came. `part` is borrowed. Returns the send's
// success code; raises every failure, the part then unsent.
HRESULT ProcessFixedDocument(IUnknown* part, JobContext& context);
