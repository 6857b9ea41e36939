// Xml: the package's XML parts read through once with libxml2's streaming reader, and escaping.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/memory/Text.h"

namespace host::package {

using host::memory::Bytes;

// One element as a scan meets it. Valid only during the call that is given it.
struct XmlElement {
  int depth = 0;                      // 0 for the root
  std::string_view localName;
  // Its attributes in no namespace (namespace declarations left out), references replaced.
  std::vector<std::pair<std::string, std::string>> attributes;

  std::optional<std::string> Attribute(std::string_view name) const;
};

// Calls `visit(element)` for every element of a part's markup (UTF-8 or UTF-16, by BOM or
// declaration), in document order. No tree is built: what is held at once is the element
// being read, so a page of millions of elements costs little more than its own bytes.
// Throws PackageError naming `partName` for markup that is not well-formed or has no root
// element, and for a document type declaration, which no part of a package may carry (and
// which is how entity expansion attacks arrive). What `visit` throws ends the scan.
void ScanXml(const Bytes& bytes, std::string_view partName, const std::function<void(const XmlElement&)>& visit);

// Text escaped for an XML attribute value in double quotes.
std::string EscapeAttribute(std::string_view text);

}  // namespace host::package
