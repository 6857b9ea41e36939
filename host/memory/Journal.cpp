/*
 * Keeps a mutex-guarded, append-only list of calls and answers questions about their order. A call
 * passes through it in two steps: Record appends an entry and returns its index, then AddOutput
 * and Finish use that index to complete the same entry. Queries scan the list from the front under
 * the lock and hand back copies or counts, so callers never hold references into it. The mutex is
 * not recursive, so methods that build on other public methods leave the locking to them.
 */
#include "host/memory/Journal.h"

#include "host/memory/Text.h"

#include <new>

namespace host::memory {

namespace {

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      text += ", ";
    }
    text += parts[i];
  }
  return text;
}

}  // namespace

std::string JournalEntry::ToString() const {
  std::string text = object + "." + operation + "(" + Joined(args) + ")";
  if (!outputs.empty()) {
    text += " [" + Joined(outputs) + "]";
  }
  // The result field starts as S_OK, so an unfinished call must be shown as running or it would
  // read as a success.
  text += finished ? " -> " + HResultText(result) : " -> (running)";
  return text;
}

bool JournalMatch::Matches(const JournalEntry& entry) const {
  if (!object.empty() && entry.object != object) {
    return false;
  }
  if (!operation.empty() && entry.operation != operation) {
    return false;
  }
  // A wanted argument never matches an entry without arguments; testing for empty first also keeps
  // front() off an empty vector.
  if (arg && (entry.args.empty() || entry.args.front() != *arg)) {
    return false;
  }
  return true;
}

std::size_t Journal::Record(std::string object, std::string operation, std::vector<std::string> args) {
  std::lock_guard lock(mutex_);
  // With a capacity of 2, indexes 0 and 1 are stored and the third call throws. ObjectCore::Run
  // turns that into E_OUTOFMEMORY before the call's body runs.
  if (entries_.size() >= capacity_) {
    overflowed_ = true;
    throw std::bad_alloc();
  }
  JournalEntry entry;
  entry.index = entries_.size();
  entry.object = std::move(object);
  entry.operation = std::move(operation);
  entry.args = std::move(args);
  entry.thread = std::this_thread::get_id();
  entries_.push_back(std::move(entry));
  return entries_.size() - 1;
}

void Journal::AddOutput(std::size_t index, std::string output) {
  std::lock_guard lock(mutex_);
  // Clear may run while a call is still open, leaving its index past the end; such a late output
  // is dropped.
  if (index < entries_.size()) {
    entries_[index].outputs.push_back(std::move(output));
  }
}

void Journal::Finish(std::size_t index, HRESULT result) {
  std::lock_guard lock(mutex_);
  if (index < entries_.size()) {
    entries_[index].result = result;
    entries_[index].finished = true;
  }
}

bool Journal::Overflowed() const {
  std::lock_guard lock(mutex_);
  return overflowed_;
}

std::vector<JournalEntry> Journal::Entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::size_t Journal::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<JournalEntry> Journal::Find(const JournalMatch& match) const {
  std::lock_guard lock(mutex_);
  std::vector<JournalEntry> found;
  for (const JournalEntry& entry : entries_) {
    if (match.Matches(entry)) {
      found.push_back(entry);
    }
  }
  return found;
}

std::vector<JournalEntry> Journal::Find(std::string_view object, std::string_view operation) const {
  return Find(JournalMatch(std::string(object), std::string(operation)));
}

std::size_t Journal::Count(const JournalMatch& match) const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const JournalEntry& entry : entries_) {
    count += match.Matches(entry) ? 1 : 0;
  }
  return count;
}

std::size_t Journal::Count(std::string_view object, std::string_view operation) const {
  return Count(JournalMatch(std::string(object), std::string(operation)));
}

std::size_t Journal::IndexOf(const JournalMatch& match, std::size_t from) const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = from; i < entries_.size(); ++i) {
    if (match.Matches(entries_[i])) {
      return i;
    }
  }
  return kNotFound;
}

bool Journal::Before(const JournalMatch& earlier, const JournalMatch& later) const {
  std::size_t first = IndexOf(earlier);
  std::size_t second = IndexOf(later);
  // kNotFound is the largest size_t, so without the explicit tests a missing later call would
  // compare as coming after the earlier one. The strict comparison gives false when both patterns
  // first match the same entry.
  return first != kNotFound && second != kNotFound && first < second;
}

std::vector<std::string> Journal::Lines(const JournalMatch& match, bool withQueryInterface) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (const JournalEntry& entry : entries_) {
    if (match.Matches(entry) && (withQueryInterface || entry.operation != "QueryInterface")) {
      lines.push_back(entry.ToString());
    }
  }
  return lines;
}

std::string Journal::Dump() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const JournalEntry& entry : entries_) {
    text += std::to_string(entry.index) + ": " + entry.ToString() + "\n";
  }
  if (overflowed_) {
    text += "(the journal is full: every call after its " + std::to_string(capacity_) + " entries failed)\n";
  }
  return text;
}

// Indexes start again from 0 and a full journal accepts calls again.
void Journal::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  overflowed_ = false;
}

}  // namespace host::memory
