// The dispatch loop: takes the job's parts one at a time from the reader and hands each
// to the code for its kind.
#pragma once

#include "platform/com/Unknown.h"

class JobContext;

enum class PartKind {
  Unrecognised = 0,
  Document = 1,
  DocumentSequence = 2,
  FixedDocument = 3,
  FixedPage = 4,
  DiscardControl = 5,
  EndOfParts = 6,
};

// Probes IID_IXpsDocument, IID_IFixedDocumentSequence, IID_IFixedDocument, IID_IFixedPage
// and IID_IPartDiscardControl in that order; the first that answers decides. A null part
// is EndOfParts; a part that answers none, or whose probe raises, is Unrecognised. Keeps
// no reference.
PartKind ClassifyPart(IUnknown* part) noexcept;

// Runs until the parts end, a shutdown is requested (tested before every request for a
// part) or something fails. Each part is handled completely, sent included, before the
// next is asked for; unrecognised parts are dropped. Returns the success code of the
// last call that set it, or the failure convention's code of the first failure.
HRESULT ProcessParts(JobContext& context) noexcept;
