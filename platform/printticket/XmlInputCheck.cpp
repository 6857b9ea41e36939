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

// Silences libxml2's generic error channel on this thread while a conversion runs: a
// byte the encoding does not have is reported to the caller, not printed.
class QuietErrors {
 public:
  QuietErrors() : handler_(xmlGenericError), context_(xmlGenericErrorContext) {
    xmlSetGenericErrorFunc(nullptr, Quiet);
  }
  ~QuietErrors() { xmlSetGenericErrorFunc(context_, handler_); }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  xmlGenericErrorFunc handler_;
  void* context_;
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

std::string InputAsUtf8(std::string_view bytes) {
  const auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
  using namespace std::string_view_literals;
  if (starts("\xFF\xFE"sv)) return FromUtf16(bytes.substr(2), false);
  if (starts("\xFE\xFF"sv)) return FromUtf16(bytes.substr(2), true);
  if (starts("<\0?\0"sv)) return FromUtf16(bytes, false);
  if (starts("\0<\0?"sv)) return FromUtf16(bytes, true);
  const std::string declared = DeclaredEncoding(bytes);
  if (!declared.empty() && !SameName(declared, "UTF-8") && !SameName(declared, "UTF8") &&
      !SameName(declared, "UTF-16") && !SameName(declared, "UTF16")) {
    if (std::optional<std::string> converted = FromDeclaredEncoding(bytes, declared)) return std::move(*converted);
  }
  return std::string(bytes);
}

void CheckMarkupLimits(std::string_view s) {
  constexpr size_t npos = std::string_view::npos;
  const auto at = [&s](size_t i, std::string_view text) { return s.substr(i, text.size()) == text; };
  // Skips to just past `end` from `from`; npos when it never comes.
  const auto past = [&s](size_t from, std::string_view end) {
    const size_t found = s.find(end, from);
    return found == npos ? npos : found + end.size();
  };
  size_t namespaces = 0;
  size_t i = 0;
  while ((i = s.find('<', i)) != npos) {
    if (at(i, "<!--")) {
      i = past(i + 4, "-->");
    } else if (at(i, "<![CDATA[")) {
      i = past(i + 9, "]]>");
    } else if (at(i, "<?")) {
      i = past(i + 2, "?>");
    } else if (at(i, "<!")) {
      return;
    } else if (at(i, "</")) {
      i = past(i + 2, ">");
    } else {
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
        if ((name == "xmlns" || name.substr(0, 6) == "xmlns:") && ++namespaces > kMaxNamespaceDeclarations) {
          throw FormatError("the document has more than " + std::to_string(kMaxNamespaceDeclarations) +
                            " namespace declarations");
        }
        while (i < s.size() && IsSpace(s[i])) ++i;
        if (i < s.size() && s[i] == '=') {
          ++i;
          while (i < s.size() && IsSpace(s[i])) ++i;
          if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
            const size_t close = s.find(s[i], i + 1);
            if (close == npos) return;
            i = close + 1;
          }
        }
      }
      continue;
    }
    if (i == npos) return;
  }
}

}  // namespace platform::printticket
