/*
 * Looks up and replaces parts in an ordered map; a lookup adds no entry, whereas InsertOrAssign
 * creates its slot first.
 */
#include "processing/TicketCache.h"

IPartPrintTicket* TicketCache::Find(const SharedWideString& uri) const {
  const auto found = entries.find(uri);
  return found != entries.end() ? found->second.Get() : nullptr;
}

void TicketCache::InsertOrAssign(const SharedWideString& uri, IPartPrintTicket* part) {
  ComPtr<IPartPrintTicket>& slot = entries[uri];
  if (slot.Get() != part) {
    slot = ComPtr<IPartPrintTicket>(part);
  }
}
