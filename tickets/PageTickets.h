// A fixed page's ticket: validated at page scope once per distinct ticket part of the
// job, the result shared through the job's ticket cache.
#pragma once

#include "platform/com/Unknown.h"

class JobContext;

// Settles the page's ticket and sends the page. A ticket part whose URI is in the job's
// ticket cache is replaced by the cached part without being read; otherwise a ticket of
// more than 350 bytes is validated at page scope, written as a new part, set on the page
// and cached under the URI (only once it is set). Smaller tickets and pages without one
// keep what they came with. `part` is borrowed. Returns the send's success code; raises
// every failure, the page then unsent.
HRESULT ProcessFixedPage(IUnknown* part, JobContext& context);
