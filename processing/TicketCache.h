// TicketCache: the validated page ticket parts of one job, by the URI of the ticket part
// each replaced.
#pragma once

#include <cstddef>
#include <map>

#include "common/ComPtr.h"
#include "common/SharedWideString.h"
#include "pipeline/Parts.h"

// Keys compare by exact UTF-16 code units: letter case matters and URIs are not
// normalised. The cache owns one reference to each part and one use of each key.
class TicketCache {
 public:
  // The part cached under `uri`, borrowed; null when there is none.
  IPartPrintTicket* Find(const SharedWideString& uri) const;
  // Adds an entry for `uri` if there is none, then makes it hold `part` (a reference of
  // its own; the part held before, if different, is released). Raises std::bad_alloc.
  void InsertOrAssign(const SharedWideString& uri, IPartPrintTicket* part);
  std::size_t Size() const noexcept { return entries.size(); }
  // Releases every part and key.
  void Clear() noexcept { entries.clear(); }

 private:
  std::map<SharedWideString, ComPtr<IPartPrintTicket>> entries;
};
