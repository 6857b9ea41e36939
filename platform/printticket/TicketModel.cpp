// The Print Schema document model.
#include "TicketModel.h"

#include <charconv>
#include <functional>

namespace platform::printticket {
namespace {

// Implements the tree's lookups, name keys and typed values. Child searches run through one linear
// scan that returns the first match, where a null name matches any element of the kind; the result
// points into the searched vector, so a change to that vector can invalidate it. Names compare by
// namespace and local part, leaving the prefix aside. The numeric factories fill the text beside
// the number, but comparison of numbers ignores that text.
const Element* Find(const std::vector<Element>& children, ElementKind kind, const QName* name) {
  for (const Element& child : children) {
    if (child.kind == kind && (name == nullptr || (child.name && *child.name == *name))) return &child;
  }
  return nullptr;
}

}  // namespace

QName PskName(std::string_view local) {
  return QName{std::string(kPskNamespace), std::string(local), "psk"};
}

std::string NameKey(const QName& name) {
  std::string key;
  key.reserve(name.local.size() + 1 + name.ns.size());
  return key.append(name.local).append(1, ' ').append(name.ns);
}

std::size_t NameHash(const QName& name) {
  // The prefix hint stays out: names that compare equal must hash equal, whatever prefix they were
  // read with.
  const std::hash<std::string> hash;
  return hash(name.local) * 31 + hash(name.ns);
}

Value Value::Integer(std::int64_t value) {
  Value v;
  v.type = ValueType::Integer;
  v.integer = value;
  // The text is rebuilt from the number, so a parsed "+007" is stored as 7.
  v.text = std::to_string(value);
  return v;
}

Value Value::Decimal(double value) {
  Value v;
  v.type = ValueType::Decimal;
  v.decimal = value;
  // Fixed notation: an exponent is not a valid xsd:decimal lexeme.
  char buffer[512];
  // 512 characters hold the longest finite case: the largest double has 309 digits, and the
  // smallest ones need a few hundred places.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  v.text = error == std::errc() ? std::string(buffer, end) : std::string("0");
  return v;
}

Value Value::String(std::string text) {
  Value v;
  v.type = ValueType::String;
  v.text = std::move(text);
  return v;
}

// A number equals a number of the other type when their values match: integer 2 equals decimal
// 2.0, and 1.50 equals 1.5 whatever the text.
bool operator==(const Value& a, const Value& b) {
  const auto numeric = [](const Value& v) { return v.type == ValueType::Integer || v.type == ValueType::Decimal; };
  if (numeric(a) && numeric(b)) {
    // Integers are compared as such because a double cannot tell 9007199254740993 from
    // 9007199254740992.
    if (a.type == ValueType::Integer && b.type == ValueType::Integer) return a.integer == b.integer;
    const double left = a.type == ValueType::Integer ? static_cast<double>(a.integer) : a.decimal;
    const double right = b.type == ValueType::Integer ? static_cast<double>(b.integer) : b.decimal;
    return left == right;
  }
  if (a.type != b.type) return false;
  return a.type == ValueType::QName ? a.qname == b.qname : a.text == b.text;
}

std::string_view ElementKindName(ElementKind kind) {
  switch (kind) {
    case ElementKind::Feature: return "Feature";
    case ElementKind::Option: return "Option";
    case ElementKind::ScoredProperty: return "ScoredProperty";
    case ElementKind::Property: return "Property";
    case ElementKind::ParameterInit: return "ParameterInit";
    case ElementKind::ParameterRef: return "ParameterRef";
    case ElementKind::ParameterDef: return "ParameterDef";
    case ElementKind::Value: return "Value";
  }
  return "?";
}

const Element* Element::FindChild(ElementKind childKind, const QName& childName) const {
  return Find(children, childKind, &childName);
}

const Element* Element::FirstChild(ElementKind childKind) const { return Find(children, childKind, nullptr); }

const Value* Element::ChildValue() const {
  const Element* value = FirstChild(ElementKind::Value);
  // Null also when the element holds a ParameterRef instead of a Value.
  return value != nullptr ? value->value.get() : nullptr;
}

Element MakeValueElement(Value value) {
  Element element;
  element.kind = ElementKind::Value;
  element.value = std::make_shared<const Value>(std::move(value));
  return element;
}

const Element* SchemaDocument::FindChild(ElementKind childKind, const QName& childName) const {
  return Find(children, childKind, &childName);
}

}  // namespace platform::printticket
