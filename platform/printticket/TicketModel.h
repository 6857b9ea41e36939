// The Print Schema document model shared by tickets and capabilities: elements, QNames and typed values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::printticket {

inline constexpr std::string_view kPsfNamespace =
    "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework";
inline constexpr std::string_view kPskNamespace =
    "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords";
inline constexpr std::string_view kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr std::string_view kXsdNamespace = "http://www.w3.org/2001/XMLSchema";

// A name resolved to its namespace. The prefix it was read with is only a hint for
// writing; two names are equal when namespace and local part are.
struct QName {
  std::string ns;
  std::string local;
  std::string prefixHint;

  friend bool operator==(const QName& a, const QName& b) { return a.ns == b.ns && a.local == b.local; }
  // prefix:local as it was read, for messages.
  std::string Display() const { return prefixHint.empty() ? local : prefixHint + ":" + local; }
};

QName PskName(std::string_view local);

// One string per name, equal exactly when the names are, for hashed lookups: the local
// part is an NCName, so it holds no space to be confused with the separator.
std::string NameKey(const QName& name);
// A hash of namespace and local part, for lookups that compare the names themselves.
std::size_t NameHash(const QName& name);

enum class ValueType { String, Integer, Decimal, QName };

// The content of a Value element, checked against its xsi:type when it was read.
struct Value {
  ValueType type = ValueType::String;
  std::string text;           // String: as written; Decimal: the lexeme
  std::int64_t integer = 0;   // Integer (saturated at the 64-bit range)
  double decimal = 0;         // Decimal
  QName qname;                // QName

  static Value Integer(std::int64_t value);
  static Value Decimal(double value);
  static Value String(std::string text);

  friend bool operator==(const Value& a, const Value& b);
};

enum class ElementKind { Feature, Option, ScoredProperty, Property, ParameterInit, ParameterRef, ParameterDef, Value };

std::string_view ElementKindName(ElementKind kind);

struct Element {
  ElementKind kind = ElementKind::Feature;
  std::optional<QName> name;          // Option names are optional; Value has none
  // Shared, immutable and out of line: most elements have neither, and a hostile
  // ticket of many small elements should cost as little memory per element as it can.
  std::shared_ptr<const QName> constrained;  // Option only
  std::shared_ptr<const Value> value;        // Value only, and never null there
  std::vector<Element> children;

  // The first child of `kind` named `childName`, or null.
  const Element* FindChild(ElementKind childKind, const QName& childName) const;
  // The first child of `kind`, or null.
  const Element* FirstChild(ElementKind childKind) const;
  // The Value of this element (ParameterInit, Property, ScoredProperty), or null.
  const Value* ChildValue() const;
};

Element MakeValueElement(Value value);

enum class DocumentKind { PrintTicket, PrintCapabilities };

struct SchemaDocument {
  DocumentKind kind = DocumentKind::PrintTicket;
  std::vector<Element> children;
  // Namespace URIs declared on the root element, in document order.
  std::vector<std::string> declaredNamespaces;

  const Element* FindChild(ElementKind childKind, const QName& childName) const;
};

}  // namespace platform::printticket
