// JobOptions: a CUPS job's options as the settings of a Print Schema ticket at job scope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host::cups {

// One job option that became a print ticket setting.
struct MappedOption {
  std::string option;   // "media=A4"
  std::string setting;  // the Print Schema keyword it sets, "psk:PageMediaSize"
  std::string localName;  // the keyword without its prefix, "PageMediaSize"
};

struct OptionsTicket {
  // A Print Schema ticket holding a setting for every mapped option (none may be left).
  std::string ticket;
  std::vector<MappedOption> mapped;
  // One line each for options whose value has no Print Schema form ("media=Tray3: ...").
  std::vector<std::string> unmapped;
  // The copies the job asks for, 1 when it asks for none that is valid.
  int copies = 1;
};

// `copies` is the filter's copies argument, `options` its options argument (parsed with
// cupsParseOptions). A "copies" option wins over the argument. Options that mean nothing
// to a print ticket (job-uuid and the like) are passed over without a word.
OptionsTicket TicketForOptions(const char* copies, const char* options);

// The filter's job-id argument as the pipeline's job id: a whole decimal number that fits
// in 32 bits, else nullopt (the host then gives the job an id of its own).
std::optional<std::uint32_t> JobIdFromArgument(const char* text);

// Whether what the filter writes is what the printer receives, by the scheduler's
// FINAL_CONTENT_TYPE: an XPS type (ours, filtered or not, without regard to case), or no
// type at all (the filter run by hand). Only then are its pages the printed ones: a filter
// after it (pdftopdf, a rasterizer) counts the pages it makes itself, and two counts
// would bill every page twice.
bool PrinterReceivesFilterOutput(const char* finalContentType);

}  // namespace host::cups
