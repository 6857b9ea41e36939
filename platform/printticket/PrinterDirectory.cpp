// Looking printers up by name and loading their documents.
#include "PrinterDirectory.h"

#include <cstdlib>
#include <mutex>

#include "platform/printticket/PrintTicket.h"

#include "FolderFiles.h"
#include "GenericPrinter.h"
#include "ServiceError.h"
#include "TextEncoding.h"
#include "TicketReader.h"
#include "XmlParser.h"

namespace platform::printticket {
namespace {

std::mutex g_settingLock;
std::optional<std::string> g_setting;

bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::shared_ptr<const Printer> MakePrinter(std::string name, std::string_view capabilities,
                                           std::optional<std::string_view> defaultTicket) {
  auto printer = std::make_shared<Printer>();
  printer->name = std::move(name);
  printer->capabilities = ReadCapabilities(capabilities);
  if (defaultTicket) printer->defaultTicket = ReadSchemaDocument(*defaultTicket, DocumentKind::PrintTicket);
  return printer;
}

std::shared_ptr<const Printer> GenericPrinter() {
  // Parsed once: it never changes and every host opens it.
  static const std::shared_ptr<const Printer> generic =
      MakePrinter("Generic XPS Printer", GenericCapabilitiesXml(), GenericDefaultTicketXml());
  return generic;
}

}  // namespace

void SetPrinterDirectory(const char* path) {
  std::lock_guard guard(g_settingLock);
  if (path == nullptr) {
    g_setting.reset();
  } else {
    g_setting = path;
  }
}

std::string CurrentPrinterDirectory() {
  {
    std::lock_guard guard(g_settingLock);
    if (g_setting) return *g_setting;
  }
  const char* fromEnvironment = std::getenv(std::string(kPrinterDirectoryVariable).c_str());
  return fromEnvironment != nullptr ? fromEnvironment : "";
}

LookupResult FindPrinter(std::u16string_view name, std::shared_ptr<const Printer>* printer) {
  printer->reset();
  if (name == std::u16string_view(kGenericPrinterName)) {
    *printer = GenericPrinter();
    return LookupResult::Found;
  }
  const std::optional<std::string> utf8 = Utf16ToUtf8(name);
  if (!utf8 || !IsPlainName(*utf8)) return LookupResult::UnknownPrinter;
  const std::string directory = CurrentPrinterDirectory();
  if (directory.empty()) return LookupResult::UnknownPrinter;
  const std::unique_ptr<Folder> folder = Folder::OpenEntry(directory, *utf8);
  if (!folder) return LookupResult::UnknownPrinter;

  std::string capabilities;
  if (folder->ReadFile(kCapabilitiesFileName, kMaxDocumentBytes, &capabilities) != Folder::ReadResult::Read) {
    return LookupResult::BadCapabilities;
  }
  std::string defaultTicket;
  const Folder::ReadResult ticketRead = folder->ReadFile(kDefaultTicketFileName, kMaxDocumentBytes, &defaultTicket);
  if (ticketRead == Folder::ReadResult::Failed) return LookupResult::BadCapabilities;
  try {
    *printer = MakePrinter(*utf8, capabilities,
                           ticketRead == Folder::ReadResult::Read ? std::optional<std::string_view>(defaultTicket)
                                                                  : std::nullopt);
  } catch (const FormatError&) {
    return LookupResult::BadCapabilities;
  }
  return LookupResult::Found;
}

}  // namespace platform::printticket
