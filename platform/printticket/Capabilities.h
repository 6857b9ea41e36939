// A printer's PrintCapabilities: the features and options it offers and the parameters it accepts.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/printticket/PrintTicket.h"

#include "NamePositions.h"
#include "TicketModel.h"

namespace platform::printticket {

struct CapabilityOption {
  std::optional<QName> name;
  // The option's ScoredProperties as a result ticket carries them: without the
  // Property children (display names and the like) that only describe the option.
  std::vector<Element> scoredProperties;
  // NameHash of each of them (0 for one without a name), for matching without hashing
  // the same names again for every ticket option.
  std::vector<std::size_t> scoredHashes;
  // False when the option is marked constrained by something other than psk:None.
  bool offered = true;
};

struct CapabilityFeature {
  QName name;
  bool pickMany = false;
  std::vector<CapabilityOption> options;
  std::vector<CapabilityFeature> subFeatures;
  // Of the first offered option of each name, of each sub-feature.
  NamePositions offeredOptionPositions;
  NamePositions subFeaturePositions;

  const CapabilityFeature* FindSubFeature(const QName& featureName) const;
  // The first option of that name that is offered, or null.
  const CapabilityOption* FindOfferedOption(const QName& optionName) const;
};

enum class Mandatory { Optional, Conditional, Unconditional };

struct CapabilityParameter {
  QName name;
  ValueType type = ValueType::Integer;  // Integer, Decimal or String
  Value defaultValue;
  // Integer and Decimal: bounds and step, as numbers of the parameter's type.
  std::optional<Value> minValue;
  std::optional<Value> maxValue;
  std::optional<Value> multiple;
  // String: length bounds in characters.
  std::optional<std::int64_t> minLength;
  std::optional<std::int64_t> maxLength;
  Mandatory mandatory = Mandatory::Optional;
};

struct Capabilities {
  std::vector<CapabilityFeature> features;
  std::vector<CapabilityParameter> parameters;
  // The namespaces the document reports: declared on its root or used in its names.
  std::set<std::string> namespaces;
  NamePositions featurePositions;
  NamePositions parameterPositions;

  const CapabilityFeature* FindFeature(const QName& name) const;
  const CapabilityParameter* FindParameter(const QName& name) const;
  bool ReportsNamespace(const std::string& ns) const;
};

// Raises FormatError for a document that is not a well-formed PrintCapabilities, or
// whose parameter definitions cannot be used (no DataType or DefaultValue, values of
// the wrong type, MinValue above MaxValue, a Multiple that is not positive, a default
// outside the range), or that is over `limits`.
Capabilities ReadCapabilities(std::string_view bytes, const PTDocumentLimits& limits);

}  // namespace platform::printticket
