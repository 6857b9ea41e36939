// The CUPS filter's printer: its configuration file, the queue's printer or the generic
// one, and the user's ticket made from the job's options and validated for that printer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "EndToEndSupport.h"
#include "TicketSettings.h"
#include "host/cli/HostError.h"
#include "host/cups/PrinterSetup.h"

namespace cups_test {
namespace {

namespace fs = std::filesystem;
using end_to_end::ScratchFolder;

const fs::path kPrinters = fs::path(XPS_PLATFORM_TEST_DATA) / "printers";

// Creates missing parent folders first, so a test can write straight to a nested path such as
// "Broken/capabilities.xml" in a new scratch folder. The inner call must stay qualified:
// unqualified, the name would find this function again and recurse without end.
void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  end_to_end::WriteFile(path, content);
}

// A substring match, so callers pin only the part of a message that matters. An empty list gives
// false, while an empty text matches any line, so callers must not pass one.
bool Mentions(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(ConfigurationTest, ReadsThePrinterDirectory) {
  ScratchFolder scratch;
  const struct {
    const char* name;
    const char* content;
    // nullopt means that no directory was set, which is distinct from an empty path.
    std::optional<fs::path> directory;
    std::size_t warnings;
  } rows[] = {
      {"an absolute folder", "PrinterDirectory /srv/printers\n", fs::path("/srv/printers"), 0},
      {"a relative folder, from the file's own", "# the office's printers\n\nPrinterDirectory printers\n",
       scratch / "printers", 0},
      {"the directive in any case, the last one wins", "printerdirectory /a\nPrinterDirectory /b\n", fs::path("/b"), 0},
      {"a misspelt directive is reported", "PrinterDirectroy /srv/printers\n", std::nullopt, 1},
      {"a directive without its folder is reported", "PrinterDirectory\n", std::nullopt, 1},
      {"nothing", "", std::nullopt, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row writes the same path, so each reading must depend on this row's content alone.
    WriteFile(scratch / "xpsfilter.conf", row.content);
    const host::cups::Configuration configuration = host::cups::ReadConfiguration(scratch / "xpsfilter.conf");
    EXPECT_EQ(configuration.printerDirectory, row.directory);
    EXPECT_EQ(configuration.warnings.size(), row.warnings);
    // Each warning must say which line it is about; for rows that expect none the loop does not
    // run.
    for (const std::string& warning : configuration.warnings) {
      EXPECT_NE(warning.find("line "), std::string::npos) << warning;
    }
  }
}

TEST(ConfigurationTest, AFileThatIsNotThereIsNoSettingButOneThatCannotBeReadFails) {
  ScratchFolder scratch;
  EXPECT_EQ(host::cups::ReadConfiguration(scratch / "missing.conf").printerDirectory, std::nullopt);
  // A folder in the file's place exists but cannot be read as a file. Unlike permission bits, this
  // also holds when the tests run as root.
  fs::create_directory(scratch / "folder.conf");
  EXPECT_THROW(host::cups::ReadConfiguration(scratch / "folder.conf"), std::runtime_error);
}

TEST(ConfigurationTest, LiesInTheServerRootCupsRunsUnder) {
  const fs::path setting = XPSFILTER_CUPS_CONFIG;
  // Joining a root to an absolute path yields just the absolute path, so the server root would
  // have no effect to test.
  if (setting.is_absolute()) GTEST_SKIP() << "this build's configuration file is " << setting;
  const char* before = std::getenv("CUPS_SERVERROOT");
  // The value is copied because the pointer from getenv may no longer be valid once setenv or
  // unsetenv changes the variable.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  setenv("CUPS_SERVERROOT", "/tmp/cups-root", 1);
  EXPECT_EQ(host::cups::ConfigurationFile(), fs::path("/tmp/cups-root") / setting);
  // Without the variable, the root built in at compile time is expected.
  unsetenv("CUPS_SERVERROOT");
  EXPECT_EQ(host::cups::ConfigurationFile(), fs::path(XPSFILTER_CUPS_SERVERROOT) / setting);
  // If the variable was not set before, the unsetenv above has already restored that state. The
  // EXPECT checks do not return on failure, so this line is still reached.
  if (saved) setenv("CUPS_SERVERROOT", saved->c_str(), 1);
}

class PrepareJobTest : public testing::Test {
 protected:
  // The directory is set through a free function and belongs to no object, so it is cleared after
  // each test, even a failed one, to keep it from reaching the next.
  void TearDown() override { PTSetPrinterDirectory(nullptr); }
};

TEST_F(PrepareJobTest, OptionsAreValidatedForTheQueuesPrinterAndWhatItLacksIsLeftOut) {
  // The copy count is an argument of its own, apart from the option string. Of the five options,
  // this printer keeps sides, media and print-color-mode, and lacks number-up and print-quality.
  const host::cups::OptionsTicket options = host::cups::TicketForOptions(
      "3", "sides=two-sided-long-edge media=Legal number-up=2 print-quality=high print-color-mode=monochrome");
  const host::cups::PreparedJob job = host::cups::PrepareJob("Test Printer A", kPrinters, options);
  EXPECT_EQ(job.printer, "Test Printer A");
  const auto settings = TicketSettings(job.userTicket);
  EXPECT_EQ(settings.at("JobCopiesAllDocuments").value, "3");
  EXPECT_EQ(settings.at("JobDuplexAllDocumentsContiguously").option, "TwoSidedLongEdge");
  EXPECT_EQ(settings.at("PageMediaSize").option, "NorthAmericaLegal");
  EXPECT_EQ(settings.at("PageOutputColor").option, "Grayscale");
  // Uses count because at would throw on a setting that is rightly absent.
  EXPECT_EQ(settings.count("JobNUpAllDocumentsContiguously"), 0u);
  EXPECT_EQ(settings.count("PageOutputQuality"), 0u);
  EXPECT_EQ(settings.at("PageOrientation").option, "Portrait") << "what the options do not say comes from the defaults";
  // One line for each option left out and nothing else: a queue with its own printer adds no line
  // about a fallback.
  ASSERT_EQ(job.debug.size(), 2u) << testing::PrintToString(job.debug);
  EXPECT_TRUE(Mentions(job.debug, "number-up=2 left out"));
  EXPECT_TRUE(Mentions(job.debug, "print-quality=high left out"));
  EXPECT_TRUE(Mentions(job.debug, "psk:PageOutputQuality"));
}

// The fallback is a warning with its reason where a printer directory was set (the queue's
// printer was expected there), a debug line where none was or there is no queue.
TEST_F(PrepareJobTest, AQueueWithoutAPrinterOfItsOwnUsesTheGenericPrinter) {
  ScratchFolder scratch;
  // A plain file where a printer folder would be: the name exists, but looking inside it fails
  // with "Not a directory", a different reason from a missing folder.
  WriteFile(scratch / "Plain_File", "not a printer folder");
  const host::cups::OptionsTicket options = host::cups::TicketForOptions("1", "media=A3");
  const struct {
    const char* queue;
    std::optional<fs::path> directory;
    std::string warning;  // empty: none, the fallback said in a debug line
  } rows[] = {
      {"Office_Laser", kPrinters, "no printer \"Office_Laser\" (no folder \"Office_Laser\" in " + kPrinters.string()},
      {"Plain_File", scratch.Path(), "no printer \"Plain_File\" (cannot read " + (scratch / "Plain_File").string() +
                                         ": Not a directory)"},
      {"Office_Laser", std::nullopt, ""},
      {"", kPrinters, ""},
      {nullptr, kPrinters, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.queue ? row.queue : "(no PRINTER)");
    // TearDown runs only after the whole table, so without this a directory left by an earlier row
    // could still be in force for the row that has none.
    PTSetPrinterDirectory(nullptr);
    const host::cups::PreparedJob job = host::cups::PrepareJob(row.queue, row.directory, options);
    EXPECT_EQ(job.printer, "Generic XPS Printer");
    // Picks the list that should hold the fallback message. "Office_Laser" with kPrinters expects
    // it in the warnings; the same queue with no directory expects it in the debug lines, and no
    // warnings at all.
    const std::vector<std::string>& said = row.warning.empty() ? job.debug : job.warnings;
    EXPECT_TRUE(Mentions(said, "validated for \"Generic XPS Printer\"")) << testing::PrintToString(said);
    if (row.warning.empty()) {
      EXPECT_TRUE(job.warnings.empty()) << testing::PrintToString(job.warnings);
    } else {
      EXPECT_TRUE(Mentions(job.warnings, row.warning)) << testing::PrintToString(job.warnings);
    }
    EXPECT_EQ(TicketSettings(job.userTicket).at("PageMediaSize").option, "ISOA3") << "the generic printer has A3";
  }
}

TEST_F(PrepareJobTest, APrinterWithABadDescriptionFailsTheJob) {
  ScratchFolder scratch;
  // The folder exists, so the name leads to a printer, but the unclosed tag is not well-formed
  // XML. Such a printer must fail the job rather than fall back to the generic one, as a missing
  // folder does.
  WriteFile(scratch / "Broken" / "capabilities.xml", "<psf:PrintCapabilities");
  try {
    host::cups::PrepareJob("Broken", scratch.Path(), host::cups::TicketForOptions("1", ""));
    // Reached only when nothing was thrown. An exception of a type other than HostError leaves the
    // test body, and googletest reports that as a failure too.
    FAIL() << "a printer whose capabilities are not XML was used";
  } catch (const host::cli::HostError& error) {
    EXPECT_EQ(error.Code(), E_PRINTCAPABILITIES_FORMAT);
    EXPECT_NE(std::string(error.what()).find("\"Broken\""), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace cups_test
