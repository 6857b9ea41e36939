// Merging a delta ticket into a base ticket.
#include "TicketMerge.h"

#include <map>
#include <utility>

namespace platform::printticket {

// Indexes the base's named root elements by namespace and local name, then lets each named delta
// element overwrite its match or join the end. Element kind plays no part in the match, and the
// base's document kind and declared namespaces stay.
SchemaDocument MergeTickets(SchemaDocument base, std::optional<SchemaDocument> delta) {
  if (!delta) return base;
  std::map<std::pair<std::string, std::string>, size_t> positions;
  for (size_t i = 0; i < base.children.size(); ++i) {
    const Element& element = base.children[i];
    if (element.name) positions.emplace(std::make_pair(element.name->ns, element.name->local), i);
  }
  for (Element& element : delta->children) {
    if (!element.name) continue;
    const auto key = std::make_pair(element.name->ns, element.name->local);
    if (auto found = positions.find(key); found != positions.end()) {
      base.children[found->second] = std::move(element);
    } else {
      // Recorded too, so a later delta element of this name replaces this one.
      positions.emplace(key, base.children.size());
      base.children.push_back(std::move(element));
    }
  }
  return base;
}

}  // namespace platform::printticket
