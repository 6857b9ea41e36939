#include "host/package/Xml.h"

#include <libxml/parser.h>

#include <mutex>

#include "host/package/PackageJob.h"

namespace host::package {

XmlDocument XmlDocument::Parse(const Bytes& bytes, std::string_view partName) {
  static std::once_flag initialized;
  std::call_once(initialized, [] { xmlInitParser(); });
  std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> context(xmlNewParserCtxt(), xmlFreeParserCtxt);
  if (!context) {
    throw std::bad_alloc();
  }
  // No network, no entity substitution, no DTD loading: the defaults of libxml2 with the
  // network closed, and its own limits on depth and sizes left in place.
  xmlDoc* parsed = xmlCtxtReadMemory(context.get(), reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<int>(bytes.size()), nullptr, nullptr,
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (parsed == nullptr) {
    std::string reason = "not well-formed XML";
    const xmlError* error = xmlCtxtGetLastError(context.get());
    if (error != nullptr && error->message != nullptr) {
      reason = error->message;
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) {
        reason.pop_back();
      }
      reason += " (line " + std::to_string(error->line) + ")";
    }
    throw PackageError("part " + std::string(partName) + ": " + reason);
  }
  XmlDocument document(parsed);
  if (parsed->intSubset != nullptr || parsed->extSubset != nullptr) {
    throw PackageError("part " + std::string(partName) + ": a document type declaration is not allowed");
  }
  if (document.Root() == nullptr) {
    throw PackageError("part " + std::string(partName) + ": no root element");
  }
  return document;
}

std::string_view LocalName(const xmlNode* node) {
  return node->name != nullptr ? std::string_view(reinterpret_cast<const char*>(node->name)) : std::string_view();
}

std::optional<std::string> Attribute(const xmlNode* node, const char* name) {
  xmlChar* value = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) {
    return std::nullopt;
  }
  std::string text(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

std::string EscapeAttribute(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace host::package
