/*
 * Resolves references found in page markup to absolute part names, and reduces part names to keys
 * that can be compared. ResolvePartReference cuts off the query and fragment, turns away what
 * names no part of the package, and sends an absolute or merged path through RemoveDotSegments.
 * PartNameKey works on a name alone: it converts to UTF-8 first and then goes byte by byte, so
 * that escaped and literal characters meet in one form. Resolving neither decodes nor changes
 * case, so resolved names still need their keys to be compared.
 */
#include "images/PartReference.h"

#include "images/MarkupText.h"

#include <algorithm>
#include <vector>

#include "platform/text/CodePage.h"

namespace {

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// A colon counts only while everything before it could be a scheme: in a/b:c the slash ends the
// scan, and the reference stays a relative path.
bool HasScheme(std::u16string_view reference) {
  if (reference.empty() || !IsAsciiLetter(reference[0])) {
    return false;
  }
  for (char16_t c : reference.substr(1)) {
    if (c == u':') {
      return true;
    }
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != u'+' && c != u'-' && c != u'.') {
      return false;
    }
  }
  return false;
}

// RFC 3986's remove_dot_segments over an absolute path.
std::u16string RemoveDotSegments(std::u16string_view path) {
  std::vector<std::u16string_view> segments;
  std::size_t at = 1;  // past the leading slash
  bool endsInFolder = false;
  // The bound includes the size so that a trailing slash yields one last empty segment: /a/ pushes
  // "a" and then "", which puts the slash back.
  while (at <= path.size()) {
    std::size_t slash = path.find(u'/', at);
    if (slash == std::u16string_view::npos) slash = path.size();
    const std::u16string_view segment = path.substr(at, slash - at);
    const bool last = slash == path.size();
    if (segment == u".") {
      endsInFolder = last;
    } else if (segment == u"..") {
      // With nothing left to remove the segment is dropped, so /../a gives /a.
      if (!segments.empty()) segments.pop_back();
      endsInFolder = last;
    } else {
      segments.push_back(segment);
      endsInFolder = false;
    }
    at = slash + 1;
  }
  std::u16string result;
  for (std::u16string_view segment : segments) {
    result += u'/';
    result += segment;
  }
  // A final dot segment names a folder: /a/b/.. becomes /a/, not /a.
  if (result.empty() || endsInFolder) {
    result += u'/';
  }
  return result;
}

// A lone surrogate becomes U+FFFD on both sides of a comparison, so it still compares.
std::string ToUtf8(std::u16string_view text) {
  std::string out;
  if (text.empty()) return out;
  const int length = static_cast<int>(text.size());
  const int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) {
    ThrowIfConversionLackedMemory();
    return out;
  }
  out.resize(static_cast<std::size_t>(needed));
  if (WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), needed, nullptr, nullptr) != needed) {
    ThrowIfConversionLackedMemory();
    out.clear();
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::optional<std::u16string> ResolvePartReference(std::u16string_view base, std::u16string_view reference) {
  // A missing mark gives npos, the largest value, so the minimum is the earlier mark or the whole
  // reference.
  const std::u16string_view path = reference.substr(0, std::min(reference.find(u'?'), reference.find(u'#')));
  if (path.empty() || HasScheme(path) || path.substr(0, 2) == u"//") {
    return std::nullopt;
  }
  if (path[0] == u'/') {
    return RemoveDotSegments(path);
  }
  // The folder keeps its slash: base /p/1.x with ../i/a.png merges to /p/../i/a.png and resolves
  // to /i/a.png.
  const std::size_t folderEnd = base.rfind(u'/');
  std::u16string merged(folderEnd == std::u16string_view::npos ? std::u16string_view(u"/")
                                                               : base.substr(0, folderEnd + 1));
  merged += path;
  return RemoveDotSegments(merged);
}

std::string PartNameKey(std::u16string_view name) {
  const std::string utf8 = ToUtf8(name);
  std::string key;
  key.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    char c = utf8[i];
    // A cut-off or malformed escape keeps its percent sign as an ordinary character.
    if (c == '%' && i + 2 < utf8.size()) {
      const int high = HexValue(utf8[i + 1]);
      const int low = HexValue(utf8[i + 2]);
      if (high >= 0 && low >= 0) {
        const auto decoded = static_cast<unsigned char>(high * 16 + low);
        // Bytes from 0x80 up are pieces of UTF-8 sequences, so %C3%A9 gives the same two bytes as
        // the literal character.
        if (IsUnreserved(decoded) || decoded >= 0x80) {
          c = static_cast<char>(decoded);
        } else {
          // Decoding %2F would turn data into a separator, so it stays escaped; lower-case digits
          // make %2F and %2f one key.
          key += '%';
          key += "0123456789abcdef"[high];
          key += "0123456789abcdef"[low];
          i += 2;
          continue;
        }
        i += 2;
      }
    }
    // Lowering follows decoding, so %41 and A both end as a.
    key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return key;
}
