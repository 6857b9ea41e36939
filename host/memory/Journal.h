// Journal: the ordered record of every call made on the in-memory objects of one job.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/com/HResult.h"

namespace host::memory {

struct JournalEntry {
  std::size_t index = 0;            // position in the journal, from 0
  std::string object;               // the object's label: a part's URI, "writer", "reader" ...
  std::string operation;            // "SendFixedPage", "ReadBytes", "QueryInterface" ...
  std::vector<std::string> args;    // the arguments that matter, as text (see each class)
  std::vector<std::string> outputs; // what the call handed back, as text
  HRESULT result = S_OK;            // valid once `finished`
  bool finished = false;
  std::thread::id thread;

  // "writer.SendFixedPage(/Documents/1/Pages/1.fpage) -> 0x00000000"
  std::string ToString() const;
};

// What to look for: an empty object or operation matches any; `arg`, when given, must
// equal the entry's first argument.
struct JournalMatch {
  JournalMatch() = default;
  JournalMatch(std::string object, std::string operation = {})
      : object(std::move(object)), operation(std::move(operation)) {}
  JournalMatch(std::string object, std::string operation, std::string arg)
      : object(std::move(object)), operation(std::move(operation)), arg(std::move(arg)) {}

  std::string object;
  std::string operation;
  std::optional<std::string> arg;

  bool Matches(const JournalEntry& entry) const;
};

// One journal is shared by all objects of a job (std::shared_ptr), so that tests can
// assert the order of calls across objects. Thread-safe; entries are recorded when a call
// starts and completed (outputs, result) when it returns, so nested calls appear in the
// order they began.
//
// A journal holds at most `Capacity()` entries: a caller that loops on a call that never
// ends (a copy that reads nothing forever, a write loop that never fails) would otherwise
// grow it by a gigabyte a second until the machine runs out of memory. Past the capacity
// every call fails with E_OUTOFMEMORY, so that such a loop ends at once and its test
// fails; `Overflowed()` says why.
class Journal {
 public:
  static constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);
  // Far more calls than any job a test drives makes (the largest make tens of thousands).
  static constexpr std::size_t kDefaultCapacity = 1'000'000;

  explicit Journal(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  std::size_t Capacity() const { return capacity_; }
  bool Overflowed() const;

  // For the objects. Record throws std::bad_alloc once the journal is full.
  std::size_t Record(std::string object, std::string operation, std::vector<std::string> args);
  void AddOutput(std::size_t index, std::string output);
  void Finish(std::size_t index, HRESULT result);

  std::vector<JournalEntry> Entries() const;
  std::size_t Size() const;
  std::vector<JournalEntry> Find(const JournalMatch& match) const;
  std::vector<JournalEntry> Find(std::string_view object, std::string_view operation = {}) const;
  std::size_t Count(const JournalMatch& match) const;
  std::size_t Count(std::string_view object, std::string_view operation) const;
  // The index of the first match at or after `from`, or kNotFound.
  std::size_t IndexOf(const JournalMatch& match, std::size_t from = 0) const;
  // True when both occur and the first `earlier` comes before the first `later`.
  bool Before(const JournalMatch& earlier, const JournalMatch& later) const;
  // ToString() of each matching entry, for ElementsAre; by default every entry except
  // QueryInterface calls, which most order checks do not care about.
  std::vector<std::string> Lines(const JournalMatch& match = {}, bool withQueryInterface = false) const;
  // The whole journal, one entry a line, for failure messages.
  std::string Dump() const;
  void Clear();

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<JournalEntry> entries_;
  bool overflowed_ = false;
};

}  // namespace host::memory
