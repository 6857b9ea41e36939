// Finding the named children of a document's elements.
#include "ElementIndex.h"

#include <functional>

namespace platform::printticket {

// Walks the whole tree once and files each named element under a hash of its parent's address,
// kind and name, so a lookup checks a few candidates instead of scanning siblings.
ElementIndex::ElementIndex(const SchemaDocument& document) { Add(nullptr, document.children); }

void ElementIndex::Add(const Element* parent, const std::vector<Element>& children) {
  for (const Element& child : children) {
    if (child.name) {
      const std::size_t hash = Hash(parent, child.kind, *child.name);
      // Looking before adding keeps the first of several same-named siblings; the hash is passed
      // along to avoid computing it twice.
      if (Find(hash, parent, child.kind, *child.name) == nullptr) children_.emplace(hash, Entry{parent, &child});
    }
    Add(&child, child.children);
  }
}

const Element* ElementIndex::Find(const Element* parent, ElementKind kind, const QName& name) const {
  return Find(Hash(parent, kind, name), parent, kind, name);
}

const Element* ElementIndex::Find(std::size_t hash, const Element* parent, ElementKind kind, const QName& name) const {
  const auto [begin, end] = children_.equal_range(hash);
  for (auto it = begin; it != end; ++it) {
    const Element* child = it->second.child;
    // Different elements can share a hash, so all three parts are compared. Only named elements
    // are filed, so the name is present.
    if (it->second.parent == parent && child->kind == kind && *child->name == name) return child;
  }
  return nullptr;
}

std::size_t ElementIndex::Hash(const Element* parent, ElementKind kind, const QName& name) {
  return (NameHash(name) * 31 + std::hash<const Element*>()(parent)) * 31 + static_cast<std::size_t>(kind);
}

}  // namespace platform::printticket
