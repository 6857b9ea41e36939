// Keeping the settings a scope covers.
#include "ScopeFilter.h"

#include <algorithm>

namespace platform::printticket {
namespace {

// Decides by the start of a setting's local name, whatever its namespace, which scopes it belongs
// to, and prunes a ticket's root list accordingly. An element without a name is removed even at
// job scope, so only named root settings survive FilterToScope.
bool StartsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

bool IsValidScope(DWORD scope) { return scope == kPTPageScope || scope == kPTDocumentScope || scope == kPTJobScope; }

bool InScope(const QName& name, EPrintTicketScope scope) {
  if (StartsWith(name.local, "Page")) return true;
  if (StartsWith(name.local, "Document")) return scope == kPTDocumentScope || scope == kPTJobScope;
  return scope == kPTJobScope;
}

void FilterToScope(SchemaDocument& ticket, EPrintTicketScope scope) {
  std::erase_if(ticket.children, [scope](const Element& element) { return !element.name || !InScope(*element.name, scope); });
}

}  // namespace platform::printticket
