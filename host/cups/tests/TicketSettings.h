// TicketSettings: what a Print Schema ticket sets, read back for the CUPS filter's checks.
#pragma once

#include <map>
#include <string>

namespace cups_test {

struct Setting {
  std::string option;  // the chosen option's keyword without prefix; empty for a nameless option or a parameter
  std::map<std::string, std::string> scored;  // the option's ScoredProperties, by keyword without prefix
  std::string value;                          // a ParameterInit's value
};

// The root Features and ParameterInits of a ticket by keyword without prefix; empty when
// the text is not XML.
std::map<std::string, Setting> TicketSettings(const std::string& ticket);

}  // namespace cups_test
