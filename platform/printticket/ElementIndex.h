// Finding the named children of a document's elements by kind and name in constant time.
#pragma once

#include <cstddef>
#include <unordered_map>

#include "TicketModel.h"

namespace platform::printticket {

// Built once over a document that then stays as it is: it points into the document's
// elements, which must outlive it and not change (moving the document is fine, copying
// it gives elements this index does not know).
class ElementIndex {
 public:
  ElementIndex() = default;
  explicit ElementIndex(const SchemaDocument& document);

  // The first child of `parent` (null: the document's root) of `kind` named `name`, as
  // Element::FindChild and SchemaDocument::FindChild find it; null when there is none.
  const Element* Find(const Element* parent, ElementKind kind, const QName& name) const;

 private:
  struct Entry {
    const Element* parent;
    const Element* child;
  };

  void Add(const Element* parent, const std::vector<Element>& children);
  const Element* Find(std::size_t hash, const Element* parent, ElementKind kind, const QName& name) const;
  static std::size_t Hash(const Element* parent, ElementKind kind, const QName& name);

  // By hash; the elements hold the names, so an entry costs the same whatever they are.
  std::unordered_multimap<std::size_t, Entry> children_;
};

}  // namespace platform::printticket
