/*
 * Supplies the shared parts of each in-memory object: set-up, labels for the journal, and
 * QueryInterface. Query runs like any other call, so it is journaled and can be failed by a
 * switch.
 */
#include "host/memory/ObjectCore.h"

#include "host/memory/Text.h"

namespace host::memory {

ObjectCore::ObjectCore(std::shared_ptr<Journal> journal, std::string label,
                       std::shared_ptr<FailureSwitches> switches)
    : journal_(std::move(journal)),
      label_(std::move(label)),
      switches_(switches ? std::move(switches) : std::make_shared<FailureSwitches>()) {}

std::string ObjectCore::LabelOf(IUnknown* object) {
  if (object == nullptr) {
    return "(null)";
  }
  // Our objects derive from ObjectCore beside their interfaces; a cross-cast finds it
  // without calling the object, so looking a label up never shows in the journal.
  if (auto* core = dynamic_cast<ObjectCore*>(object)) {
    return core->Label();
  }
  return "(foreign)";
}

bool ObjectCore::SweepFails(std::string_view operation, HRESULT* code) const noexcept {
  if (operation == "QueryInterface" || operation == "IsDone") {
    return false;
  }
  // The label and operation identify the fault point, and the code is written through the pointer
  // for Run to pass on.
  return platform::faults::SweepFails(platform::faults::FaultKind::Pipeline, label_, operation, code);
}

HRESULT ObjectCore::Query(REFIID iid, void** object,
                          std::initializer_list<std::pair<const IID*, IUnknown*>> answers) noexcept {
  // Cleared before Run, because a switched failure skips the body and must still leave the caller
  // a null pointer.
  if (object != nullptr) {
    *object = nullptr;
  }
  return Run("QueryInterface", [&] { return CallArgs{IidName(iid)}; }, [&](CallRecord&) -> HRESULT {
    // Tested inside the body so that a call with a null out-pointer is journaled with its
    // E_POINTER.
    if (object == nullptr) {
      return E_POINTER;
    }
    for (const auto& [answered, pointer] : answers) {
      if (pointer != nullptr && IsEqualIID(*answered, iid)) {
        // The reference added here belongs to the caller, who must release it.
        pointer->AddRef();
        *object = pointer;
        return S_OK;
      }
    }
    return E_NOINTERFACE;
  });
}

}  // namespace host::memory
