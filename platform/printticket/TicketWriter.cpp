// Writing Print Schema documents with libxml2's text writer.
#include "TicketWriter.h"

#include <libxml/parser.h>
#include <libxml/xmlwriter.h>

#include <map>
#include <memory>
#include <set>

#include "ServiceError.h"

namespace platform::printticket {
namespace {

// Serialises a document tree to XML in two walks. The first gathers the namespaces of the names
// and gives each a prefix; the second writes the elements with those prefixes. The order matters
// because the declarations go on the root element, which is written before its children. The text
// goes through a libxml2 writer into a memory buffer, which is read only after the writer has been
// freed. A failing writer call ends the work with an exception.
struct BufferFree {
  void operator()(xmlBuffer* buffer) const { xmlBufferFree(buffer); }
};
struct WriterFree {
  void operator()(xmlTextWriter* writer) const { xmlFreeTextWriter(writer); }
};

const xmlChar* Chars(const std::string& text) { return reinterpret_cast<const xmlChar*>(text.c_str()); }

// Namespace URI → prefix for every namespace the document names.
class Prefixes {
 public:
  // Assigned first so that these four prefixes are taken before a document's hints are seen; the
  // writer uses `psf:` and `xsi:` as literals and depends on them.
  Prefixes() {
    Assign(std::string(kPsfNamespace), "psf");
    Assign(std::string(kPskNamespace), "psk");
    Assign(std::string(kXsiNamespace), "xsi");
    Assign(std::string(kXsdNamespace), "xsd");
  }

  // Has to visit every QName that WriteElement writes: names, constrained attributes and QName
  // values. One missed here could make at() in Qualified throw.
  void Collect(const std::vector<Element>& elements) {
    for (const Element& element : elements) {
      if (element.name) Add(*element.name);
      if (element.constrained) Add(*element.constrained);
      if (element.value && element.value->type == ValueType::QName) Add(element.value->qname);
      Collect(element.children);
    }
  }

  std::string Qualified(const QName& name) const { return byNamespace_.at(name.ns) + ":" + name.local; }

  const std::map<std::string, std::string>& ByNamespace() const { return byNamespace_; }
  const std::vector<std::string>& Order() const { return order_; }

 private:
  void Add(const QName& name) {
    if (byNamespace_.count(name.ns) != 0) return;
    std::string prefix = name.prefixHint;
    // Prefixes beginning with xml are reserved by XML. Another namespace read with the prefix psk
    // finds it taken and becomes ns1, or ns2 if ns1 is taken too.
    if (prefix.empty() || prefix.rfind("xml", 0) == 0 || taken_.count(prefix) != 0) {
      for (int n = 1;; ++n) {
        prefix = "ns" + std::to_string(n);
        if (taken_.count(prefix) == 0) break;
      }
    }
    Assign(name.ns, prefix);
  }

  void Assign(const std::string& ns, const std::string& prefix) {
    byNamespace_[ns] = prefix;
    taken_.insert(prefix);
    order_.push_back(ns);
  }

  std::map<std::string, std::string> byNamespace_;
  std::set<std::string> taken_;
  // Declaration order: the four fixed namespaces, then the others as first met. The map alone
  // would give them sorted by URI.
  std::vector<std::string> order_;
};

std::string_view XsdTypeName(ValueType type) {
  switch (type) {
    case ValueType::String: return "xsd:string";
    case ValueType::Integer: return "xsd:integer";
    case ValueType::Decimal: return "xsd:decimal";
    case ValueType::QName: return "xsd:QName";
  }
  return "xsd:string";
}

class Writer {
 public:
  Writer() : buffer_(xmlBufferCreate()) {
    if (!buffer_) throw std::bad_alloc();
    writer_.reset(xmlNewTextWriterMemory(buffer_.get(), 0));
    if (!writer_) throw std::bad_alloc();
  }

  std::string Write(const SchemaDocument& document) {
    Prefixes prefixes;
    prefixes.Collect(document.children);

    Check(xmlTextWriterSetIndent(writer_.get(), 1));
    Check(xmlTextWriterSetIndentString(writer_.get(), reinterpret_cast<const xmlChar*>("  ")));
    Check(xmlTextWriterStartDocument(writer_.get(), "1.0", "UTF-8", nullptr));
    Start(document.kind == DocumentKind::PrintTicket ? "psf:PrintTicket" : "psf:PrintCapabilities");
    Attribute("version", "1");
    for (const std::string& ns : prefixes.Order()) {
      Attribute("xmlns:" + prefixes.ByNamespace().at(ns), ns);
    }
    for (const Element& element : document.children) WriteElement(element, prefixes);
    Check(xmlTextWriterEndElement(writer_.get()));
    Check(xmlTextWriterEndDocument(writer_.get()));
    // Flushing happens when the writer goes.
    writer_.reset();
    // writer_ is null from here on, so a Writer serves for one document.
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer_.get())),
                       static_cast<size_t>(xmlBufferLength(buffer_.get())));
  }

 private:
  static void Check(int status) {
    // The writer calls return a byte count, which may be 0, or -1 on error, so only a negative
    // status is a failure.
    if (status < 0) throw ServiceError(E_FAIL);
  }

  void Start(const std::string& name) { Check(xmlTextWriterStartElement(writer_.get(), Chars(name))); }

  void Attribute(const std::string& name, const std::string& value) {
    Check(xmlTextWriterWriteAttribute(writer_.get(), Chars(name), Chars(value)));
  }

  void WriteElement(const Element& element, const Prefixes& prefixes) {
    Start("psf:" + std::string(ElementKindName(element.kind)));
    // Attributes have to come before text and children, since libxml2 closes the start tag at the
    // first content.
    if (element.name) Attribute("name", prefixes.Qualified(*element.name));
    if (element.constrained) Attribute("constrained", prefixes.Qualified(*element.constrained));
    if (element.value) {
      Attribute("xsi:type", std::string(XsdTypeName(element.value->type)));
      // A QName is rebuilt with the prefix assigned for this output, which can differ from the one
      // it was read with; other values go out as their stored text.
      const std::string text =
          element.value->type == ValueType::QName ? prefixes.Qualified(element.value->qname) : element.value->text;
      Check(xmlTextWriterWriteString(writer_.get(), Chars(text)));
    }
    for (const Element& child : element.children) WriteElement(child, prefixes);
    // Full end tags keep an empty string Value from turning into a self-closed element
    // that some readers treat differently.
    Check(element.kind == ElementKind::Value ? xmlTextWriterFullEndElement(writer_.get())
                                             : xmlTextWriterEndElement(writer_.get()));
  }

  // Declared before writer_ so that it is destroyed after it: freeing the writer flushes into this
  // buffer, also when an exception unwinds.
  std::unique_ptr<xmlBuffer, BufferFree> buffer_;
  std::unique_ptr<xmlTextWriter, WriterFree> writer_;
};

}  // namespace

std::string WriteSchemaDocument(const SchemaDocument& document) { return Writer().Write(document); }

}  // namespace platform::printticket
