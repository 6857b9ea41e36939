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

struct PackageLimits;

// Calls `visit(element)` for every element of a part's markup (UTF-8 or UTF-16, by BOM or
// declaration, or an ASCII-based encoding it declares), in document order. No tree is
// built: what is held at once is the element being read, so a page of millions of
// elements costs little more than its own bytes. Throws PackageError naming `partName`
// for markup that is not well-formed or has no root element, for a document type
// declaration, which no part of a package may carry (and which is how entity expansion
// attacks arrive), for an element with more attributes or namespace declarations than
// `limits` allow (found before libxml2 reads the element), and for an encoding whose
// markup characters are not the ASCII ones (UCS-4, EBCDIC, UTF-7 and the like).
// Throws PackageStopped once `limits.stopRequested` says true: it is asked between pieces
// of the markup. libxml2's messages go nowhere but into the error thrown. What `visit`
// throws ends the scan.
void ScanXml(const Bytes& bytes, std::string_view partName, const PackageLimits& limits,
             const std::function<void(const XmlElement&)>& visit);

// Text escaped for an XML attribute value in double quotes.
std::string EscapeAttribute(std::string_view text);

}  // namespace host::package
