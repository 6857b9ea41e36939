// Reading a PrintCapabilities document into the model that validation uses.
#include "Capabilities.h"

#include "ServiceError.h"
#include "TicketReader.h"

namespace platform::printticket {
namespace {

// Turns the bytes of a PrintCapabilities document into a Capabilities model and answers lookups by
// name on it. ReadCapabilities has the bytes parsed into elements, then passes top-level features
// to ReadFeature, which calls itself for sub-features, and parameter definitions to ReadParameter.
// A definition that cannot be used raises FormatError, so the caller never gets a partial model.
// As features, options and parameters are appended to their vectors, a position index beside each
// vector notes where a name sits. The Find methods go through that index, so the vectors must not
// be reordered or shortened afterwards.
const QName* NameOf(const CapabilityOption& option) { return option.name ? &*option.name : nullptr; }
const QName* NameOf(const CapabilityFeature& feature) { return &feature.name; }
const QName* NameOf(const CapabilityParameter& parameter) { return &parameter.name; }

// Gives the position indexes a way to read the name at a position, so they can compare names held
// in the vector itself. The callable refers to the vector and must not outlive it.
template <typename T>
auto NameAt(const std::vector<T>& items) {
  return [&items](size_t position) { return NameOf(items[position]); };
}

QName PsfName(std::string_view local) { return QName{std::string(kPsfNamespace), std::string(local), "psf"}; }

// Null when the property is missing; otherwise the result points into `element` and lives as long
// as it does.
const Value* PropertyValue(const Element& element, std::string_view psfLocal) {
  const Element* property = element.FindChild(ElementKind::Property, PsfName(psfLocal));
  return property != nullptr ? property->ChildValue() : nullptr;
}

// Drops Property children at every depth. Only kind, name, value and the remaining children are
// carried over, so a field such as `constrained` is left at its default in the copy.
Element WithoutProperties(const Element& element) {
  Element copy;
  copy.kind = element.kind;
  copy.name = element.name;
  copy.value = element.value;
  for (const Element& child : element.children) {
    if (child.kind != ElementKind::Property) copy.children.push_back(WithoutProperties(child));
  }
  return copy;
}

// Looks at the names of elements at every depth, Property elements included, but not at names that
// occur as values.
void CollectNamespaces(const std::vector<Element>& elements, std::set<std::string>& namespaces) {
  for (const Element& element : elements) {
    if (element.name) namespaces.insert(element.name->ns);
    CollectNamespaces(element.children, namespaces);
  }
}

// The element must have a name. A SelectionType that is missing or is anything but psk:PickMany
// leaves the feature taking a single option.
CapabilityFeature ReadFeature(const Element& element) {
  CapabilityFeature feature;
  feature.name = *element.name;
  if (const Value* selection = PropertyValue(element, "SelectionType")) {
    feature.pickMany = selection->type == ValueType::QName && selection->qname == PskName("PickMany");
  }
  // A validated ticket names its option, and validating it again finds the option by that
  // name: two offered options of one name would let a ticket validate to one and then,
  // validated again, to the other. (One offered beside others not offered is unambiguous.)
  std::set<std::pair<std::string, std::string>> offeredNames;
  for (const Element& child : element.children) {
    if (child.kind == ElementKind::Option) {
      CapabilityOption option;
      option.name = child.name;
      option.offered = !child.constrained || *child.constrained == PskName("None");
      // The order of the tests matters: only an offered option with a name enters the set, so
      // constrained and unnamed ones can never count as duplicates.
      if (option.offered && option.name && !offeredNames.emplace(option.name->ns, option.name->local).second) {
        throw FormatError("the feature " + feature.name.Display() + " offers two options named " +
                          option.name->Display());
      }
      for (const Element& scored : child.children) {
        if (scored.kind != ElementKind::ScoredProperty) continue;
        option.scoredProperties.push_back(WithoutProperties(scored));
        // Added in step with scoredProperties, so that one index serves both vectors.
        option.scoredHashes.push_back(scored.name ? NameHash(*scored.name) : 0);
      }
      // The index gets the position the option is about to take, so this must come before the
      // push_back. With one constrained option already stored at 0, an offered second one is
      // recorded at 1; the constrained one stays in `options` but cannot be found by name.
      if (option.offered && option.name) {
        feature.offeredOptionPositions.Add(*option.name, feature.options.size(), NameAt(feature.options));
      }
      feature.options.push_back(std::move(option));
    } else if (child.kind == ElementKind::Feature) {
      feature.subFeaturePositions.Add(*child.name, feature.subFeatures.size(), NameAt(feature.subFeatures));
      feature.subFeatures.push_back(ReadFeature(child));
    }
  }
  return feature;
}

// An integer is accepted where a decimal is wanted, but not the reverse. The value is not
// converted, so a Decimal parameter may hold Integer values.
bool FitsType(const Value& value, ValueType type) {
  if (type == ValueType::Decimal) return value.type == ValueType::Decimal || value.type == ValueType::Integer;
  return value.type == type;
}

double AsNumber(const Value& value) {
  return value.type == ValueType::Integer ? static_cast<double>(value.integer) : value.decimal;
}

// Two integers are compared as integers because a double cannot tell large ones apart:
// 9007199254740992 and 9007199254740993 would come out equal.
bool Less(const Value& a, const Value& b) {
  if (a.type == ValueType::Integer && b.type == ValueType::Integer) return a.integer < b.integer;
  return AsNumber(a) < AsNumber(b);
}

CapabilityParameter ReadParameter(const Element& element) {
  CapabilityParameter parameter;
  parameter.name = *element.name;
  const std::string shown = parameter.name.Display();
  // Always throws, so the code after a failed check is never reached and may dereference what was
  // checked.
  const auto fail = [&](const std::string& what) { throw FormatError("the parameter " + shown + " " + what); };

  const Value* dataType = PropertyValue(element, "DataType");
  if (dataType == nullptr || dataType->type != ValueType::QName || dataType->qname.ns != kXsdNamespace) {
    fail("has no DataType of xsd:integer, xsd:decimal or xsd:string");
  }
  if (dataType->qname.local == "integer") {
    parameter.type = ValueType::Integer;
  } else if (dataType->qname.local == "decimal") {
    parameter.type = ValueType::Decimal;
  } else if (dataType->qname.local == "string") {
    parameter.type = ValueType::String;
  } else {
    fail("has the unsupported DataType xsd:" + dataType->qname.local);
  }

  const Value* defaultValue = PropertyValue(element, "DefaultValue");
  if (defaultValue == nullptr || !FitsType(*defaultValue, parameter.type)) fail("has no DefaultValue of its DataType");
  parameter.defaultValue = *defaultValue;

  if (parameter.type == ValueType::String) {
    // A missing property means no bound on that side; zero is accepted, a negative number is not.
    const auto length = [&](std::string_view which) -> std::optional<std::int64_t> {
      const Value* value = PropertyValue(element, which);
      if (value == nullptr) return std::nullopt;
      if (value->type != ValueType::Integer || value->integer < 0) fail("has a " + std::string(which) + " that is not a length");
      return value->integer;
    };
    parameter.minLength = length("MinLength");
    parameter.maxLength = length("MaxLength");
    if (parameter.minLength && parameter.maxLength && *parameter.minLength > *parameter.maxLength) {
      fail("has a MinLength above its MaxLength");
    }
  } else {
    const auto number = [&](std::string_view which) -> std::optional<Value> {
      const Value* value = PropertyValue(element, which);
      if (value == nullptr) return std::nullopt;
      if (!FitsType(*value, parameter.type)) fail("has a " + std::string(which) + " that is not of its DataType");
      return *value;
    };
    parameter.minValue = number("MinValue");
    parameter.maxValue = number("MaxValue");
    parameter.multiple = number("Multiple");
    // Equal bounds pass, which allows a parameter with a single permitted value.
    if (parameter.minValue && parameter.maxValue && Less(*parameter.maxValue, *parameter.minValue)) {
      fail("has a MinValue above its MaxValue");
    }
    // Written as a negated comparison so that a NaN would be refused along with zero and negative
    // numbers.
    if (parameter.multiple && !(AsNumber(*parameter.multiple) > 0)) fail("has a Multiple that is not positive");
    // Both bounds are inclusive: with MinValue 1 and MaxValue 999, a default of 1 or 999 passes
    // and 0 fails.
    if ((parameter.minValue && Less(parameter.defaultValue, *parameter.minValue)) ||
        (parameter.maxValue && Less(*parameter.maxValue, parameter.defaultValue))) {
      fail("has a DefaultValue outside its range");
    }
  }

  // Any other value, or none, leaves the parameter Optional instead of failing the document.
  if (const Value* mandatory = PropertyValue(element, "Mandatory")) {
    if (mandatory->type == ValueType::QName && mandatory->qname == PskName("Unconditional")) {
      parameter.mandatory = Mandatory::Unconditional;
    } else if (mandatory->type == ValueType::QName && mandatory->qname == PskName("Conditional")) {
      parameter.mandatory = Mandatory::Conditional;
    }
  }
  return parameter;
}

}  // namespace

namespace {

// The vector is handed in anew at each lookup, so positions still fit after the owning object has
// been moved. The pointer returned is into that vector and lasts until it changes.
template <typename T>
const T* Lookup(const NamePositions& positions, const std::vector<T>& items, const QName& name) {
  const std::optional<size_t> found = positions.Find(name, NameAt(items));
  return found ? &items[*found] : nullptr;
}

}  // namespace

// Searches direct sub-features only, not those nested deeper.
const CapabilityFeature* CapabilityFeature::FindSubFeature(const QName& featureName) const {
  return Lookup(subFeaturePositions, subFeatures, featureName);
}

const CapabilityOption* CapabilityFeature::FindOfferedOption(const QName& optionName) const {
  return Lookup(offeredOptionPositions, options, optionName);
}

const CapabilityFeature* Capabilities::FindFeature(const QName& name) const {
  return Lookup(featurePositions, features, name);
}

const CapabilityParameter* Capabilities::FindParameter(const QName& name) const {
  return Lookup(parameterPositions, parameters, name);
}

bool Capabilities::ReportsNamespace(const std::string& ns) const { return namespaces.count(ns) != 0; }

Capabilities ReadCapabilities(std::string_view bytes, const PTDocumentLimits& limits) {
  const SchemaDocument document = ReadSchemaDocument(bytes, DocumentKind::PrintCapabilities, limits);
  Capabilities capabilities;
  // Declared namespaces count even when no element uses them.
  capabilities.namespaces.insert(document.declaredNamespaces.begin(), document.declaredNamespaces.end());
  CollectNamespaces(document.children, capabilities.namespaces);
  // Top-level elements of other kinds add nothing here, though their names have already been
  // counted among the namespaces.
  for (const Element& element : document.children) {
    if (element.kind == ElementKind::Feature) {
      capabilities.featurePositions.Add(*element.name, capabilities.features.size(), NameAt(capabilities.features));
      capabilities.features.push_back(ReadFeature(element));
    } else if (element.kind == ElementKind::ParameterDef) {
      capabilities.parameterPositions.Add(*element.name, capabilities.parameters.size(),
                                          NameAt(capabilities.parameters));
      capabilities.parameters.push_back(ReadParameter(element));
    }
  }
  return capabilities;
}

}  // namespace platform::printticket
