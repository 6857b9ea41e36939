// CUPS job options as print ticket settings: every option the filter maps, its spellings,
// and the values and options it leaves out.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "TicketSettings.h"
#include "host/cups/JobOptions.h"

namespace cups_test {
namespace {

// One call of TicketForOptions and what it must give. `unmapped` comes last with a default of 0,
// so that rows whose options all map, or are passed over, can leave it out.
struct Row {
  const char* name;
  const char* copies;
  const char* options;
  // keyword -> the option chosen, "PagesPerSheet=N" for n-up, or the parameter's value
  std::map<std::string, std::string> expected;
  std::size_t unmapped = 0;
};

// Flattens each setting to one string, so that a row can state its whole ticket as a plain map.
// The chosen option's name comes first, then the n-up count, then the parameter value: copies=5
// becomes "5", and number-up=4, whose option has no name, becomes "PagesPerSheet=4".
std::map<std::string, std::string> Summary(const std::map<std::string, Setting>& settings) {
  std::map<std::string, std::string> summary;
  for (const auto& [keyword, setting] : settings) {
    if (!setting.option.empty()) {
      summary[keyword] = setting.option;
    } else if (setting.scored.count("PagesPerSheet") != 0) {
      summary[keyword] = "PagesPerSheet=" + setting.scored.at("PagesPerSheet");
    } else {
      summary[keyword] = setting.value;
    }
  }
  return summary;
}

TEST(JobOptionsTest, OptionsBecomeTheirSettings) {
  // A valid copies argument sets JobCopiesAllDocuments even when it is "1", so most rows expect
  // that entry besides their own. A bad argument counts as unmapped like a bad option: "none" and
  // the six bad options after it make 7, and "2x" with "4up" makes 2.
  const Row rows[] = {
      {"the copies argument", "2", "", {{"JobCopiesAllDocuments", "2"}}},
      {"a copies option wins over the argument", "1", "copies=5", {{"JobCopiesAllDocuments", "5"}}},
      {"every option",
       "3",
       "sides=two-sided-short-edge media=Letter orientation-requested=4 print-color-mode=monochrome number-up=4 "
       "print-quality=5",
       {{"JobCopiesAllDocuments", "3"},
        {"JobDuplexAllDocumentsContiguously", "TwoSidedShortEdge"},
        {"PageMediaSize", "NorthAmericaLetter"},
        {"PageOrientation", "Landscape"},
        {"PageOutputColor", "Grayscale"},
        {"JobNUpAllDocumentsContiguously", "PagesPerSheet=4"},
        {"PageOutputQuality", "High"}}},
      {"keywords in any case, self-describing media names",
       "1",
       "sides=ONE-SIDED media=iso_a5_148x210mm orientation-requested=reverse-portrait print-quality=draft",
       {{"JobCopiesAllDocuments", "1"},
        {"JobDuplexAllDocumentsContiguously", "OneSided"},
        {"PageMediaSize", "ISOA5"},
        {"PageOrientation", "ReversePortrait"},
        {"PageOutputQuality", "Draft"}}},
      {"the size from a media list", "1", "media=Plain,tabloid,Tray1",
       {{"JobCopiesAllDocuments", "1"}, {"PageMediaSize", "NorthAmericaTabloid"}}},
      {"bi-level is black and white", "1", "print-color-mode=bi-level orientation-requested=6",
       {{"JobCopiesAllDocuments", "1"}, {"PageOutputColor", "Monochrome"}, {"PageOrientation", "ReversePortrait"}}},
      {"lp -o landscape", "1", "landscape", {{"JobCopiesAllDocuments", "1"}, {"PageOrientation", "Landscape"}}},
      {"orientation-requested wins over landscape", "1", "landscape orientation-requested=3",
       {{"JobCopiesAllDocuments", "1"}, {"PageOrientation", "Portrait"}}},
      {"automatic colour leaves the choice to the printer", "1", "print-color-mode=auto",
       {{"JobCopiesAllDocuments", "1"}}},
      {"options a ticket has no place for pass without a word", "1",
       "job-uuid=urn:uuid:6f1c job-originating-host-name=localhost 'document-name=a b.xps'",
       {{"JobCopiesAllDocuments", "1"}}},
      {"values with no ticket form", "none",
       "sides=duplex media=Tray3 orientation-requested=7 print-color-mode=sepia number-up=0 print-quality=best",
       {},
       7},
      {"numbers with something after them", "2x", "number-up=4up", {}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const host::cups::OptionsTicket ticket = host::cups::TicketForOptions(row.copies, row.options);
    // Whole maps are compared, so a setting that nobody asked for fails the row just as a missing
    // one does.
    EXPECT_EQ(Summary(TicketSettings(ticket.ticket)), row.expected) << ticket.ticket;
    // One mapped entry for each setting in the ticket. With "landscape orientation-requested=3"
    // the expected size is 2, copies and orientation, so the overridden landscape must not be
    // listed as mapped.
    EXPECT_EQ(ticket.mapped.size(), row.expected.size());
    EXPECT_EQ(ticket.unmapped.size(), row.unmapped);
    // Holds for a bad copies argument too: its line must also contain an equals sign, although the
    // argument itself came without a name.
    for (const std::string& line : ticket.unmapped) {
      EXPECT_NE(line.find('='), std::string::npos) << "names the option and its value: " << line;
    }
  }
}

// The count returned beside the ticket must follow the same precedence as the ticket's own
// setting, with the option over the argument.
TEST(JobOptionsTest, CopiesForThePageLogFollowTheTicket) {
  EXPECT_EQ(host::cups::TicketForOptions("4", "").copies, 4);
  EXPECT_EQ(host::cups::TicketForOptions("1", "copies=7").copies, 7);
  // Zero, a negative number and one too large for a 32-bit int all fall back to 1. 99999999999 is
  // neither clamped to the largest int nor wrapped round.
  EXPECT_EQ(host::cups::TicketForOptions("0", "").copies, 1);
  EXPECT_EQ(host::cups::TicketForOptions("-3", "").copies, 1);
  EXPECT_EQ(host::cups::TicketForOptions("99999999999", "").copies, 1);
}

// Every size carries its dimensions, so that a printer without it is given the nearest one.
TEST(JobOptionsTest, MediaSizesCarryTheirDimensions) {
  // Widths and heights are in micrometres: A4's 210 mm is 210000, and Letter's 8.5 in is 8.5 x
  // 25.4 = 215.9 mm, so 215900. The names mix short forms, lower case and self-describing names,
  // which must all lead to a Print Schema option; na_ledger_11x17in becomes NorthAmericaTabloid,
  // at 279400 by 431800.
  const struct {
    const char* media;
    const char* option;
    const char* width;
    const char* height;
  } sizes[] = {{"A3", "ISOA3", "297000", "420000"},
               {"a4", "ISOA4", "210000", "297000"},
               {"iso_a5_148x210mm", "ISOA5", "148000", "210000"},
               {"na_letter_8.5x11in", "NorthAmericaLetter", "215900", "279400"},
               {"Legal", "NorthAmericaLegal", "215900", "355600"},
               {"na_ledger_11x17in", "NorthAmericaTabloid", "279400", "431800"}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.media);
    const auto settings = TicketSettings(host::cups::TicketForOptions("1", (std::string("media=") + size.media).c_str()).ticket);
    // Stops here when the size was not mapped, since at() below would throw and hide which check
    // failed.
    ASSERT_EQ(settings.count("PageMediaSize"), 1u);
    const Setting& media = settings.at("PageMediaSize");
    EXPECT_EQ(media.option, size.option);
    // Exact equality also rules out further scored properties on the option.
    EXPECT_EQ(media.scored, (std::map<std::string, std::string>{{"MediaSizeWidth", size.width},
                                                                 {"MediaSizeHeight", size.height}}));
  }
}

}  // namespace
}  // namespace cups_test
