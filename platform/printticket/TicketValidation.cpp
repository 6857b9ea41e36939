// Validating a ticket against a printer's capabilities.
#include "TicketValidation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ScopeFilter.h"

namespace platform::printticket {
namespace {


// Builds a new ticket from the given one, using the options and parameters a printer's
// capabilities define. A first pass over the ticket's root drops unknown settings, matches options
// and fits parameter values. Later passes add missing features, then unconditionally mandatory
// parameters, then parameters referred to by what has been output so far, so that pass has to come
// last. The passes share a set of names already output, which keeps the later ones from adding a
// setting twice. Substitutes come from the default ticket first, then from the capabilities, and a
// conflict flag gathers what was replaced or adjusted on the way.
double AsNumber(const Value& value) {
  return value.type == ValueType::Integer ? static_cast<double>(value.integer) : value.decimal;
}

bool IsNumber(const Value& value) { return value.type == ValueType::Integer || value.type == ValueType::Decimal; }

// Clamps to the range first, then moves to the nearest multiple still inside it, a tie going to
// the higher one. With range 1..10 and multiple 4, the value 10 lies midway between 8 and 12; 12
// is tried first but is over the range, so 8 is returned.
std::int64_t ClampInteger(std::int64_t value, const CapabilityParameter& def) {
  const std::int64_t low = def.minValue ? def.minValue->integer : std::numeric_limits<std::int64_t>::min();
  const std::int64_t high = def.maxValue ? def.maxValue->integer : std::numeric_limits<std::int64_t>::max();
  value = std::clamp(value, low, high);
  // A multiple of 1 changes no integer, and leaving here for 0 keeps the code below from dividing
  // by zero.
  if (!def.multiple || def.multiple->integer <= 1) return value;

  // 128-bit arithmetic: multiples near the ends of the 64-bit range must not overflow.
  const __int128 step = def.multiple->integer;
  const __int128 v = value;
  __int128 below = (v / step) * step;
  // Division truncates toward zero, so for a negative value the product can land above it: -7 with
  // step 5 gives -5, corrected here to -10, and the neighbours are then -10 and -5.
  if (below > v) below -= step;
  const __int128 above = below + step;
  const bool belowNearer = (v - below) < (above - v);
  // The farther neighbour is used only when the nearer is out of range. With range 5..7 and
  // multiple 4, the value 6 has neighbours 4 and 8, both outside, and stays 6.
  for (__int128 candidate : {belowNearer ? below : above, belowNearer ? above : below}) {
    if (candidate >= low && candidate <= high) return static_cast<std::int64_t>(candidate);
  }
  // No multiple lies in the range: the clamped value is the best there is.
  return value;
}

double ClampDecimal(double value, const CapabilityParameter& def) {
  // Bounds go through AsNumber because they may be integers. The fallback is -max() since min() of
  // a double is the smallest positive normal number, not the lowest.
  const double low = def.minValue ? AsNumber(*def.minValue) : -std::numeric_limits<double>::max();
  const double high = def.maxValue ? AsNumber(*def.maxValue) : std::numeric_limits<double>::max();
  value = std::clamp(value, low, high);
  if (!def.multiple) return value;
  const double step = AsNumber(*def.multiple);
  // floor rounds down for negative values too, so ClampInteger's correction is not needed. For 1.3
  // and a step of 0.5, 2.6 becomes 2, the neighbours are 1.0 and 1.5, and 1.5 is nearer.
  const double below = std::floor(value / step) * step;
  const double above = below + step;
  const bool belowNearer = (value - below) < (above - value);
  for (double candidate : {belowNearer ? below : above, belowNearer ? above : below}) {
    // A zero step or an overflowing quotient makes the candidates NaN or infinite; they are passed
    // over and the clamped value is returned.
    if (std::isfinite(candidate) && candidate >= low && candidate <= high) return candidate;
  }
  return value;
}

// Counts the bytes that start a UTF-8 character, those not of the form 10xxxxxx, so that length
// limits count characters: a two-byte é counts once.
size_t CodePoints(const std::string& text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Cuts just before the first character beyond `count`, so a multi-byte character is not split. For
// "aéb" (four bytes) and 2, the cut falls at byte 3 and "aé" remains; text of at most `count`
// characters comes back whole.
std::string FirstCodePoints(const std::string& text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

Element MakeParameterInit(const QName& name, Value value) {
  Element init;
  init.kind = ElementKind::ParameterInit;
  init.name = name;
  init.children.push_back(MakeValueElement(std::move(value)));
  return init;
}

// The default as the parameter's type writes it (a decimal parameter may declare an
// integer default), brought into the parameter's own range, multiple and length as a
// ticket's value is: a default outside them would make a merged ticket that validating it
// again changes.
Value TypedDefault(const CapabilityParameter& def) {
  Value value = def.defaultValue;
  // Has to come before the branches below: they fit a number only when its type agrees with the
  // parameter's, so an integer default would skip the decimal range and multiple.
  if (def.type == ValueType::Decimal && value.type == ValueType::Integer) {
    value = Value::Decimal(static_cast<double>(value.integer));
  }
  if (def.type == ValueType::Integer && value.type == ValueType::Integer) {
    const std::int64_t clamped = ClampInteger(value.integer, def);
    if (clamped != value.integer) value = Value::Integer(clamped);
  } else if (def.type == ValueType::Decimal && value.type == ValueType::Decimal) {
    const double clamped = ClampDecimal(value.decimal, def);
    if (clamped != value.decimal) value = Value::Decimal(clamped);
  } else if (value.type == ValueType::String && def.maxLength &&
             CodePoints(value.text) > static_cast<size_t>(*def.maxLength)) {
    value = Value::String(FirstCodePoints(value.text, static_cast<size_t>(*def.maxLength)));
  }
  return value;
}

// `option` is null when no offered option shares a ScoredProperty with the ticket's. `exact` means
// the ticket's wish is met without a conflict, and is true only together with an option.
struct OptionMatch {
  const CapabilityOption* option = nullptr;
  bool exact = false;
};

// Made for one run: conflict_ starts false, is raised along the way and is never reset. The
// capabilities and the index are held by reference and must outlive the object.
class Validator {
 public:
  Validator(const Capabilities& capabilities, const ElementIndex& defaults, EPrintTicketScope scope)
      : capabilities_(capabilities), defaults_(defaults), scope_(scope) {}

  ValidationResult Validate(const SchemaDocument& ticket) {
    ValidationResult result;
    result.ticket.kind = DocumentKind::PrintTicket;
    std::vector<Element>& out = result.ticket.children;
    std::unordered_set<std::string> present;

    for (const Element& element : ticket.children) {
      if (!element.name || !capabilities_.ReportsNamespace(element.name->ns)) continue;
      const QName& name = *element.name;
      if (element.kind == ElementKind::Feature) {
        const CapabilityFeature* feature = capabilities_.FindFeature(name);
        if (feature == nullptr) continue;
        // A null parent asks the index for a root element. A feature left without content is
        // neither written nor marked present, so the pass over the capabilities may still try it.
        if (auto validated = ValidateFeature(element, *feature, defaults_.Find(nullptr, ElementKind::Feature, name))) {
          out.push_back(std::move(*validated));
          present.insert(NameKey(name));
        }
      } else if (element.kind == ElementKind::ParameterInit) {
        const CapabilityParameter* parameter = capabilities_.FindParameter(name);
        if (parameter == nullptr) continue;
        out.push_back(ValidateParameter(element, *parameter, conflict_));
        present.insert(NameKey(name));
      } else if (element.kind == ElementKind::Property) {
        out.push_back(element);
        present.insert(NameKey(name));
      }
    }

    for (const CapabilityFeature& feature : capabilities_.features) {
      // Only root features are tested against the scope; sub-features come along with their
      // parent.
      if (!InScope(feature.name, scope_) || present.count(NameKey(feature.name)) != 0) continue;
      if (auto filled = DefaultFeature(feature, defaults_.Find(nullptr, ElementKind::Feature, feature.name))) {
        out.push_back(std::move(*filled));
        present.insert(NameKey(feature.name));
      }
    }
    for (const CapabilityParameter& parameter : capabilities_.parameters) {
      if (parameter.mandatory != Mandatory::Unconditional || !InScope(parameter.name, scope_) ||
          present.count(NameKey(parameter.name)) != 0) {
        continue;
      }
      out.push_back(DefaultParameter(parameter));
      present.insert(NameKey(parameter.name));
    }
    std::vector<QName> referenced;
    std::unordered_set<std::string> seenReferences;
    // Runs after features are filled in, since default options may hold ParameterRefs too. One
    // pass is enough, because a ParameterInit added here holds just a Value and refers to nothing
    // further. Scope is not tested: a chosen option needs its parameter whatever the scope.
    CollectParameterRefs(out, referenced, seenReferences);
    for (const QName& name : referenced) {
      const CapabilityParameter* parameter = capabilities_.FindParameter(name);
      if (parameter == nullptr || present.count(NameKey(name)) != 0) continue;
      out.push_back(DefaultParameter(*parameter));
      present.insert(NameKey(name));
    }

    result.conflictResolved = conflict_;
    return result;
  }

 private:
  // Rebuilds a feature from the capabilities: options first, then the ticket's sub-features by
  // recursion, then the missing sub-features. Returns std::nullopt when none of these yields a
  // child, so that no empty Feature is written.
  std::optional<Element> ValidateFeature(const Element& ticketFeature, const CapabilityFeature& feature,
                                         const Element* defaultFeature) {
    std::vector<const Element*> options;
    for (const Element& child : ticketFeature.children) {
      if (child.kind == ElementKind::Option) options.push_back(&child);
    }

    std::vector<const CapabilityOption*> chosen;
    std::unordered_set<const CapabilityOption*> seen;
    // Two of the ticket's options may resolve to the same offered one; the set lets it through
    // once, and the order of first choice is kept. Null, meaning no match, is ignored.
    const auto choose = [&chosen, &seen](const CapabilityOption* option) {
      if (option != nullptr && seen.insert(option).second) chosen.push_back(option);
    };
    if (options.empty()) {
      choose(DefaultOption(feature, defaultFeature));
    } else if (!feature.pickMany) {
      // Where one option is allowed the first counts and the others are dropped, which is a
      // conflict even if the first is offered.
      if (options.size() > 1) conflict_ = true;
      const OptionMatch match = MatchOption(*options.front(), feature);
      if (match.option != nullptr && match.exact) {
        choose(match.option);
      } else {
        conflict_ = true;
        choose(match.option != nullptr ? match.option : DefaultOption(feature, defaultFeature));
      }
    } else {
      for (const Element* option : options) {
        const OptionMatch match = MatchOption(*option, feature);
        if (!match.exact) conflict_ = true;
        choose(match.option);
      }
      // An option without a match is dropped as long as another was chosen; the default steps in
      // only when none was.
      if (chosen.empty()) choose(DefaultOption(feature, defaultFeature));
    }
    if (chosen.empty() && !options.empty()) conflict_ = true;

    Element out = FeatureWith(feature, chosen);
    std::unordered_set<std::string> present;
    for (const Element& child : ticketFeature.children) {
      if (child.kind != ElementKind::Feature) continue;
      const CapabilityFeature* sub = feature.FindSubFeature(*child.name);
      if (sub == nullptr) continue;
      const Element* defaultSub = defaultFeature != nullptr ? defaults_.Find(defaultFeature, ElementKind::Feature, sub->name) : nullptr;
      if (auto validated = ValidateFeature(child, *sub, defaultSub)) {
        out.children.push_back(std::move(*validated));
        present.insert(NameKey(sub->name));
      }
    }
    AddDefaultSubFeatures(feature, defaultFeature, present, out);
    if (out.children.empty()) return std::nullopt;
    return out;
  }

  // Fills a whole subtree, calling itself through AddDefaultSubFeatures. At most one option is
  // chosen, even for a pickMany feature, and no conflict is raised.
  std::optional<Element> DefaultFeature(const CapabilityFeature& feature, const Element* defaultFeature) const {
    std::vector<const CapabilityOption*> chosen;
    if (const CapabilityOption* option = DefaultOption(feature, defaultFeature)) chosen.push_back(option);
    Element out = FeatureWith(feature, chosen);
    AddDefaultSubFeatures(feature, defaultFeature, {}, out);
    if (out.children.empty()) return std::nullopt;
    return out;
  }

  void AddDefaultSubFeatures(const CapabilityFeature& feature, const Element* defaultFeature,
                             const std::unordered_set<std::string>& present, Element& out) const {
    for (const CapabilityFeature& sub : feature.subFeatures) {
      if (present.count(NameKey(sub.name)) != 0) continue;
      const Element* defaultSub = defaultFeature != nullptr ? defaults_.Find(defaultFeature, ElementKind::Feature, sub.name) : nullptr;
      if (auto filled = DefaultFeature(sub, defaultSub)) out.children.push_back(std::move(*filled));
    }
  }

  static Element FeatureWith(const CapabilityFeature& feature, const std::vector<const CapabilityOption*>& options) {
    Element out;
    out.kind = ElementKind::Feature;
    out.name = feature.name;
    for (const CapabilityOption* option : options) {
      Element element;
      element.kind = ElementKind::Option;
      element.name = option->name;
      element.children = option->scoredProperties;
      out.children.push_back(std::move(element));
    }
    return out;
  }

  // The printer's option for a ticket's option: the offered option of the same name,
  // else the best-scoring one. An unnamed option whose ScoredProperties all match
  // counts as an exact match.
  static OptionMatch MatchOption(const Element& option, const CapabilityFeature& feature) {
    if (option.name) {
      if (const CapabilityOption* candidate = feature.FindOfferedOption(*option.name)) return {candidate, true};
    }
    // Each candidate's ScoredProperties are looked up in the ticket's, so one match costs
    // the size of the printer's feature, whatever either side holds.
    std::unordered_multimap<size_t, std::pair<const QName*, const Value*>> wanted;
    // Only properties with a Value enter the map; the others do not count toward an exact match.
    // The map points into `option`, which outlives it here.
    for (const Element& child : option.children) {
      if (child.kind != ElementKind::ScoredProperty) continue;
      if (const Value* value = child.ChildValue()) wanted.emplace(NameHash(*child.name), std::pair(&*child.name, value));
    }

    const CapabilityOption* best = nullptr;
    size_t bestEqual = 0;
    double bestDistance = 0;
    for (const CapabilityOption& candidate : feature.options) {
      if (!candidate.offered) continue;
      size_t shared = 0;
      size_t equal = 0;
      double distance = 0;
      for (size_t k = 0; k < candidate.scoredProperties.size(); ++k) {
        const Element& property = candidate.scoredProperties[k];
        if (!property.name) continue;
        const Value* value = nullptr;
        // scoredHashes runs parallel to scoredProperties and must come from the same NameHash.
        // Different names can share a hash, hence the comparison of the names themselves.
        const auto [begin, end] = wanted.equal_range(candidate.scoredHashes[k]);
        for (auto it = begin; it != end && value == nullptr; ++it) {
          if (*it->second.first == *property.name) value = it->second.second;
        }
        if (value == nullptr) continue;
        const Value* offered = property.ChildValue();
        if (offered == nullptr) continue;
        ++shared;
        if (*offered == *value) {
          ++equal;
        } else if (IsNumber(*offered) && IsNumber(*value)) {
          distance += std::fabs(AsNumber(*offered) - AsNumber(*value));
        }
      }
      if (shared == 0) continue;
      // More equal values beat a smaller distance. For a wanted 210 by 297, an option of 210 by
      // 300 has one equal value and distance 3, and wins over 211 by 298 with none equal and
      // distance 2. On a full tie the earlier option stays.
      if (best == nullptr || equal > bestEqual || (equal == bestEqual && distance < bestDistance)) {
        best = &candidate;
        bestEqual = equal;
        bestDistance = distance;
      }
    }
    // A named option that the printer does not offer is a substitution even when all its values
    // agree, so only an unnamed one can be exact here. Extra properties on the candidate do not
    // matter.
    const bool allEqual = !option.name && best != nullptr && bestEqual == wanted.size();
    return {best, allEqual};
  }

  // Takes the default ticket's option only on an exact match, otherwise the first offered option;
  // null when the feature offers none.
  static const CapabilityOption* DefaultOption(const CapabilityFeature& feature, const Element* defaultFeature) {
    if (defaultFeature != nullptr) {
      for (const Element& child : defaultFeature->children) {
        if (child.kind != ElementKind::Option) continue;
        const OptionMatch match = MatchOption(child, feature);
        if (match.option != nullptr && match.exact) return match.option;
      }
    }
    for (const CapabilityOption& option : feature.options) {
      if (option.offered) return &option;
    }
    return nullptr;
  }

  // Expects `init` to hold a Value, as the reader requires of a ParameterInit. Sets `conflict` on
  // a change and never clears it, so one flag can gather several parameters.
  static Element ValidateParameter(const Element& init, const CapabilityParameter& def, bool& conflict) {
    const Value& value = *init.ChildValue();
    Value result;
    bool changed = false;
    switch (def.type) {
      case ValueType::Integer:
        if (value.type != ValueType::Integer) {
          result = TypedDefault(def);
          changed = true;
        } else {
          result = Value::Integer(ClampInteger(value.integer, def));
          changed = result.integer != value.integer;
        }
        break;
      case ValueType::Decimal:
        if (!IsNumber(value)) {
          result = TypedDefault(def);
          changed = true;
        } else {
          const double number = AsNumber(value);
          const double clamped = ClampDecimal(number, def);
          changed = clamped != number;
          // An unchanged decimal is kept whole, with the text it was read with. An integer such as
          // 5 becomes a decimal here, which is not a conflict because the number is the same.
          result = !changed && value.type == ValueType::Decimal ? value : Value::Decimal(clamped);
        }
        break;
      case ValueType::String:
      case ValueType::QName:
        if (value.type != ValueType::String) {
          result = TypedDefault(def);
          changed = true;
        } else if (def.maxLength && CodePoints(value.text) > static_cast<size_t>(*def.maxLength)) {
          result = Value::String(FirstCodePoints(value.text, static_cast<size_t>(*def.maxLength)));
          changed = true;
        } else if (def.minLength && CodePoints(value.text) < static_cast<size_t>(*def.minLength)) {
          // A short string has no obvious extension, so it takes the default, where a long one is
          // cut.
          result = TypedDefault(def);
          changed = true;
        } else {
          result = value;
        }
        break;
    }
    if (changed) conflict = true;
    return MakeParameterInit(def.name, std::move(result));
  }

  // From the default ticket when it sets the parameter (adjusted to the range, without
  // counting as a conflict), else the capabilities' DefaultValue.
  Element DefaultParameter(const CapabilityParameter& def) const {
    if (const Element* init = defaults_.Find(nullptr, ElementKind::ParameterInit, def.name)) {
      bool ignored = false;
      return ValidateParameter(*init, def, ignored);
    }
    return MakeParameterInit(def.name, TypedDefault(def));
  }

  // Walks the tree depth first and adds each referenced name once, in order of first appearance;
  // `seen` is shared across the recursion.
  static void CollectParameterRefs(const std::vector<Element>& elements, std::vector<QName>& names,
                                   std::unordered_set<std::string>& seen) {
    for (const Element& element : elements) {
      if (element.kind == ElementKind::ParameterRef && element.name && seen.insert(NameKey(*element.name)).second) {
        names.push_back(*element.name);
      }
      CollectParameterRefs(element.children, names, seen);
    }
  }

  const Capabilities& capabilities_;
  const ElementIndex& defaults_;
  EPrintTicketScope scope_;
  bool conflict_ = false;
};

}  // namespace

ValidationResult ValidateTicket(const SchemaDocument& ticket, const Capabilities& capabilities,
                                const ElementIndex& defaults, EPrintTicketScope scope) {
  return Validator(capabilities, defaults, scope).Validate(ticket);
}

}  // namespace platform::printticket
