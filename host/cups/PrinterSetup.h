// PrinterSetup: the printer a CUPS job is validated for, where its description comes from,
// and the user's print ticket made from the job's options.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/cups/JobOptions.h"
#include "platform/printticket/PrintTicket.h"

namespace host::cups {

// The configuration file: the build's setting, which when relative lies in the CUPS server
// root that the filter runs under (CUPS_SERVERROOT, else the one CUPS is built with).
std::filesystem::path ConfigurationFile();

struct Configuration {
  std::optional<std::filesystem::path> printerDirectory;  // a relative one is resolved against the file's folder
  std::vector<std::string> warnings;                      // lines it could not use
};

// "PrinterDirectory DIR" lines and # comments, read with libcups. A file that is not
// there gives an empty configuration; one that is there but cannot be read throws
// std::runtime_error, since printing for the wrong printer would go unnoticed.
Configuration ReadConfiguration(const std::filesystem::path& file);

struct PreparedJob {
  std::string printer;      // the queue's own printer, or the generic printer
  std::string userTicket;   // the printer's default ticket with the options merged in, validated
  std::vector<std::string> warnings;  // why the job fell back to the generic printer, one line each
  std::vector<std::string> debug;     // what was chosen and left out, one line each
};

// Opens the printer named `queue` in `directory` (the Print Ticket service's setting is
// changed to it when given); a queue that has no printer there, or no queue, uses the
// generic printer. With a directory, that fallback is a warning naming its reason (no such
// folder, or one that cannot be read: a printer meant for the queue but out of the filter
// user's reach must not pass unnoticed); without one it is the installation's choice, said
// in `debug`. The options are merged into the printer's default ticket at job scope and
// validated: a setting the printer's capabilities do not define is left out, and said so
// in `debug`. Throws host::cli::HostError when the printer's files cannot be read ("cannot
// read FILE: REASON") or are bad, or the service refuses the ticket.
PreparedJob PrepareJob(const char* queue, const std::optional<std::filesystem::path>& directory,
                       const OptionsTicket& options);

}  // namespace host::cups
