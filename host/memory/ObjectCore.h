// ObjectCore: what every in-memory pipeline object has: its use count, label, journal and switches.
#pragma once

#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/memory/FailureSwitches.h"
#include "host/memory/Journal.h"
#include "platform/FaultInjection.h"
#include "platform/com/Interlocked.h"
#include "platform/com/Unknown.h"

namespace host::memory {

// Handed to the body of a call so that it can note what it hands back.
class CallRecord {
 public:
  // A null journal: the call is not journaled and its outputs go nowhere.
  CallRecord(Journal* journal, std::size_t index) : journal_(journal), index_(index) {}
  void Output(std::string text) {
    if (journal_ != nullptr) {
      journal_->AddOutput(index_, std::move(text));
    }
  }

 private:
  Journal* journal_;
  std::size_t index_;
};

// A call's arguments as the journal shows them, made only when the call is journaled.
using CallArgs = std::vector<std::string>;
inline CallArgs kNoArgs() { return {}; }

// The objects' own setup and inspection methods (SetContent, Sent, ...) are not COM
// calls: they are not journaled and no switch applies to them.
class ObjectCore {
 public:
  ObjectCore(const ObjectCore&) = delete;
  ObjectCore& operator=(const ObjectCore&) = delete;

  const std::string& Label() const { return label_; }
  // Null when the object is not journaled.
  const std::shared_ptr<Journal>& GetJournal() const { return journal_; }
  FailureSwitches& Switches() const { return *switches_; }
  const std::shared_ptr<FailureSwitches>& SharedSwitches() const { return switches_; }
  // The current use count, for tests that check that references are given back.
  LONG References() const { return __atomic_load_n(&references_, __ATOMIC_SEQ_CST); }

  // The label of one of our objects behind `object`, or "(foreign)" / "(null)".
  static std::string LabelOf(IUnknown* object);

 protected:
  // A null journal means no journaling, for this object and for the streams and
  // iterators it makes (a long job must not keep a record of every call); null switches
  // get switches of their own.
  ObjectCore(std::shared_ptr<Journal> journal, std::string label,
             std::shared_ptr<FailureSwitches> switches);
  virtual ~ObjectCore() = default;

  // The use count starts at 1, owned by the creator.
  ULONG AddRefCore() noexcept { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
  ULONG ReleaseCore() noexcept {
    LONG count = InterlockedDecrement(&references_);
    if (count == 0) {
      delete this;
    }
    return static_cast<ULONG>(count);
  }

  // One call: journaled with the arguments `args()` makes (`CallArgs()`), counted by
  // the switches, the hook run; then either the switched failure or the body's result.
  // The body is `HRESULT(CallRecord&)`. An exception from the arguments, the body or the
  // hook gives E_OUTOFMEMORY for std::bad_alloc, else E_FAIL. Out-parameters must be
  // cleared before, so that a switched failure leaves them null too.
  //
  // For a running fault sweep the call is one fault point of the caller's; what the
  // object does inside it (journal, hook, body) is the pipeline's work, not the caller's,
  // and counts no points of its own.
  template <typename Args, typename Body>
  HRESULT Run(std::string_view operation, Args&& args, Body&& body) noexcept {
    HRESULT swept = S_OK;
    const bool sweepFails = SweepFails(operation, &swept);
    platform::faults::SweepPause pipelineWork;
    try {
      if (!journal_) {
        return RunBody(operation, 0, sweepFails ? swept : S_OK, body);
      }
      std::size_t index = journal_->Record(label_, std::string(operation), args());
      HRESULT result = RunBody(operation, index, sweepFails ? swept : S_OK, body);
      journal_->Finish(index, result);
      return result;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_FAIL;
    }
  }

  // The same with arguments made before the call.
  template <typename Body>
  HRESULT Run(std::string_view operation, std::initializer_list<std::string> args, Body&& body) noexcept {
    return Run(operation, [&] { return CallArgs(args); }, std::forward<Body>(body));
  }

  // QueryInterface over the identifiers this object answers, each with the pointer to
  // hand out; journaled as "QueryInterface" with the identifier's name. E_POINTER for a
  // null out-pointer, E_NOINTERFACE (out-pointer nulled) for any other identifier. An
  // answer whose pointer is null counts as not answered.
  HRESULT Query(REFIID iid, void** object,
                std::initializer_list<std::pair<const IID*, IUnknown*>> answers) noexcept;

 private:
  // Whether a running sweep fails this call, and with which code. Calls that cannot
  // fail in a way the caller sees (QueryInterface answers by the object's kind; IsDone
  // returns no HRESULT) are no fault points.
  bool SweepFails(std::string_view operation, HRESULT* code) const noexcept;

  // `swept` is the sweep's failure for this call, or S_OK.
  template <typename Body>
  HRESULT RunBody(std::string_view operation, std::size_t index, HRESULT swept, Body& body) {
    try {
      if (auto failure = switches_->Enter(operation)) {
        return *failure;
      }
      if (FAILED(swept)) {
        return swept;
      }
      CallRecord record(journal_.get(), index);
      return body(record);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_FAIL;
    }
  }

  LONG volatile references_ = 1;
  std::shared_ptr<Journal> journal_;
  std::string label_;
  std::shared_ptr<FailureSwitches> switches_;
};

}  // namespace host::memory
