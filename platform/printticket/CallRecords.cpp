// The record of who called the service.
#include "CallRecords.h"

#include <deque>
#include <mutex>

#include "platform/security/Security.h"

namespace platform::printticket {
namespace {

// Nobody takes the records in production; the oldest go first so a long-running host
// does not grow without bound.
constexpr size_t kMaxRecords = 4096;

std::mutex g_lock;
std::deque<PTCallRecord> g_records;

}  // namespace

void RecordCall(PTCallRecord::Kind kind) {
  const PTCallRecord record{kind, GetCallerToken()};
  std::lock_guard guard(g_lock);
  if (g_records.size() == kMaxRecords) g_records.pop_front();
  g_records.push_back(record);
}

std::vector<PTCallRecord> TakeCallRecords() {
  std::lock_guard guard(g_lock);
  std::vector<PTCallRecord> taken(g_records.begin(), g_records.end());
  g_records.clear();
  return taken;
}

}  // namespace platform::printticket
