// Finding the named children of a document's elements.
#include "ElementIndex.h"

#include <cstring>

namespace platform::printticket {

ElementIndex::ElementIndex(const SchemaDocument& document) { Add(nullptr, document.children); }

void ElementIndex::Add(const Element* parent, const std::vector<Element>& children) {
  for (const Element& child : children) {
    if (child.name) children_.emplace(Key(parent, child.kind, *child.name), &child);
    Add(&child, child.children);
  }
}

const Element* ElementIndex::Find(const Element* parent, ElementKind kind, const QName& name) const {
  const auto found = children_.find(Key(parent, kind, name));
  return found != children_.end() ? found->second : nullptr;
}

std::string ElementIndex::Key(const Element* parent, ElementKind kind, const QName& name) {
  char prefix[sizeof parent + 1];
  std::memcpy(prefix, &parent, sizeof parent);
  prefix[sizeof parent] = static_cast<char>(kind);
  return std::string(prefix, sizeof prefix) + NameKey(name);
}

}  // namespace platform::printticket
