// The table of open providers.
#include "ProviderTable.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace platform::printticket {
namespace {

// Maps opaque handles to the printers they were opened for, each tied to the thread that opened
// it. Handles are counter values, never addresses, so a stale or invented one is looked up and
// refused without being dereferenced. One mutex guards the table in every operation.
struct OpenProvider {
  std::shared_ptr<const Printer> printer;
  std::thread::id owner;
};

struct Table {
  std::mutex lock;
  std::map<std::uintptr_t, OpenProvider> open;
  // Starts away from small numbers so that 0, 1 and other likely garbage never match.
  std::uintptr_t next = 0x5054'0000;
};

Table& TheTable() {
  static Table table;
  return table;
}

std::uintptr_t KeyOf(HPTPROVIDER handle) { return reinterpret_cast<std::uintptr_t>(handle); }

}  // namespace

HPTPROVIDER AddProvider(std::shared_ptr<const Printer> printer) {
  Table& table = TheTable();
  std::lock_guard guard(table.lock);
  // Counting up means a closed handle is not given out again; the first one is 0x50540001.
  const std::uintptr_t key = ++table.next;
  table.open.emplace(key, OpenProvider{std::move(printer), std::this_thread::get_id()});
  return reinterpret_cast<HPTPROVIDER>(key);
}

HRESULT FindProvider(HPTPROVIDER handle, std::shared_ptr<const Printer>* printer) {
  Table& table = TheTable();
  std::lock_guard guard(table.lock);
  const auto found = table.open.find(KeyOf(handle));
  if (found == table.open.end()) return E_HANDLE;
  // A handle that exists but belongs to another thread gets a different code from an unknown one.
  if (found->second.owner != std::this_thread::get_id()) return E_INVALIDARG;
  *printer = found->second.printer;
  return S_OK;
}

HRESULT RemoveProvider(HPTPROVIDER handle) {
  Table& table = TheTable();
  std::lock_guard guard(table.lock);
  const auto found = table.open.find(KeyOf(handle));
  if (found == table.open.end()) return E_HANDLE;
  if (found->second.owner != std::this_thread::get_id()) return E_INVALIDARG;
  table.open.erase(found);
  return S_OK;
}

size_t RemoveEveryProvider() {
  Table& table = TheTable();
  std::lock_guard guard(table.lock);
  // Empties the table whatever the owning thread and returns how many providers were still open.
  return std::exchange(table.open, {}).size();
}

}  // namespace platform::printticket
