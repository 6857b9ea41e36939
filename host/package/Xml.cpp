#include "host/package/Xml.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <climits>
#include <memory>
#include <mutex>

#include "host/package/PackageJob.h"

namespace host::package {

namespace {

std::string_view View(const xmlChar* text) {
  return text != nullptr ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// The first error the parser reports, with its line.
struct FirstError {
  std::optional<std::string> message;

  static void Record(void* self, xmlErrorPtr error) {
    auto* first = static_cast<FirstError*>(self);
    if (first->message || error == nullptr || error->level < XML_ERR_ERROR) {
      return;
    }
    std::string text = error->message != nullptr ? error->message : "not well-formed XML";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
      text.pop_back();
    }
    first->message = InOurWords(text) + " (line " + std::to_string(error->line) + ")";
  }

  // libxml2 words the limits it keeps (XML_PARSE_HUGE left off) for a programmer, and
  // advises lifting them: the person whose job it refuses needs to know which limit.
  static std::string InOurWords(const std::string& text) {
    const auto has = [&](const char* words) { return text.find(words) != std::string::npos; };
    if (has("Excessive depth")) {
      return "elements nest deeper than the limit of 256 levels";
    }
    if (has("XML_PARSE_HUGE") || has("Huge input lookup") || has("huge text node") || has("too long")) {
      return "an attribute value, a text or a name is longer than the limit of 10,000,000 bytes";
    }
    return text;
  }
};

}  // namespace

std::optional<std::string> XmlElement::Attribute(std::string_view name) const {
  for (const auto& [attribute, value] : attributes) {
    if (attribute == name) {
      return value;
    }
  }
  return std::nullopt;
}

void ScanXml(const Bytes& bytes, std::string_view partName, const std::function<void(const XmlElement&)>& visit) {
  static std::once_flag initialized;
  std::call_once(initialized, [] { xmlInitParser(); });
  auto fail = [&](const std::string& reason) {
    return PackageError("part " + std::string(partName) + ": " + reason);
  };
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    throw fail("too large to read as XML");
  }
  // libxml2 makes no reader over nothing at all; an empty part is markup without a root.
  if (bytes.empty()) {
    throw fail("no root element");
  }
  FirstError error;  // outlives the reader, which reports to it
  // No network, no entity substitution, no DTD loading: the defaults of libxml2 with the
  // network closed, and its own limits on depth and sizes left in place. Without them the
  // reader, which feeds the parser the part piece by piece, scans a long attribute again
  // for every piece: a path of 16 MiB took minutes.
  std::unique_ptr<xmlTextReader, void (*)(xmlTextReaderPtr)> reader(
      xmlReaderForMemory(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr, nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeTextReader);
  if (!reader) {
    throw std::bad_alloc();
  }
  xmlTextReaderSetStructuredErrorHandler(reader.get(), &FirstError::Record, &error);
  XmlElement element;
  bool rooted = false;
  int status = 0;
  while ((status = xmlTextReaderRead(reader.get())) == 1) {
    int type = xmlTextReaderNodeType(reader.get());
    if (type == XML_READER_TYPE_DOCUMENT_TYPE) {
      throw fail("a document type declaration is not allowed");
    }
    if (type != XML_READER_TYPE_ELEMENT) {
      continue;
    }
    rooted = true;
    element.depth = xmlTextReaderDepth(reader.get());
    element.localName = View(xmlTextReaderConstLocalName(reader.get()));
    element.attributes.clear();
    while (xmlTextReaderMoveToNextAttribute(reader.get()) == 1) {
      if (xmlTextReaderIsNamespaceDecl(reader.get()) == 1 || xmlTextReaderConstNamespaceUri(reader.get()) != nullptr) {
        continue;
      }
      element.attributes.emplace_back(std::string(View(xmlTextReaderConstLocalName(reader.get()))),
                                      std::string(View(xmlTextReaderConstValue(reader.get()))));
    }
    xmlTextReaderMoveToElement(reader.get());
    visit(element);
  }
  if (status < 0 || error.message) {
    throw fail(error.message.value_or("not well-formed XML"));
  }
  if (!rooted) {
    throw fail("no root element");
  }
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
