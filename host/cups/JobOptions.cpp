/*
 * Turns a CUPS job's copies argument and option string into a Print Schema print ticket, and reads
 * two more values CUPS hands a filter: the job id and the final content type. libcups splits the
 * option string, the constant tables translate the values, and a builder collects the XML while
 * noting in the result what was mapped and what was not. A value that cannot be translated is
 * reported with a reason and left out; it does not fail the job. Text from the job goes only into
 * those notes: the XML is made of table entries and parsed numbers.
 */
#include "host/cups/JobOptions.h"

#include <cups/cups.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <span>
#include <sstream>
#include <string_view>

namespace host::cups {
namespace {

// Declares every prefix the builder's fragments use (psf, psk, xsi, xsd), so a fragment with a new
// prefix needs its namespace added here.
constexpr char kTicketStart[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<psf:PrintTicket version=\"1\" "
    "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
    "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\n";
constexpr char kTicketEnd[] = "</psf:PrintTicket>\n";

struct Keyword {
  const char* value;   // the option's value, compared without case
  const char* option;  // the Print Schema option it selects
};

struct MediaSize {
  const char* names[2];  // the PPD-style name and the self-describing media name
  const char* option;
  // For example, Letter is 8.5 x 11 inches, and at 25400 micrometres an inch that gives 215900 x
  // 279400.
  int width, height;  // micrometres, as the Print Schema gives them
};

constexpr Keyword kSides[] = {
    {"one-sided", "OneSided"}, {"two-sided-long-edge", "TwoSidedLongEdge"}, {"two-sided-short-edge", "TwoSidedShortEdge"}};
// Each orientation is listed by its IPP number and by its word; in IPP's order 5 is reverse
// landscape and 6 reverse portrait.
constexpr Keyword kOrientations[] = {{"3", "Portrait"},          {"portrait", "Portrait"},
                                     {"4", "Landscape"},         {"landscape", "Landscape"},
                                     {"5", "ReverseLandscape"},  {"reverse-landscape", "ReverseLandscape"},
                                     {"6", "ReversePortrait"},   {"reverse-portrait", "ReversePortrait"}};
// "monochrome" is shades of one colour (the Print Schema's Grayscale); "bi-level" is only
// black and white (its Monochrome). "auto" leaves the choice to the printer.
constexpr Keyword kColorModes[] = {{"color", "Color"},
                                   {"monochrome", "Grayscale"},
                                   {"process-monochrome", "Grayscale"},
                                   {"bi-level", "Monochrome"},
                                   {"process-bi-level", "Monochrome"},
                                   {"auto", ""}};
constexpr Keyword kQualities[] = {{"3", "Draft"}, {"draft", "Draft"}, {"4", "Normal"},
                                  {"normal", "Normal"}, {"5", "High"},  {"high", "High"}};
// Options whose values are keywords, each one Print Schema option (an empty one: no
// setting, the printer chooses).
struct KeywordOption {
  const char* name;
  const char* feature;
  std::span<const Keyword> values;
  const char* expected;  // said of a value that is none of them
};
// The order of the rows is the order of their features in the ticket. A further keyword option
// needs only a value table and a row here.
constexpr KeywordOption kKeywordOptions[] = {
    {"sides", "JobDuplexAllDocumentsContiguously", kSides,
     "not one of one-sided, two-sided-long-edge, two-sided-short-edge"},
    {"orientation-requested", "PageOrientation", kOrientations, "not an orientation (3 to 6)"},
    {"print-color-mode", "PageOutputColor", kColorModes, "not a colour mode the print ticket has"},
    {"print-quality", "PageOutputQuality", kQualities, "not a quality (3 to 5, draft, normal, high)"},
};

constexpr MediaSize kMediaSizes[] = {
    {{"A3", "iso_a3_297x420mm"}, "ISOA3", 297000, 420000},
    {{"A4", "iso_a4_210x297mm"}, "ISOA4", 210000, 297000},
    {{"A5", "iso_a5_148x210mm"}, "ISOA5", 148000, 210000},
    {{"Letter", "na_letter_8.5x11in"}, "NorthAmericaLetter", 215900, 279400},
    {{"Legal", "na_legal_8.5x14in"}, "NorthAmericaLegal", 215900, 355600},
    {{"Tabloid", "na_ledger_11x17in"}, "NorthAmericaTabloid", 279400, 431800},
};

// The lengths are compared first, so that "A" does not match "A4"; the length also bounds the
// comparison, since a string_view need not end in a null.
bool SameKeyword(std::string_view value, const char* keyword) {
  return value.size() == std::char_traits<char>::length(keyword) && strncasecmp(value.data(), keyword, value.size()) == 0;
}

// Null means the value is unknown, while an empty string means it is known but sets nothing, as
// for "auto". Callers must tell the two apart.
const char* Find(std::span<const Keyword> table, std::string_view value) {
  for (const Keyword& keyword : table) {
    if (SameKeyword(value, keyword.value)) return keyword.option;
  }
  return nullptr;
}

const MediaSize* FindMedia(std::string_view value) {
  for (const MediaSize& size : kMediaSizes) {
    for (const char* name : size.names) {
      if (SameKeyword(value, name)) return &size;
    }
  }
  return nullptr;
}

// A whole positive decimal number, nothing before or after it.
std::optional<int> PositiveNumber(const char* text) {
  // strtol by itself would accept leading spaces and a sign, so the first character must already
  // be a digit.
  if (text == nullptr || *text < '0' || *text > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // "2x" stops before the end, "0" is below 1, and a number too large for long sets errno. The
  // INT_MAX test matters where long is wider than int.
  if (errno != 0 || *end != '\0' || value < 1 || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

std::string IntegerValue(long value) {
  return "<psf:Value xsi:type=\"xsd:integer\">" + std::to_string(value) + "</psf:Value>";
}

std::string ScoredInteger(const char* name, long value) {
  return std::string("<psf:ScoredProperty name=\"psk:") + name + "\">" + IntegerValue(value) + "</psf:ScoredProperty>";
}

// Appends features and parameters in call order and records each one in the caller's result, which
// it holds by reference and which must outlive it.
class TicketBuilder {
 public:
  explicit TicketBuilder(OptionsTicket& result) : result_(result) {}

  // A null choice writes an option without a name, which is then told apart by the properties in
  // inside; with inside empty the option element closes itself.
  void Feature(const std::string& option, const char* feature, const char* choice, const std::string& inside = "") {
    body_ += std::string("  <psf:Feature name=\"psk:") + feature + "\"><psf:Option" +
             (choice != nullptr ? std::string(" name=\"psk:") + choice + "\"" : std::string()) +
             (inside.empty() ? "/>" : ">" + inside + "</psf:Option>") + "</psf:Feature>\n";
    Mapped(option, feature);
  }
  void Parameter(const std::string& option, const char* parameter, long value) {
    body_ += std::string("  <psf:ParameterInit name=\"psk:") + parameter + "\">" + IntegerValue(value) +
             "</psf:ParameterInit>\n";
    Mapped(option, parameter);
  }
  void Unmapped(const std::string& option, const std::string& why) { result_.unmapped.push_back(option + ": " + why); }
  std::string Ticket() const { return kTicketStart + body_ + kTicketEnd; }

 private:
  void Mapped(const std::string& option, const char* keyword) {
    result_.mapped.push_back({option, std::string("psk:") + keyword, keyword});
  }

  OptionsTicket& result_;
  std::string body_;
};

// libcups's parsed options, freed however the caller leaves.
struct ParsedOptions {
  // The members' initialisers run before this body, so libcups starts from a null list and a count
  // of 0. Null text is parsed as an empty string.
  explicit ParsedOptions(const char* text) { count = cupsParseOptions(text != nullptr ? text : "", 0, &options); }
  ~ParsedOptions() { cupsFreeOptions(count, options); }
  ParsedOptions(const ParsedOptions&) = delete;
  ParsedOptions& operator=(const ParsedOptions&) = delete;
  // The returned pointer belongs to the parsed list and dies with it; null means the option was
  // not given.
  const char* Get(const char* name) const { return cupsGetOption(name, count, options); }

  int count = 0;
  cups_option_t* options = nullptr;
};

}  // namespace

// With no options given the ticket is still a complete document, only without features. Options
// that are not looked up here are not reported as unmapped either.
OptionsTicket TicketForOptions(const char* copies, const char* options) {
  OptionsTicket result;
  const ParsedOptions parsed(options);
  auto option = [&](const char* name) { return parsed.Get(name); };
  // The value must not be null, so each call comes after a check that the option is there.
  auto text = [](const char* name, const char* value) { return std::string(name) + "=" + value; };
  TicketBuilder ticket(result);

  // A copies option wins over the argument, even when it is not a number: the argument is then not
  // tried, and result.copies keeps its initial value.
  if (const char* asked = option("copies") != nullptr ? option("copies") : copies; asked != nullptr) {
    if (std::optional<int> number = PositiveNumber(asked)) {
      result.copies = *number;
      ticket.Parameter(text("copies", asked), "JobCopiesAllDocuments", *number);
    } else {
      ticket.Unmapped(text("copies", asked), "not a number of copies");
    }
  }
  if (const char* value = option("media")) {
    // A list of a size, a type and a source ("A4,Plain,Tray1"): only the size has a place here.
    const MediaSize* size = nullptr;
    std::stringstream list(value);
    // Stops at the first item that names a size, wherever it stands: "Tray1,A4" fails on "Tray1"
    // and then finds A4. Items are not trimmed, so " A4" does not match.
    for (std::string item; std::getline(list, item, ',') && size == nullptr;) {
      size = FindMedia(item);
    }
    if (size != nullptr) {
      ticket.Feature(text("media", value), "PageMediaSize", size->option,
                     ScoredInteger("MediaSizeWidth", size->width) + ScoredInteger("MediaSizeHeight", size->height));
    } else {
      ticket.Unmapped(text("media", value), "no size of A3, A4, A5, Letter, Legal, Tabloid");
    }
  }
  if (const char* value = option("number-up")) {
    // The Print Schema's n-up options have no names: PagesPerSheet says which one.
    if (std::optional<int> pages = PositiveNumber(value)) {
      ticket.Feature(text("number-up", value), "JobNUpAllDocumentsContiguously", nullptr,
                     ScoredInteger("PagesPerSheet", *pages));
    } else {
      ticket.Unmapped(text("number-up", value), "not a number of pages per sheet");
    }
  }
  for (const KeywordOption& keyword : kKeywordOptions) {
    const char* value = option(keyword.name);
    if (value == nullptr) continue;
    // With print-quality=5, Find gives "High" and the ticket gets PageOutputQuality with psk:High.
    // "auto" passes both branches and leaves neither a feature nor a note.
    if (const char* choice = Find(keyword.values, value); choice == nullptr) {
      ticket.Unmapped(text(keyword.name, value), keyword.expected);
    } else if (*choice != '\0') {
      ticket.Feature(text(keyword.name, value), keyword.feature, choice);
    }
  }
  // libcups gives a bare "landscape" the value "true". Any orientation-requested, even one that
  // was not understood, takes precedence, so PageOrientation is not written twice.
  if (const char* landscape = option("landscape"); landscape != nullptr && option("orientation-requested") == nullptr &&
                                                    strcasecmp(landscape, "false") != 0 && strcasecmp(landscape, "no") != 0) {
    ticket.Feature("landscape", "PageOrientation", "Landscape");  // lp -o landscape
  }
  result.ticket = ticket.Ticket();
  return result;
}

// Unlike a number of copies, 0 is accepted here. The digit test keeps out "-1", which strtoull
// would wrap to a huge number; 4294967295 is the largest id taken.
std::optional<std::uint32_t> JobIdFromArgument(const char* text) {
  if (text == nullptr || *text < '0' || *text > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long number = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || number > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

// Decides whether the filter reports pages itself: on false, the caller writes no PAGE messages.
// An unset or empty type counts as true, and the whole string must match, ignoring case.
bool PrinterReceivesFilterOutput(const char* finalContentType) {
  if (finalContentType == nullptr || *finalContentType == '\0') return true;
  for (const char* type : {"application/vnd.ms-xpsdocument", "application/oxps", "application/x-xps-filtered"}) {
    if (strcasecmp(finalContentType, type) == 0) return true;
  }
  return false;
}

}  // namespace host::cups
