/*
 * Tells the kind of a part by the interface it answers to and steers the job's loop by that
 * answer. Fixed document sequences, fixed documents and fixed pages go to the ticket functions,
 * while documents and discard controls go straight to the writer. Inside the loop a failed HRESULT
 * is raised as an exception, which the catch of ProcessParts turns into the return value.
 */
#include "processing/PartDispatch.h"

#include "common/ComPtr.h"
#include "common/FailureConvention.h"
#include "processing/JobContext.h"
#include "tickets/DocumentTickets.h"
#include "tickets/PageTickets.h"
#include "tickets/SequenceTickets.h"

namespace {

struct Probe {
  const IID* iid;
  PartKind kind;
};

// A part that answers more than one of these takes the kind of the earlier row: one answering both
// IID_IFixedPage and IID_IPartDiscardControl is a FixedPage.
constexpr Probe kProbes[] = {
    {&IID_IXpsDocument, PartKind::Document},
    {&IID_IFixedDocumentSequence, PartKind::DocumentSequence},
    {&IID_IFixedDocument, PartKind::FixedDocument},
    {&IID_IFixedPage, PartKind::FixedPage},
    {&IID_IPartDiscardControl, PartKind::DiscardControl},
};

bool ShutdownRequested(const JobContext& context) {
  return context.shutdownRequested != nullptr && context.shutdownRequested->load() != 0;
}

}  // namespace

PartKind ClassifyPart(IUnknown* part) noexcept {
  if (part == nullptr) {
    return PartKind::EndOfParts;
  }
  try {
    for (const Probe& probe : kProbes) {
      ComPtr<IUnknown> answered;
      if (SUCCEEDED(part->QueryInterface(*probe.iid, answered.PutVoid()))) {
        return probe.kind;
      }
    }
  } catch (...) {
  }
  return PartKind::Unrecognised;
}

HRESULT ProcessParts(JobContext& context) noexcept try {
  HRESULT result = S_OK;
  bool partsEnded = false;
  while (!partsEnded && !ShutdownRequested(context)) {
    ComPtr<IUnknown> part;
    result = ThrowIfFailed(context.reader->GetXpsPart(part.Put()));
    switch (ClassifyPart(part.Get())) {
      case PartKind::Document: {
        ComPtr<IXpsDocument> document;
        // Asked for again because ClassifyPart gave back the reference its probe obtained.
        ThrowIfFailed(part->QueryInterface(IID_IXpsDocument, document.PutVoid()));
        result = ThrowIfFailed(context.writer->SendXpsDocument(document.Get()));
        break;
      }
      case PartKind::DocumentSequence:
        result = ThrowIfFailed(ProcessFixedDocumentSequence(part.Get(), context));
        break;
      case PartKind::FixedDocument:
        result = ThrowIfFailed(ProcessFixedDocument(part.Get(), context));
        break;
      case PartKind::FixedPage:
        result = ThrowIfFailed(ProcessFixedPage(part.Get(), context));
        break;
      case PartKind::DiscardControl:
        result = ThrowIfFailed(context.writer->SendXpsUnknown(part.Get()));
        break;
      case PartKind::EndOfParts:
        // The result keeps the code of the GetXpsPart call that returned the null part.
        partsEnded = true;
        break;
      case PartKind::Unrecognised:
        break;
    }
  }
  return result;
} catch (...) {
  return ResultFromCaughtException();
}
