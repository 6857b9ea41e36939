/*
 * Hands out a reader and a writer that may be replaced while requests are running. Both requests
 * go through Hand, which copies the chosen reference under mutex_; the setters exchange it under
 * the same mutex, so a request gets either the old object or the new one.
 */
#include "host/memory/Communicator.h"

namespace host::memory {

Ref<Communicator> Communicator::Create(std::shared_ptr<Journal> journal, Ref<IUnknown> reader, Ref<IUnknown> writer) {
  return Ref<Communicator>::Adopt(new Communicator(std::move(journal), std::move(reader), std::move(writer)));
}

Communicator::Communicator(std::shared_ptr<Journal> journal, Ref<IUnknown> reader, Ref<IUnknown> writer)
    : ObjectCore(std::move(journal), "communicator", nullptr), reader_(std::move(reader)), writer_(std::move(writer)) {}

void Communicator::SetReader(Ref<IUnknown> reader) {
  // Declared before the lock so that it is destroyed after the unlock: releasing the old object
  // may run its destructor, which must not happen with mutex_ held.
  Ref<IUnknown> old;
  std::lock_guard lock(mutex_);
  old = std::exchange(reader_, std::move(reader));
}

void Communicator::SetWriter(Ref<IUnknown> writer) {
  Ref<IUnknown> old;
  std::lock_guard lock(mutex_);
  old = std::exchange(writer_, std::move(writer));
}

HRESULT Communicator::QueryInterface(REFIID iid, void** object) noexcept {
  return Query(iid, object, {{&IID_IInterFilterCommunicator, static_cast<IInterFilterCommunicator*>(this)},
                             {&IID_IUnknown, static_cast<IInterFilterCommunicator*>(this)}});
}

HRESULT Communicator::Hand(std::string_view operation, const Ref<IUnknown>& object, void** out) noexcept {
  // Cleared before Run, so the caller's pointer is null even when the call fails without reaching
  // the lambda.
  if (out != nullptr) {
    *out = nullptr;
  }
  return Run(operation, kNoArgs, [&](CallRecord& record) -> HRESULT {
    if (out == nullptr) {
      return E_POINTER;
    }
    Ref<IUnknown> handed;
    {
      // The parameter refers to reader_ or writer_ itself, so it may be read only under the lock;
      // labelling and handing over then use the local copy.
      std::lock_guard lock(mutex_);
      handed = object;
    }
    record.Output(handed ? LabelOf(handed.Get()) : std::string("(null)"));
    *out = handed.Detach();
    return S_OK;
  });
}

HRESULT Communicator::RequestReader(void** reader) noexcept { return Hand("RequestReader", reader_, reader); }

HRESULT Communicator::RequestWriter(void** writer) noexcept { return Hand("RequestWriter", writer_, writer); }

}  // namespace host::memory
