// Failure switches: armed failures per operation, counted down call by call.
#include "platform/FaultInjection.h"

#include <array>
#include <mutex>
#include <vector>

namespace platform::faults {
namespace {

struct Armed {
  unsigned remaining;  // calls to let through before this one fails
  LONG code;
};

struct Table {
  std::mutex lock;
  std::array<std::vector<Armed>, static_cast<size_t>(Call::Count)> armed;
  bool any = false;
};

Table& TheTable() {
  static Table table;
  return table;
}

}  // namespace

void FailNthCall(Call call, unsigned nth, LONG code) {
  if (nth == 0 || call >= Call::Count) return;
  Table& table = TheTable();
  std::lock_guard guard(table.lock);
  table.armed[static_cast<size_t>(call)].push_back({nth - 1, code});
  table.any = true;
}

void ClearFailures() {
  Table& table = TheTable();
  std::lock_guard guard(table.lock);
  for (auto& list : table.armed) list.clear();
  table.any = false;
}

bool ShouldFail(Call call, LONG* code) {
  if (call >= Call::Count) return false;
  Table& table = TheTable();
  std::lock_guard guard(table.lock);
  if (!table.any) return false;
  auto& list = table.armed[static_cast<size_t>(call)];
  bool fail = false;
  for (auto it = list.begin(); it != list.end();) {
    if (it->remaining == 0) {
      if (!fail && code != nullptr) *code = it->code;
      fail = true;
      it = list.erase(it);
    } else {
      --it->remaining;
      ++it;
    }
  }
  return fail;
}

}  // namespace platform::faults
