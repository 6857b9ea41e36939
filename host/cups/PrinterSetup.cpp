#include "host/cups/PrinterSetup.h"

#include <cups/file.h>
#include <fcntl.h>
#include <unistd.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <utility>

#include "host/cli/HResultNames.h"
#include "host/cli/HostError.h"
#include "host/cli/JobSession.h"
#include "host/memory/Text.h"

namespace host::cups {
namespace {

namespace fs = std::filesystem;
using host::cli::HostError;

// Compared with strcmp against the resolved URI, because a ticket may bind any prefix to these
// namespaces.
constexpr char kKeywordsNamespace[] = "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords";
constexpr char kFrameworkNamespace[] = "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework";

// A provider closed however the caller leaves.
class OpenProvider {
 public:
  OpenProvider() = default;
  ~OpenProvider() {
    if (handle_ != nullptr) PTCloseProvider(handle_);
  }
  // A copy would close the same handle a second time.
  OpenProvider(const OpenProvider&) = delete;
  OpenProvider& operator=(const OpenProvider&) = delete;
  HRESULT Open(const std::string& printer) {
    const std::u16string name = memory::Utf16(printer);
    return PTOpenProvider(name.c_str(), 1, &handle_);
  }
  HPTPROVIDER Get() const { return handle_; }

 private:
  HPTPROVIDER handle_ = nullptr;
};

void IgnoreError(void*, xmlErrorPtr) {}

// libxml2's handlers of the calling thread (it keeps them per thread), silenced while a
// parse runs: a decoder reports to them, having no parser context to report through.
class QuietThreadErrors {
 public:
  QuietThreadErrors() : handler_(xmlStructuredError), context_(xmlStructuredErrorContext) {
    xmlSetStructuredErrorFunc(nullptr, IgnoreError);
  }
  ~QuietThreadErrors() { xmlSetStructuredErrorFunc(context_, handler_); }
  QuietThreadErrors(const QuietThreadErrors&) = delete;
  QuietThreadErrors& operator=(const QuietThreadErrors&) = delete;

 private:
  xmlStructuredErrorFunc handler_;
  void* context_;
};

// The keywords (local names in the keywords namespace) of a ticket's root Features and
// ParameterInits. The ticket is the service's own output; what libxml2 might say of it
// goes nowhere (a ticket it cannot read has no settings), never to standard error, where
// a line without our prefix would reach the scheduler's log.
std::set<std::string> RootSettings(const std::string& ticket) {
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> parser(xmlNewParserCtxt(), &xmlFreeParserCtxt);
  if (!parser) throw std::bad_alloc();
  parser->sax->serror = IgnoreError;
  const QuietThreadErrors quiet;
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> document(
      xmlCtxtReadMemory(parser.get(), ticket.data(), static_cast<int>(ticket.size()), "ticket.xml", nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      &xmlFreeDoc);
  std::set<std::string> names;
  const xmlNode* root = document ? xmlDocGetRootElement(document.get()) : nullptr;
  if (root == nullptr) return names;
  for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE || child->ns == nullptr ||
        std::strcmp(reinterpret_cast<const char*>(child->ns->href), kFrameworkNamespace) != 0) {
      continue;
    }
    const std::string element = reinterpret_cast<const char*>(child->name);
    if (element != "Feature" && element != "ParameterInit") continue;
    xmlChar* value = xmlGetProp(child, BAD_CAST "name");
    if (value == nullptr) continue;
    const std::string name = reinterpret_cast<const char*>(value);
    xmlFree(value);
    const auto colon = name.find(':');
    const std::string prefix = colon == std::string::npos ? "" : name.substr(0, colon);
    const xmlNs* ns = xmlSearchNs(document.get(), const_cast<xmlNode*>(child),
                                  prefix.empty() ? nullptr : BAD_CAST prefix.c_str());
    if (ns != nullptr && std::strcmp(reinterpret_cast<const char*>(ns->href), kKeywordsNamespace) == 0) {
      names.insert(colon == std::string::npos ? name : name.substr(colon + 1));
    }
  }
  return names;
}

// The entry of `directory` named exactly `name`, found as the service finds a printer's
// folder: by listing, never by joining the queue's name into a path. Null when there is
// none; `reason` then says why ("no such folder", the listing's error).
std::optional<fs::path> PrinterFolder(const fs::path& directory, const std::string& name, std::string* reason) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    *reason = "\"" + name + "\" cannot name a folder";
    return std::nullopt;
  }
  std::error_code error;
  for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error)) {
    if (entry->path().filename() == name) return entry->path();
  }
  *reason = error ? "cannot read " + directory.string() + ": " + error.message()
                  : "no folder \"" + name + "\" in " + directory.string();
  return std::nullopt;
}

// Why the service found no printer `name` in `directory`: no such folder, one that is not
// a folder, or one the filter's user cannot open.
std::string WhyNoPrinter(const fs::path& directory, const std::string& name) {
  std::string reason;
  const std::optional<fs::path> folder = PrinterFolder(directory, name, &reason);
  if (!folder) return reason;
  const int fd = open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "cannot read " + folder->string() + ": " + std::strerror(errno);
  close(fd);
  return "the service found no printer in " + folder->string();
}

// "cannot read FILE: REASON" for the first of the printer's files that cannot be opened
// (a missing default ticket is no fault: the capabilities give the defaults), else empty.
std::string UnreadablePrinterFile(const fs::path& directory, const std::string& name) {
  std::string reason;
  const std::optional<fs::path> folder = PrinterFolder(directory, name, &reason);
  if (!folder) return "";
  for (const char* file : {"capabilities.xml", "default-ticket.xml"}) {
    const fs::path path = *folder / file;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      close(fd);
      continue;
    }
    if (errno == ENOENT && std::strcmp(file, "default-ticket.xml") == 0) continue;
    return "cannot read " + path.string() + ": " + std::strerror(errno);
  }
  return "";
}

}  // namespace

fs::path ConfigurationFile() {
  const fs::path setting = XPSFILTER_CUPS_CONFIG;
  if (setting.is_absolute()) return setting;
  const char* serverRoot = std::getenv("CUPS_SERVERROOT");
  // An empty variable counts as unset; joined to an empty root, the setting would be looked up in
  // the working directory.
  return fs::path(serverRoot != nullptr && *serverRoot != '\0' ? serverRoot : XPSFILTER_CUPS_SERVERROOT) / setting;
}

Configuration ReadConfiguration(const fs::path& file) {
  Configuration configuration;
  std::error_code error;
  if (!fs::exists(file, error)) return configuration;
  if (!fs::is_regular_file(file, error)) {
    throw std::runtime_error("cannot read " + file.string() + ": not a file");
  }
  std::unique_ptr<cups_file_t, decltype(&cupsFileClose)> stream(cupsFileOpen(file.c_str(), "r"), &cupsFileClose);
  if (!stream) {
    throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(errno));
  }
  char line[4096];
  char* value = nullptr;
  int number = 0;
  // The directive and its value both lie in `line`, which the next call overwrites, so the folder
  // is copied into a path. Comments and blank lines never reach the loop.
  while (cupsFileGetConf(stream.get(), line, sizeof line, &value, &number) != nullptr) {
    const std::string where = file.string() + " line " + std::to_string(number);
    if (strcasecmp(line, "PrinterDirectory") != 0) {
      configuration.warnings.push_back(where + ": unknown directive " + line + ", ignored");
    } else if (value == nullptr || *value == '\0') {
      configuration.warnings.push_back(where + ": PrinterDirectory without a folder, ignored");
    } else {
      const fs::path folder = value;
      // The last usable line wins. For /etc/cups/xpsfilter.conf, "PrinterDirectory printers" means
      // /etc/cups/printers.
      configuration.printerDirectory = folder.is_absolute() ? folder : file.parent_path() / folder;
    }
  }
  return configuration;
}

PreparedJob PrepareJob(const char* queue, const std::optional<fs::path>& directory, const OptionsTicket& options) {
  PreparedJob job;
  if (directory) {
    PTSetPrinterDirectory(directory->c_str());
  }
  OpenProvider provider;
  HRESULT hr = HRESULT_FROM_WIN32(ERROR_INVALID_PRINTER_NAME);
  if (queue != nullptr && *queue != '\0') {
    job.printer = queue;
    hr = provider.Open(job.printer);
  }
  if (hr == HRESULT_FROM_WIN32(ERROR_INVALID_PRINTER_NAME)) {
    const std::string generic = memory::Utf8(kGenericPrinterName);
    const std::string fallback = ": the job is validated for \"" + generic + "\"";
    if (job.printer.empty()) {
      job.debug.push_back("no queue named" + fallback);
    } else if (!directory) {
      job.debug.push_back("no printer directory for \"" + job.printer + "\"" + fallback);
    } else {
      job.warnings.push_back("no printer \"" + job.printer + "\" (" + WhyNoPrinter(*directory, job.printer) + ")" +
                             fallback);
    }
    job.printer = generic;
    hr = provider.Open(job.printer);
  }
  if (FAILED(hr)) {
    std::string why = host::cli::DescribeHResult(hr);
    if (hr == E_PRINTCAPABILITIES_FORMAT) {
      const std::string unreadable = directory ? UnreadablePrinterFile(*directory, job.printer) : "";
      why = unreadable.empty() ? "bad printer description, " + why : unreadable;
    }
    throw HostError(hr, "cannot open printer \"" + job.printer + "\": " + why);
  }
  const std::string defaults = host::cli::PrinterDefaultTicket(provider.Get());
  job.userTicket = host::cli::MergeAndValidate(provider.Get(), defaults, &options.ticket, kPTJobScope);
  const std::set<std::string> known = RootSettings(job.userTicket);
  for (const MappedOption& mapped : options.mapped) {
    if (known.count(mapped.localName) == 0) {
      job.debug.push_back("option " + mapped.option + " left out: printer \"" + job.printer + "\" has no " +
                          mapped.setting);
    }
  }
  return job;
}

}  // namespace host::cups
