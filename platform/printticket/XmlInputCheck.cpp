// Checks on raw XML input before parsing.
#include "XmlInputCheck.h"

#include <libxml/encoding.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

#include "ServiceError.h"
#include "TextEncoding.h"

namespace platform::printticket {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string FromUtf16(std::string_view bytes, bool bigEndian) {
  if (bytes.size() % 2 != 0) throw FormatError("the UTF-16 document ends in the middle of a character");
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    const auto first = static_cast<unsigned char>(bytes[2 * i]);
    const auto second = static_cast<unsigned char>(bytes[2 * i + 1]);
    units[i] = static_cast<char16_t>(bigEndian ? (first << 8) | second : (second << 8) | first);
  }
  std::optional<std::string> utf8 = Utf16ToUtf8(units);
  if (!utf8) throw FormatError("the UTF-16 document holds an unpaired surrogate");
  return std::move(*utf8);
}

bool SameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

// The encoding named in an XML declaration at the very start; empty when there is none.
// Only ASCII-compatible documents are looked at: anything else has no "<?xml" to find.
std::string DeclaredEncoding(std::string_view bytes) {
  if (bytes.substr(0, 5) != "<?xml") return {};
  const size_t end = bytes.substr(0, 1024).find("?>");
  if (end == std::string_view::npos) return {};
  const std::string_view declaration = bytes.substr(0, end);
  size_t at = declaration.find("encoding");
  if (at == std::string_view::npos) return {};
  at += 8;
  while (at < declaration.size() && IsSpace(declaration[at])) ++at;
  if (at >= declaration.size() || declaration[at] != '=') return {};
  ++at;
  while (at < declaration.size() && IsSpace(declaration[at])) ++at;
  if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) return {};
  const size_t close = declaration.find(declaration[at], at + 1);
  if (close == std::string_view::npos) return {};
  return std::string(declaration.substr(at + 1, close - at - 1));
}

struct BufferFree {
  void operator()(xmlBuffer* buffer) const { xmlBufferFree(buffer); }
};
using Buffer = std::unique_ptr<xmlBuffer, BufferFree>;

void Quiet(void*, const char*, ...) {}
void QuietStructured(void*, xmlErrorPtr) {}

// Silences libxml2's error channels on this thread while a conversion runs: a byte the
// encoding does not have is reported to the caller, not printed. A decoder has no parser
// context to report through, so the thread's handlers are all there is; libxml2 keeps
// them per thread, so no other thread's are touched. The structured one too: when set,
// it is used instead of the generic one.
class QuietErrors {
 public:
  QuietErrors()
      : handler_(xmlGenericError),
        context_(xmlGenericErrorContext),
        structured_(xmlStructuredError),
        structuredContext_(xmlStructuredErrorContext) {
    xmlSetGenericErrorFunc(nullptr, Quiet);
    xmlSetStructuredErrorFunc(nullptr, QuietStructured);
  }
  ~QuietErrors() {
    xmlSetGenericErrorFunc(context_, handler_);
    xmlSetStructuredErrorFunc(structuredContext_, structured_);
  }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  xmlGenericErrorFunc handler_;
  void* context_;
  xmlStructuredErrorFunc structured_;
  void* structuredContext_;
};

// Converts a document in a declared single- or multi-byte encoding to UTF-8 with
// libxml2's own decoder for it, so that the markup scan and the parser (which then
// ignores the declaration) read the same characters. std::nullopt when libxml2 has no
// decoder of that name: the document is then read as UTF-8, as before.
std::optional<std::string> FromDeclaredEncoding(std::string_view bytes, const std::string& name) {
  xmlCharEncodingHandler* handler = xmlFindCharEncodingHandler(name.c_str());
  if (handler == nullptr) return std::nullopt;
  const auto close = [](xmlCharEncodingHandler* h) { xmlCharEncCloseFunc(h); };
  const std::unique_ptr<xmlCharEncodingHandler, decltype(close)> closing(handler, close);
  const Buffer in(xmlBufferCreateSize(bytes.size() + 1));
  const Buffer out(xmlBufferCreateSize(bytes.size() * 2 + 1));
  if (!in || !out || xmlBufferAdd(in.get(), reinterpret_cast<const xmlChar*>(bytes.data()),
                                  static_cast<int>(bytes.size())) != 0)
    throw std::bad_alloc();
  const QuietErrors quiet;
  while (xmlBufferLength(in.get()) > 0) {
    const int before = xmlBufferLength(in.get());
    const int produced = xmlCharEncInFunc(handler, out.get(), in.get());
    // A byte the encoding does not have stops the conversion there (a negative code, or
    // no progress on the next round); so does a character cut off at the end.
    if (produced < 0 || (produced == 0 && xmlBufferLength(in.get()) == before)) {
      throw FormatError("the document is not valid " + name + " at byte " +
                        std::to_string(bytes.size() - static_cast<size_t>(xmlBufferLength(in.get()))));
    }
  }
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(out.get())),
                     static_cast<size_t>(xmlBufferLength(out.get())));
}

}  // namespace

std::string_view InputAsUtf8(std::string_view bytes, std::string* storage) {
  const auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
  using namespace std::string_view_literals;
  // Before the UTF-16 marks, which the little-endian UCS-4 mark begins with.
  for (std::string_view mark : {"\0\0\xFE\xFF"sv, "\xFF\xFE\0\0"sv, "\0\0\xFF\xFE"sv, "\xFE\xFF\0\0"sv}) {
    if (starts(mark)) throw FormatError("the document is in UCS-4, which is not accepted; use UTF-8 or UTF-16");
  }
  // libxml2 picks a decoder from the first four bytes whatever the parse options, so
  // whatever it would take for UCS-4 or EBCDIC must not reach it as "UTF-8".
  if (bytes.size() >= 4) {
    switch (xmlDetectCharEncoding(reinterpret_cast<const unsigned char*>(bytes.data()), 4)) {
      case XML_CHAR_ENCODING_UCS4BE:
      case XML_CHAR_ENCODING_UCS4LE:
      case XML_CHAR_ENCODING_UCS4_2143:
      case XML_CHAR_ENCODING_UCS4_3412:
        throw FormatError("the document is in UCS-4, which is not accepted; use UTF-8 or UTF-16");
      case XML_CHAR_ENCODING_EBCDIC:
        throw FormatError("the document is in EBCDIC, which is not accepted; use UTF-8 or UTF-16");
      default: break;
    }
  }
  std::string_view utf8 = bytes;
  if (starts("\xFF\xFE"sv)) {
    utf8 = *storage = FromUtf16(bytes.substr(2), false);
  } else if (starts("\xFE\xFF"sv)) {
    utf8 = *storage = FromUtf16(bytes.substr(2), true);
  } else if (starts("<\0?\0"sv)) {
    utf8 = *storage = FromUtf16(bytes, false);
  } else if (starts("\0<\0?"sv)) {
    utf8 = *storage = FromUtf16(bytes, true);
  } else if (const std::string declared = DeclaredEncoding(bytes);
             !declared.empty() && !SameName(declared, "UTF-8") && !SameName(declared, "UTF8") &&
             !SameName(declared, "UTF-16") && !SameName(declared, "UTF16")) {
    if (std::optional<std::string> converted = FromDeclaredEncoding(bytes, declared)) {
      *storage = std::move(*converted);
      utf8 = *storage;
    }
  }
  // The mark says nothing once the text is UTF-8, and without it a document that was
  // only a mark is seen to be empty.
  if (utf8.substr(0, 3) == "\xEF\xBB\xBF"sv) utf8.remove_prefix(3);
  // What the parser is given must be what the markup scan reads: UTF-8 that libxml2
  // takes as UTF-8. A NUL would let its first bytes pass for UTF-16 or UCS-4, and bytes
  // that are not UTF-8 make it fall back to Latin-1.
  if (const size_t nul = utf8.find('\0'); nul != std::string_view::npos) {
    throw FormatError("the document holds a NUL character at byte " + std::to_string(nul) +
                      " (UTF-16 or UCS-4 without a byte order mark?)");
  }
  if (const std::optional<size_t> bad = FirstInvalidUtf8(utf8)) {
    throw FormatError("the document is not valid UTF-8 at byte " + std::to_string(*bad) +
                      " and declares no encoding that it is in");
  }
  return utf8;
}

void CheckMarkupLimits(std::string_view s, const PTDocumentLimits& limits) {
  constexpr size_t npos = std::string_view::npos;
  const auto at = [&s](size_t i, std::string_view text) { return s.substr(i, text.size()) == text; };
  // Skips to just past `end` from `from`; npos when it never comes.
  const auto past = [&s](size_t from, std::string_view end) {
    const size_t found = s.find(end, from);
    return found == npos ? npos : found + end.size();
  };
  size_t namespaces = 0;
  size_t elements = 0;
  size_t attributesInAll = 0;
  size_t textBytes = 0;
  const auto addText = [&](std::string_view text) {
    if (std::all_of(text.begin(), text.end(), IsSpace)) return;
    textBytes += text.size();
    if (textBytes > limits.maxTextBytes) {
      throw FormatError("the document has more than " + std::to_string(limits.maxTextBytes) +
                        " bytes of character data");
    }
  };
  size_t i = 0;
  for (size_t tag; (tag = s.find('<', i)) != npos; i = tag) {
    addText(s.substr(i, tag - i));
    i = tag;
    if (at(i, "<!--")) {
      tag = past(i + 4, "-->");
    } else if (at(i, "<![CDATA[")) {
      tag = past(i + 9, "]]>");
      addText(s.substr(i + 9, tag == npos ? npos : tag - 3 - (i + 9)));
    } else if (at(i, "<?")) {
      tag = past(i + 2, "?>");
    } else if (at(i, "<!")) {
      // A document type stops the parser (so what it holds is never read), and libxml2
      // reads on past any other "<!" as text.
      tag = i + 2;
    } else if (at(i, "</")) {
      // An end tag cut short by a '<' ends there, and libxml2 reads on from the '<'.
      tag = s.find_first_of("<>", i + 2);
      if (tag != npos && s[tag] == '>') ++tag;
    } else {
      if (++elements > limits.maxElements) {
        throw FormatError("the document has more than " + std::to_string(limits.maxElements) + " elements");
      }
      ++i;
      while (i < s.size() && !IsSpace(s[i]) && s[i] != '>' && s[i] != '/') ++i;
      size_t attributes = 0;
      for (;;) {
        while (i < s.size() && IsSpace(s[i])) ++i;
        if (i >= s.size()) return;
        if (s[i] == '>') {
          ++i;
          break;
        }
        if (s[i] == '/' || s[i] == '=') {
          ++i;
          continue;
        }
        const size_t nameStart = i;
        while (i < s.size() && !IsSpace(s[i]) && s[i] != '=' && s[i] != '>' && s[i] != '/') ++i;
        const std::string_view name = s.substr(nameStart, i - nameStart);
        if (++attributes > kMaxAttributesPerElement) {
          throw FormatError("an element has more than " + std::to_string(kMaxAttributesPerElement) + " attributes");
        }
        if (++attributesInAll > limits.maxAttributes) {
          throw FormatError("the document has more than " + std::to_string(limits.maxAttributes) + " attributes");
        }
        if ((name == "xmlns" || name.substr(0, 6) == "xmlns:") && ++namespaces > kMaxNamespaceDeclarations) {
          throw FormatError("the document has more than " + std::to_string(kMaxNamespaceDeclarations) +
                            " namespace declarations");
        }
        while (i < s.size() && IsSpace(s[i])) ++i;
        if (i < s.size() && s[i] == '=') {
          ++i;
          while (i < s.size() && IsSpace(s[i])) ++i;
          if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
            // libxml2 ends a value at a '<' with an error, and reads on from the '<' as
            // markup: a start tag there is one it reads, whether or not a quote comes later.
            const char ends[] = {s[i], '<', '\0'};
            const size_t close = s.find_first_of(ends, i + 1);
            if (close == npos) return;
            if (s[close] == '<') {
              i = close;
              break;
            }
            i = close + 1;
          }
        }
      }
      tag = i;
    }
    if (tag == npos) return;
  }
  addText(s.substr(i));
}

}  // namespace platform::printticket
