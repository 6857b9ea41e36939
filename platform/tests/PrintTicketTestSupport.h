// Helpers for the Print Ticket service's tests: streams over text, printer folders, tickets compared by meaning.
#pragma once

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/com/Automation.h"
#include "platform/com/Stream.h"
#include "platform/printticket/PrintTicket.h"

namespace pttest {

// Lets tests treat the Print Ticket service as text in and text out. Merge puts strings into COM
// streams, calls the service and collects the result code, the written bytes and the message in a
// MergeOutcome. Meaning turns the written XML into a set of lines, so that two documents can be
// compared regardless of prefixes and order. TempPrinterDirectory and OpenedProvider own a folder
// and a handle for the length of a scope, and the folder's path has to be passed to
// PTSetPrinterDirectory before its printers can be opened. The helpers report trouble through
// EXPECT, which marks the test as failed but lets it run on.
inline const std::string kPrintersDirectory = std::string(XPS_PLATFORM_TEST_DATA) + "/printers";
inline const std::u16string kTestPrinter = u"Test Printer A";

// A file that cannot be opened fails the test and yields an empty string, as EXPECT does not stop
// the caller.
inline std::string ReadDataFile(const std::string& name) {
  std::ifstream file(std::string(XPS_PLATFORM_TEST_DATA) + "/printticket/" + name, std::ios::binary);
  EXPECT_TRUE(file.good()) << name;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Each StreamPtr owns one reference and gives it back here; unique_ptr does not call this for
// null.
struct Releaser {
  void operator()(IUnknown* object) const { object->Release(); }
};
using StreamPtr = std::unique_ptr<IStream, Releaser>;

// A BSTR points past its length prefix, so it has to go back through SysFreeString and not through
// delete or free.
struct BstrFree {
  void operator()(OLECHAR* text) const { SysFreeString(text); }
};
using BstrPtr = std::unique_ptr<OLECHAR, BstrFree>;

inline StreamPtr NewStream() {
  IStream* stream = nullptr;
  // The null handle asks for new memory, and TRUE has it freed when the last reference to the
  // stream is released.
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  return StreamPtr(stream);
}

// A stream holding `bytes`, positioned at `position` (its start unless told).
inline StreamPtr StreamOver(std::string_view bytes, ULONGLONG position = 0) {
  StreamPtr stream = NewStream();
  ULONG written = 0;
  EXPECT_EQ(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written), S_OK);
  // Writing left the position at the end, so the seek is needed even for position 0; without it a
  // reader would find nothing.
  EXPECT_EQ(stream->Seek(MakeLargeInteger(static_cast<LONGLONG>(position)), STREAM_SEEK_SET, nullptr), S_OK);
  return stream;
}

inline ULONGLONG Position(IStream* stream) {
  ULARGE_INTEGER position{};
  // Moving by zero from the current place reports the position without changing it.
  EXPECT_EQ(stream->Seek(MakeLargeInteger(0), STREAM_SEEK_CUR, &position), S_OK);
  return position.QuadPart;
}

// Everything the stream holds, leaving its position where it was.
inline std::string Contents(IStream* stream) {
  // Remembered because reading moves it; the last seek puts it back.
  const ULONGLONG position = Position(stream);
  EXPECT_EQ(stream->Seek(MakeLargeInteger(0), STREAM_SEEK_SET, nullptr), S_OK);
  std::string bytes;
  char chunk[4096];
  // At the end Read may still return a success code, so the loop also stops when no bytes arrive.
  ULONG read = 0;
  while (SUCCEEDED(stream->Read(chunk, sizeof chunk, &read)) && read > 0) bytes.append(chunk, read);
  EXPECT_EQ(stream->Seek(MakeLargeInteger(static_cast<LONGLONG>(position)), STREAM_SEEK_SET, nullptr), S_OK);
  return bytes;
}

// Keeps ASCII and writes '?' for every other UTF-16 unit, so a surrogate pair becomes two of them.
// Null gives an empty string, just like an empty text.
inline std::string ToUtf8(const OLECHAR* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

// Starts with a space so that it can follow the version attribute directly. Test bodies may use
// these five prefixes without declaring them.
inline constexpr std::string_view kNamespaces =
    R"( xmlns:psf="http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework")"
    R"( xmlns:psk="http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords")"
    R"( xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")"
    R"( xmlns:xsd="http://www.w3.org/2001/XMLSchema")"
    R"( xmlns:ex="http://example.invalid/printing/standin-test")";

// The body is inserted unescaped, so it must be XML itself. An empty body gives a valid ticket
// without settings, which tests use to see what the service fills in.
inline std::string Ticket(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<psf:PrintTicket version=\"1\"" + std::string(kNamespaces) +
         ">" + std::string(body) + "</psf:PrintTicket>";
}

// Differs from Ticket in the root element alone, so passing one where the other is expected tests
// the check of the root.
inline std::string CapabilitiesDocument(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<psf:PrintCapabilities version=\"1\"" +
         std::string(kNamespaces) + ">" + std::string(body) + "</psf:PrintCapabilities>";
}

// The meaning of a Print Schema document: one line per framework element, naming the
// element, its name attribute and (for a Value) its type and content, with every QName
// resolved to its namespace and each line prefixed by its ancestors' (joined by " > ").
// Independent of
// order, prefixes and whitespace. An unparsable document gives {"<not XML>"}. With
// `onlyUnder` ("Feature[{ns}local]"), only the lines of that root element.
class Meaning {
 public:
  // With `onlyUnder` the root's own line is left out, so an element that was removed gives an
  // empty set. That equals the result for a ticket without settings, which is how tests express
  // "removed".
  static std::set<std::string> Of(std::string_view xml, std::string_view onlyUnder = {}) {
    // Parser messages are silenced because some inputs are malformed on purpose, and network
    // access is off. The deleter frees the tree on every return path.
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
        xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        xmlFreeDoc);
    if (!doc || xmlDocGetRootElement(doc.get()) == nullptr) return {"<not XML>"};
    std::set<std::string> lines;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    std::string rootLine = std::string(Text(root->name));
    // libxml returns a copy that the caller must free. Without the attribute the line is just the
    // element's name.
    if (xmlChar* version = xmlGetNoNsProp(root, reinterpret_cast<const xmlChar*>("version"))) {
      rootLine += " version=" + std::string(Text(version));
      xmlFree(version);
    }
    Walk(doc.get(), root, rootLine, lines);
    if (onlyUnder.empty()) {
      lines.insert(rootLine);
      return lines;
    }
    std::set<std::string> selected;
    // A plain text prefix: descendants match because their lines begin with their ancestor's. The
    // closing bracket in `onlyUnder` keeps PageF1 from also matching PageF10.
    const std::string prefix = rootLine + " > " + std::string(onlyUnder);
    for (const std::string& line : lines) {
      if (line.rfind(prefix, 0) == 0) selected.insert(line);
    }
    return selected;
  }

  // The name a line uses for a keyword: "Feature[{psk namespace}PageOutputColor]".
  static std::string Keyword(std::string_view kind, std::string_view pskLocal) {
    return std::string(kind) + "[{" + std::string(kPsk) + "}" + std::string(pskLocal) + "]";
  }

  // The root elements' lines, without their descendants.
  static std::set<std::string> RootElements(std::string_view xml) {
    std::set<std::string> roots;
    for (const std::string& line : Of(xml)) {
      const size_t first = line.find(" > ");
      // The root's line has no separator, its children's have one and deeper lines more, so
      // exactly one marks a root element. The 3 skips the separator's own length.
      if (first != std::string::npos && line.find(" > ", first + 3) == std::string::npos) roots.insert(line.substr(first + 3));
    }
    return roots;
  }

 private:
  static constexpr std::string_view kPsk = "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords";

  static std::string_view Text(const xmlChar* text) {
    // A string_view must not be built from a null pointer, so null becomes empty text.
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
  }

  // Turns "psk:Portrait" into "{namespace}Portrait", so documents with different prefixes for one
  // namespace compare equal. Text without a colon is returned trimmed but otherwise as it is.
  static std::string Resolve(xmlDoc* doc, xmlNode* node, std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return text;
    xmlNs* ns = xmlSearchNs(doc, node, reinterpret_cast<const xmlChar*>(text.substr(0, colon).c_str()));
    // Marked, so that an undeclared prefix cannot compare equal to a resolved name.
    if (ns == nullptr) return "<undeclared>" + text;
    return "{" + std::string(Text(ns->href)) + "}" + text.substr(colon + 1);
  }

  // Depth first, with `path` being the parent's finished line. Since `lines` is a set, identical
  // siblings collapse into one line, and a count of lines cannot reveal duplicates.
  static void Walk(xmlDoc* doc, xmlNode* parent, const std::string& path, std::set<std::string>& lines) {
    for (xmlNode* node = parent->children; node != nullptr; node = node->next) {
      // Skips text and comments, which makes indentation between elements irrelevant.
      if (node->type != XML_ELEMENT_NODE) continue;
      std::string line = path + " > " + std::string(Text(node->name));
      if (xmlChar* name = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>("name"))) {
        line += "[" + Resolve(doc, node, std::string(Text(name))) + "]";
        xmlFree(name);
      }
      if (std::string_view(Text(node->name)) == "Value") {
        // Assumed when xsi:type is absent, so an untyped Value equals one that is explicitly a
        // string.
        std::string type = "{http://www.w3.org/2001/XMLSchema}string";
        if (xmlChar* typeName = xmlGetNsProp(node, reinterpret_cast<const xmlChar*>("type"),
                                             reinterpret_cast<const xmlChar*>("http://www.w3.org/2001/XMLSchema-instance"))) {
          type = Resolve(doc, node, std::string(Text(typeName)));
          xmlFree(typeName);
        }
        xmlChar* content = xmlNodeGetContent(node);
        std::string value(Text(content));
        xmlFree(content);
        // Only QName content is resolved and trimmed; other values are compared exactly, spaces
        // included.
        if (type == "{http://www.w3.org/2001/XMLSchema}QName") value = Resolve(doc, node, value);
        line += " " + type + "=" + value;
      }
      lines.insert(line);
      Walk(doc, node, line, lines);
    }
  }
};

// A printer directory of the test's own, removed at the end.
class TempPrinterDirectory {
 public:
  TempPrinterDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pt-printers-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `pattern` holds the real folder name from
    // here on.
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  ~TempPrinterDirectory() {
    std::error_code ignored;
    // The error_code overload does not throw on a file system error, which matters in a
    // destructor.
    std::filesystem::remove_all(root_, ignored);
  }

  const std::filesystem::path& Path() const { return root_; }

  // A printer folder below `folder` (relative to the root); a null document is left out.
  void AddPrinter(const std::string& folder, const char* capabilities, const char* defaultTicket) const {
    // Calling this again for the same folder overwrites the documents given and keeps the others.
    // To take a document away, a test has to remove the folder.
    const auto dir = root_ / folder;
    std::filesystem::create_directories(dir);
    // The temporary stream is flushed and closed at the end of the statement, so the next open of
    // the printer reads a complete file.
    if (capabilities != nullptr) std::ofstream(dir / "capabilities.xml", std::ios::binary) << capabilities;
    if (defaultTicket != nullptr) std::ofstream(dir / "default-ticket.xml", std::ios::binary) << defaultTicket;
  }

 private:
  std::filesystem::path root_;
};

// Opens a printer for the test and closes it at the end.
class OpenedProvider {
 public:
  explicit OpenedProvider(const std::u16string& printer) {
    EXPECT_EQ(PTOpenProvider(printer.c_str(), 1, &handle_), S_OK);
    EXPECT_NE(handle_, nullptr);
  }
  // Has to run on the thread that opened the printer, since closing from another one is refused.
  // After a failed open there is nothing to close.
  ~OpenedProvider() {
    if (handle_ != nullptr) {
      EXPECT_EQ(PTCloseProvider(handle_), S_OK);
    }
  }
  // A copy would close the same handle a second time, which the service answers with E_HANDLE.
  OpenedProvider(const OpenedProvider&) = delete;
  OpenedProvider& operator=(const OpenedProvider&) = delete;

  HPTPROVIDER Get() const { return handle_; }

 private:
  HPTPROVIDER handle_ = nullptr;
};

// One merge: its result code, what it wrote and the message it gave.
struct MergeOutcome {
  // Not a success code, so an outcome that was never filled in cannot pass for a good merge.
  HRESULT hr = E_UNEXPECTED;
  std::string written;
  std::string message;
  // Tells a missing message from an empty one, as both turn into an empty `message`.
  bool hasMessage = false;
};

// Works for failing calls too: whatever reached the result stream is returned together with the
// code.
inline MergeOutcome Merge(HPTPROVIDER provider, std::string_view base, const std::string* delta,
                          EPrintTicketScope scope) {
  StreamPtr baseStream = StreamOver(base);
  // A null delta reaches the service as a null stream, which is different from a delta without
  // content.
  StreamPtr deltaStream = delta != nullptr ? StreamOver(*delta) : nullptr;
  StreamPtr result = NewStream();
  BSTR message = nullptr;
  MergeOutcome outcome;
  outcome.hr = PTMergeAndValidatePrintTicket(provider, baseStream.get(), deltaStream.get(), scope, result.get(), &message);
  // Takes ownership after the call; the raw pointer stays readable until the function returns.
  BstrPtr owned(message);
  outcome.hasMessage = message != nullptr;
  outcome.message = ToUtf8(message);
  outcome.written = Contents(result.get());
  return outcome;
}

}  // namespace pttest
