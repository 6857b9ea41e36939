// Validating a ticket against a printer's capabilities, with its default ticket for substitutes.
#pragma once

#include "platform/printticket/PrintTicket.h"

#include "Capabilities.h"
#include "ElementIndex.h"
#include "TicketModel.h"

namespace platform::printticket {

struct ValidationResult {
  SchemaDocument ticket;
  // True when a setting the printer cannot honour was replaced or adjusted; removing
  // what the printer does not know and filling in defaults are not conflicts.
  bool conflictResolved = false;
};

// Builds the ticket the printer will use, with `defaults` over its default ticket, in
// time linear in the three documents' sizes (an option without a name, or one the
// printer does not offer, is scored against each of the feature's options):
// - root settings in namespaces the capabilities do not report, and features and
//   parameters they do not define, are removed; so are Properties inside Options;
// - an option the printer offers is kept under its capabilities form (its
//   ScoredProperties); one it does not offer is replaced by the offered option that
//   scores best on the ScoredProperties they share (most equal values, then the nearest
//   numbers), else by the default ticket's option, else by the first offered option;
// - a parameter is clamped to its MinValue..MaxValue and rounded to its Multiple, a
//   string cut to MaxLength; a value of the wrong type takes the default;
// - features of `scope` that the ticket lacks, unconditionally mandatory parameters of
//   `scope` and parameters that a chosen option refers to are added from the default
//   ticket, or from the capabilities where the default ticket has none.
ValidationResult ValidateTicket(const SchemaDocument& ticket, const Capabilities& capabilities,
                                const ElementIndex& defaults, EPrintTicketScope scope);

}  // namespace platform::printticket
