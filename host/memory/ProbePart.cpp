/*
 * A part that can pose as many kinds of part, answering QueryInterface only for a chosen set of
 * identifiers. The set comes from Create or SetAnswers, with a separate switch for IID_IUnknown.
 * Each query is noted before it is judged, and AskedFor returns a copy of those notes, refused
 * queries included. A mutex of its own guards the set, the switch and the notes.
 */
#include "host/memory/ProbePart.h"

#include <algorithm>

namespace host::memory {

Ref<ProbePart> ProbePart::Create(std::shared_ptr<Journal> journal, std::u16string uri, std::vector<IID> answers,
                                 std::shared_ptr<FailureSwitches> switches) {
  return Ref<ProbePart>::Adopt(new ProbePart(std::move(journal), std::move(uri), std::move(answers), std::move(switches)));
}

ProbePart::ProbePart(std::shared_ptr<Journal> journal, std::u16string uri, std::vector<IID> answers,
                     std::shared_ptr<FailureSwitches> switches)
    : PartObject(std::move(journal), std::move(uri), std::move(switches)), answers_(std::move(answers)) {}

void ProbePart::SetAnswers(std::vector<IID> answers) {
  std::lock_guard lock(probeMutex_);
  answers_ = std::move(answers);
}

void ProbePart::SetAnswersUnknown(bool answers) {
  std::lock_guard lock(probeMutex_);
  // Turning this off does not refuse IID_IUnknown if the set of answers names it as well.
  answersUnknown_ = answers;
}

std::vector<IID> ProbePart::AskedFor() const {
  std::lock_guard lock(probeMutex_);
  return askedFor_;
}

HRESULT ProbePart::QueryInterface(REFIID iid, void** object) noexcept {
  bool answered = false;
  try {
    std::lock_guard lock(probeMutex_);
    askedFor_.push_back(iid);
    // Matching is by exact identifier, not by inheritance: with only IID_IFixedPage in the set, a
    // query for IID_IPartBase is refused although the page interface derives from it.
    answered = (answersUnknown_ && IsEqualIID(iid, IID_IUnknown)) ||
               std::any_of(answers_.begin(), answers_.end(), [&](const IID& id) { return IsEqualIID(id, iid); });
  } catch (...) {
    // Noting the query may run out of memory. As the method is noexcept, the exception has to stop
    // here, and the query is refused.
    answered = false;
  }
  // Only the asked identifier keeps its pointer, so Query answers exactly the set.
  auto only = [&](const IID& id, IUnknown* pointer) -> IUnknown* {
    return answered && IsEqualIID(id, iid) ? pointer : nullptr;
  };
  // Several bases derive from IPartBase, so a direct cast would be ambiguous. Going through
  // IFixedPage picks one, and the same one each time.
  IPartBase* base = static_cast<IFixedPage*>(this);
  return Query(iid, object,
               {{&IID_IUnknown, only(IID_IUnknown, static_cast<IXpsDocument*>(this))},
                {&IID_IPartBase, only(IID_IPartBase, base)},
                {&IID_IXpsDocument, only(IID_IXpsDocument, static_cast<IXpsDocument*>(this))},
                {&IID_IFixedDocumentSequence, only(IID_IFixedDocumentSequence, static_cast<IFixedDocumentSequence*>(this))},
                {&IID_IFixedDocument, only(IID_IFixedDocument, static_cast<IFixedDocument*>(this))},
                {&IID_IFixedPage, only(IID_IFixedPage, static_cast<IFixedPage*>(this))},
                {&IID_IPartImage, only(IID_IPartImage, static_cast<IPartImage*>(this))},
                {&IID_IPartPrintTicket, only(IID_IPartPrintTicket, static_cast<IPartPrintTicket*>(this))},
                {&IID_IPartDiscardControl, only(IID_IPartDiscardControl, static_cast<IPartDiscardControl*>(this))},
                {&IID_IPartFont, only(IID_IPartFont, static_cast<IPartFont*>(this))},
                {&IID_IPartColorProfile, only(IID_IPartColorProfile, static_cast<IPartColorProfile*>(this))},
                {&IID_IPartResourceDictionary,
                 only(IID_IPartResourceDictionary, static_cast<IPartResourceDictionary*>(this))},
                {&IID_IPartThumbnail, only(IID_IPartThumbnail, static_cast<IPartThumbnail*>(this))},
                {&IID_IXpsRasterizationFactory,
                 only(IID_IXpsRasterizationFactory, static_cast<IXpsRasterizationFactory*>(this))},
                {&IID_IImgErrorInfo, only(IID_IImgErrorInfo, static_cast<IImgErrorInfo*>(this))}});
}

}  // namespace host::memory
