// Fuzz target: what the CUPS filter makes of its arguments and of its configuration file.
//
// Input: up to seven documents separated by lines "%%": the job-id, user, title, copies
// and options arguments, the queue's name (CUPS's PRINTER) and the configuration file
// (xpsfilter.conf); a missing one is an empty argument, no queue, no file. Besides not
// crashing:
// - the job id is a number exactly when the argument is one that fits in 32 bits;
// - the options' ticket is well-formed, holds one root setting per mapped option, in
//   order, and the copies it asks for are those the filter reports to CUPS;
// - the options merged into the printer's default ticket are always accepted by the
//   Print Ticket service, and a mapped option that the printer does not keep is said so;
// - a queue is looked up only inside the printer directory, never beside it;
// - the configuration's folder, when it gives one, is absolute, and each line it cannot
//   use is a warning that names the file and the line;
// - any user name makes a user token, as the job is run under one;
// - every message the filter makes of them is one line for the scheduler, within its
//   bound, well-formed UTF-8, and plain text short enough comes out as it is.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlstring.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzTempFolder.h"
#include "host/cli/HostError.h"
#include "host/cups/JobOptions.h"
#include "host/cups/PrinterSetup.h"
#include "host/cups/SchedulerMessages.h"
#include "host/memory/Text.h"
#include "platform/security/Security.h"

namespace {

constexpr std::string_view kSeparator = "\n%%\n";
constexpr const char kFramework[] = "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework";

void Check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string> Documents(std::string_view input) {
  std::vector<std::string> documents;
  while (documents.size() < 6) {
    const std::size_t at = input.find(kSeparator);
    if (at == std::string_view::npos) break;
    documents.emplace_back(input.substr(0, at));
    input.remove_prefix(at + kSeparator.size());
  }
  documents.emplace_back(input);
  documents.resize(7);
  // An argument ends at its first NUL, as argv's do; the file is read whole.
  for (std::size_t i = 0; i < 6; ++i) documents[i].resize(std::strlen(documents[i].c_str()));
  return documents;
}

// A printer directory with no printers in it, and beside it (where a queue named
// "../decoy" would reach) a printer folder that must never be opened.
class Directories {
 public:
  Directories() {
    std::filesystem::create_directory(root_.Path() / "printers");
    std::filesystem::create_directory(root_.Path() / "decoy");
    root_.Write("decoy/capabilities.xml", "not a description");
    root_.Write("decoy/default-ticket.xml", "not a ticket");
  }
  std::filesystem::path Printers() const { return root_.Path() / "printers"; }
  const FuzzTempFolder& Root() const { return root_; }

 private:
  FuzzTempFolder root_{"cups-options-fuzz"};
};

// The names of the ticket's root settings, in order; nullopt when it is not well-formed.
std::optional<std::vector<std::string>> RootSettings(const std::string& ticket) {
  xmlDocPtr document = xmlReadMemory(ticket.data(), static_cast<int>(ticket.size()), nullptr, nullptr,
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (document == nullptr) return std::nullopt;
  std::vector<std::string> names;
  const xmlNode* root = xmlDocGetRootElement(document);
  bool sound = root != nullptr && std::strcmp(reinterpret_cast<const char*>(root->name), "PrintTicket") == 0;
  for (const xmlNode* child = sound ? root->children : nullptr; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    sound =
        sound && child->ns != nullptr && std::strcmp(reinterpret_cast<const char*>(child->ns->href), kFramework) == 0;
    xmlChar* name = xmlGetProp(child, BAD_CAST "name");
    names.push_back(name != nullptr ? reinterpret_cast<const char*>(name) : "");
    xmlFree(name);
  }
  xmlFreeDoc(document);
  if (!sound) return std::nullopt;
  return names;
}

void CheckSchedulerLine(std::string_view prefix, const std::string& text) {
  const std::string line = host::cups::SchedulerLine(prefix, text);
  Check(line.size() <= host::cups::kMaxSchedulerLine);
  Check(line.find_first_of("\r\n") == line.size() - 1);
  Check(line.compare(0, prefix.size() + 2, std::string(prefix) + ": ") == 0);
  Check(xmlCheckUTF8(reinterpret_cast<const xmlChar*>(line.c_str())) != 0);
  bool plain = prefix.size() + 3 + text.size() <= host::cups::kMaxSchedulerLine;
  for (const char c : text) plain = plain && c >= 0x20 && c < 0x7F;
  if (plain) Check(line == std::string(prefix) + ": " + text + "\n");
}

void CheckJobId(const std::string& text) {
  const std::optional<std::uint32_t> id = host::cups::JobIdFromArgument(text.c_str());
  bool digits = !text.empty();
  for (const char c : text) digits = digits && c >= '0' && c <= '9';
  // Its value, counted without overflow: past 2^32 it stops mattering how far.
  std::uint64_t value = 0;
  for (const char c : text) {
    if (digits && value <= 0xFFFFFFFFull) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  Check(id.has_value() == (digits && value <= 0xFFFFFFFFull));
  if (id) Check(*id == value);
}

void CheckOptions(const host::cups::OptionsTicket& options) {
  const std::optional<std::vector<std::string>> settings = RootSettings(options.ticket);
  Check(settings.has_value());
  Check(settings->size() == options.mapped.size());
  bool copiesMapped = false;
  for (std::size_t i = 0; i < options.mapped.size(); ++i) {
    const host::cups::MappedOption& mapped = options.mapped[i];
    Check((*settings)[i] == mapped.setting);
    Check(mapped.setting == "psk:" + mapped.localName);
    if (mapped.localName == "JobCopiesAllDocuments") {
      copiesMapped = true;
      const std::string expected =
          "<psf:Value xsi:type=\"xsd:integer\">" + std::to_string(options.copies) + "</psf:Value>";
      Check(options.ticket.find(expected) != std::string::npos);
    }
  }
  Check(options.copies >= 1);
  if (!copiesMapped) Check(options.copies == 1);
  for (const std::string& line : options.unmapped) CheckSchedulerLine("DEBUG", "option " + line + "; left out");
}

void CheckPrepared(const Directories& directories, const std::string& queue, const host::cups::OptionsTicket& options) {
  host::cups::PreparedJob prepared;
  try {
    prepared = host::cups::PrepareJob(queue.empty() ? nullptr : queue.c_str(), directories.Printers(), options);
  } catch (const host::cli::HostError&) {
    std::abort();  // the printer is the generic one: its description is sound, and options make a sound ticket
  }
  // No printer lies in the directory: every queue is validated for the generic printer.
  Check(prepared.printer == host::memory::Utf8(kGenericPrinterName));
  Check(RootSettings(prepared.userTicket).has_value());
  for (const host::cups::MappedOption& mapped : options.mapped) {
    const bool kept = prepared.userTicket.find("name=\"" + mapped.setting + "\"") != std::string::npos;
    bool said = false;
    for (const std::string& line : prepared.debug)
      said = said || line.find("option " + mapped.option + " left out") == 0;
    Check(kept || said);
  }
  for (const std::string& line : prepared.debug) CheckSchedulerLine("DEBUG", line);
}

void CheckConfiguration(const Directories& directories, const std::string& text) {
  directories.Root().Write("xpsfilter.conf", text);
  const std::filesystem::path file = directories.Root().Path() / "xpsfilter.conf";
  host::cups::Configuration configuration;
  try {
    configuration = host::cups::ReadConfiguration(file);
  } catch (const std::runtime_error&) {
    std::abort();  // a regular file that can be read
  }
  if (configuration.printerDirectory) Check(configuration.printerDirectory->is_absolute());
  for (const std::string& warning : configuration.warnings) {
    Check(warning.rfind(file.string() + " line ", 0) == 0);
    CheckSchedulerLine("WARNING", warning);
  }
}

void CheckUser(const std::string& user) {
  if (user.empty()) return;  // the filter's own user then
  const std::u16string name = host::memory::Utf16(user);
  HANDLE token = CreateUserToken(name.c_str());
  Check(token != nullptr);
  CloseHandle(token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Directories directories;
  const std::vector<std::string> arguments = Documents(std::string_view(reinterpret_cast<const char*>(data), size));
  CheckJobId(arguments[0]);
  CheckUser(arguments[1]);
  // The title (arguments[2]) means nothing to a print ticket: the filter passes over it,
  // but a message that quotes it is still one line.
  CheckSchedulerLine("INFO", arguments[2]);
  const host::cups::OptionsTicket options = host::cups::TicketForOptions(arguments[3].c_str(), arguments[4].c_str());
  CheckOptions(options);
  CheckPrepared(directories, arguments[5], options);
  CheckConfiguration(directories, arguments[6]);
  return 0;
}
