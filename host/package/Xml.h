// Xml: the package's XML parts parsed with libxml2, with the few walks the package layer needs.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/memory/Text.h"

namespace host::package {

using host::memory::Bytes;

class XmlDocument {
 public:
  // Parses a part's bytes (UTF-8 or UTF-16, by BOM or declaration). Throws PackageError naming
  // `partName` for markup that is not well-formed, and for a document type declaration, which
  // no part of a package may carry (and which is how entity expansion attacks arrive).
  static XmlDocument Parse(const Bytes& bytes, std::string_view partName);

  xmlNode* Root() const { return xmlDocGetRootElement(document_.get()); }

 private:
  struct Free {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
  };
  explicit XmlDocument(xmlDoc* document) : document_(document) {}
  std::unique_ptr<xmlDoc, Free> document_;
};

std::string_view LocalName(const xmlNode* node);
// The attribute of that name in no namespace, or nullopt.
std::optional<std::string> Attribute(const xmlNode* node, const char* name);

// Calls `visit(element)` for `node` and every element below it, in document order.
template <typename Visit>
void ForEachElement(xmlNode* node, Visit&& visit) {
  for (xmlNode* current = node; current != nullptr; current = current->next) {
    if (current->type == XML_ELEMENT_NODE) {
      visit(current);
      ForEachElement(current->children, visit);
    }
  }
}

// Text escaped for an XML attribute value in double quotes.
std::string EscapeAttribute(std::string_view text);

}  // namespace host::package
