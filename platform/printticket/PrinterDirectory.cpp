// Looking printers up by name and loading their documents.
#include "PrinterDirectory.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

#include "platform/printticket/PrintTicket.h"

#include "DocumentLimits.h"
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
                                           std::optional<std::string_view> defaultTicket,
                                           const PTDocumentLimits& limits) {
  auto printer = std::make_shared<Printer>();
  printer->name = std::move(name);
  printer->capabilities = ReadCapabilities(capabilities, limits);
  if (defaultTicket) printer->defaultTicket = ReadSchemaDocument(*defaultTicket, DocumentKind::PrintTicket, limits);
  printer->defaultIndex = ElementIndex(printer->defaultTicket);
  return printer;
}

std::shared_ptr<const Printer> GenericPrinter() {
  // Parsed once: it never changes and every host opens it. Its documents are small
  // enough for any limits.
  static const std::shared_ptr<const Printer> generic = MakePrinter(
      "Generic XPS Printer", GenericCapabilitiesXml(), GenericDefaultTicketXml(), kPTDefaultDocumentLimits);
  return generic;
}

// One file of a printer as it was when its documents were last read.
struct FileState {
  Folder::ReadResult result = Folder::ReadResult::Missing;
  FileStamp stamp;
  // A stamp that may not yet show a change made in the same clock tick as the read
  // (file times are coarser than the writes they record) is no proof: the bytes are
  // compared instead.
  bool settled = false;
  size_t contentHash = 0;

  bool SameAs(Folder::ReadResult now, const FileStamp& nowStamp) const {
    return settled && result == now && (now != Folder::ReadResult::Read || stamp == nowStamp);
  }
};

// What one printer folder last gave, and the state of its files then.
struct CachedPrinter {
  std::mutex lock;  // held while the printer is checked or read, so it is read once
  bool loaded = false;
  PTDocumentLimits limits{};
  FileState capabilities;
  FileState defaultTicket;
  LookupResult result = LookupResult::UnknownPrinter;
  std::shared_ptr<const Printer> printer;
};

struct PrinterCache {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<CachedPrinter>> printers;  // by directory and name
  std::atomic<size_t> reads{0};
};

PrinterCache& TheCache() {
  static PrinterCache cache;
  return cache;
}

std::string CacheKey(const std::string& directory, const std::string& name) { return directory + '\0' + name; }

long long NowNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// Reads one file into `state`, marking it settled once its times are safely in the past.
void ReadTracked(const Folder& folder, std::string_view fileName, std::string* bytes, FileState* state) {
  constexpr long long kClockTickNs = 2'000'000'000;
  const long long before = NowNs();
  state->result = folder.ReadFile(fileName, kMaxDocumentBytes, bytes, &state->stamp);
  state->settled = state->result != Folder::ReadResult::Read ||
                   std::max(state->stamp.modifiedNs, state->stamp.changedNs) + kClockTickNs < before;
  state->contentHash = std::hash<std::string_view>()(*bytes);
}

// Reads and parses the printer's files into `entry`, unless their bytes are those it
// already holds.
void Load(const Folder& folder, const std::string& name, const PTDocumentLimits& limits, CachedPrinter* entry) {
  FileState capabilitiesState;
  FileState ticketState;
  std::string capabilities;
  std::string defaultTicket;
  ReadTracked(folder, kCapabilitiesFileName, &capabilities, &capabilitiesState);
  ReadTracked(folder, kDefaultTicketFileName, &defaultTicket, &ticketState);
  const auto sameContent = [](const FileState& before, const FileState& now) {
    return before.result == now.result && before.stamp.size == now.stamp.size && before.contentHash == now.contentHash;
  };
  const bool unchanged = entry->loaded && entry->limits == limits &&
                         sameContent(entry->capabilities, capabilitiesState) &&
                         sameContent(entry->defaultTicket, ticketState);
  if (!unchanged) {
    TheCache().reads.fetch_add(1);
    LookupResult result = LookupResult::BadCapabilities;
    std::shared_ptr<const Printer> printer;
    if (capabilitiesState.result == Folder::ReadResult::Read && ticketState.result != Folder::ReadResult::Failed) {
      // Anything but a format error (memory running out) leaves the entry as it was, to
      // be tried again.
      try {
        printer = MakePrinter(name, capabilities,
                              ticketState.result == Folder::ReadResult::Read
                                  ? std::optional<std::string_view>(defaultTicket)
                                  : std::nullopt,
                              limits);
        result = LookupResult::Found;
      } catch (const FormatError&) {
      }
    }
    entry->loaded = true;
    entry->limits = limits;
    entry->result = result;
    entry->printer = std::move(printer);
  }
  entry->capabilities = capabilitiesState;
  entry->defaultTicket = ticketState;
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
  const std::string key = CacheKey(directory, *utf8);
  PrinterCache& cache = TheCache();
  const std::unique_ptr<Folder> folder = Folder::OpenEntry(directory, *utf8);
  if (!folder) {
    std::lock_guard guard(cache.lock);
    cache.printers.erase(key);
    return LookupResult::UnknownPrinter;
  }

  std::shared_ptr<CachedPrinter> entry;
  {
    std::lock_guard guard(cache.lock);
    std::shared_ptr<CachedPrinter>& slot = cache.printers[key];
    if (!slot) slot = std::make_shared<CachedPrinter>();
    entry = slot;
  }
  const PTDocumentLimits limits = CurrentDocumentLimits();
  std::lock_guard guard(entry->lock);
  FileStamp capabilitiesStamp;
  FileStamp ticketStamp;
  const Folder::ReadResult capabilitiesNow = folder->StampFile(kCapabilitiesFileName, kMaxDocumentBytes, &capabilitiesStamp);
  const Folder::ReadResult ticketNow = folder->StampFile(kDefaultTicketFileName, kMaxDocumentBytes, &ticketStamp);
  if (!entry->loaded || !(entry->limits == limits) || !entry->capabilities.SameAs(capabilitiesNow, capabilitiesStamp) ||
      !entry->defaultTicket.SameAs(ticketNow, ticketStamp)) {
    Load(*folder, *utf8, limits, entry.get());
  }
  *printer = entry->printer;
  return entry->result;
}

size_t PrinterDocumentReads() { return TheCache().reads.load(); }

}  // namespace platform::printticket
