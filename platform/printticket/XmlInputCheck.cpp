// Checks on raw XML input before parsing.
#include "XmlInputCheck.h"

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

}  // namespace

std::string InputAsUtf8(std::string_view bytes) {
  const auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
  using namespace std::string_view_literals;
  if (starts("\xFF\xFE"sv)) return FromUtf16(bytes.substr(2), false);
  if (starts("\xFE\xFF"sv)) return FromUtf16(bytes.substr(2), true);
  if (starts("<\0?\0"sv)) return FromUtf16(bytes, false);
  if (starts("\0<\0?"sv)) return FromUtf16(bytes, true);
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
