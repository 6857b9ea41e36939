// The fixed document sequence's ticket: the per-user ticket merged with the sequence's own
// at job scope.
#pragma once

#include "platform/com/Unknown.h"

class JobContext;

// Gives the sequence a new ticket part holding the per-user ticket (base) merged with the
// sequence's own ticket (delta, none when it has no ticket) at job scope, then sends it.
// `part` is borrowed. Returns the send's success code; raises every failure, the part
// then unsent.
HRESULT ProcessFixedDocumentSequence(IUnknown* part, JobContext& context);
