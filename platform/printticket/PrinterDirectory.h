// The printers the service knows: the generic printer and the printer directory, looked up by name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Capabilities.h"
#include "ElementIndex.h"
#include "TicketModel.h"

namespace platform::printticket {

inline constexpr std::string_view kPrinterDirectoryVariable = "XPSFILTER_PRINTER_DIR";
inline constexpr std::string_view kCapabilitiesFileName = "capabilities.xml";
inline constexpr std::string_view kDefaultTicketFileName = "default-ticket.xml";

struct Printer {
  std::string name;
  Capabilities capabilities;
  // The device default ticket; empty when the printer's folder has none, in which case
  // defaults come from the capabilities (first offered option, DefaultValue).
  SchemaDocument defaultTicket;
  ElementIndex defaultIndex;  // over defaultTicket
};

// Null path: use the environment variable again.
void SetPrinterDirectory(const char* path);
// The setting, else the environment variable; empty when neither is set.
std::string CurrentPrinterDirectory();

enum class LookupResult { Found, UnknownPrinter, BadCapabilities };

// Finds a printer by its exact name: the generic printer first, then a subfolder of the
// printer directory. The name is outside input: it is never joined into a path, only
// compared with the entries the directory lists, and names that could mean something
// else as a path (empty, ".", "..", anything with a separator) never match. A printer
// whose capabilities or default ticket cannot be read or parsed gives BadCapabilities.
// What a printer's files gave is kept and shared by every lookup while the files keep
// their stamps and the document limits stay the same; a printer whose folder has gone
// is forgotten.
LookupResult FindPrinter(std::u16string_view name, std::shared_ptr<const Printer>* printer);

// How many times a printer's documents were read and parsed (PTPrinterDocumentReads).
size_t PrinterDocumentReads();

}  // namespace platform::printticket
