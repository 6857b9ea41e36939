#include "images/MarkupReferences.h"

#include <algorithm>
#include <string_view>

namespace {

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

class Scanner {
 public:
  Scanner(const MarkupText& text, std::size_t longest, std::vector<MarkupReference>& out)
      : text_(text), longest_(longest), out_(out) {}

  void Run() {
    std::size_t at = 0;
    while (at < text_.Size()) {
      // The longer openings are tested before "<!": taken as a declaration, "<!-- a > b -->" would
      // end at its first '>' and the rest would be scanned as markup.
      if (text_.At(at) != u'<') {
        at = Next(at);
      } else if (text_.StartsWith(at, "<!--")) {
        at = Past(at + 4, "-->");
      } else if (text_.StartsWith(at, "<![CDATA[")) {
        at = Past(at + 9, "]]>");
      } else if (text_.StartsWith(at, "<?")) {
        at = Past(at + 2, "?>");
      } else if (text_.StartsWith(at, "<!")) {
        at = Past(at + 2, ">");
      } else {
        at = Tag(at + 1);
      }
    }
  }

 private:
  // Steps over a whole character: in a double-byte code page a trail byte can equal an ASCII
  // delimiter such as '{' and must not be read as one.
  std::size_t Next(std::size_t at) const { return at + text_.CharacterUnits(at); }

  // Just past the next `close`, or the end.
  std::size_t Past(std::size_t at, std::string_view close) const {
    while (at < text_.Size() && !text_.StartsWith(at, close)) {
      at = Next(at);
    }
    return at < text_.Size() ? at + close.size() : at;
  }

  // The attributes of a tag, up to its '>'; returns where scanning goes on.
  std::size_t Tag(std::size_t at) {
    // An empty range equals no attribute name, so a quoted string before any name is ignored.
    std::size_t nameBegin = 0;
    std::size_t nameEnd = 0;  // the name read last: the element's, then each attribute's
    while (at < text_.Size()) {
      const char16_t c = text_.At(at);
      if (c == u'>') {
        return at + 1;
      }
      if (c == u'<') {
        return at;  // not well-formed: the next tag starts here
      }
      if (c == u'"' || c == u'\'') {
        const std::size_t begin = at + 1;
        std::size_t end = begin;
        // The other kind of quote is ordinary text here. A raw '<' cannot stand in an attribute
        // value, so a missing closing quote costs no more than the text up to the next tag.
        while (end < text_.Size() && text_.At(end) != c && text_.At(end) != u'<') {
          end = Next(end);
        }
        if (HoldsUri(nameBegin, nameEnd)) {
          Value(begin, end);
        }
        // Forgets the name, so that a second quoted string without a name of its own is not taken
        // for the same attribute's value.
        nameEnd = nameBegin;
        at = end < text_.Size() && text_.At(end) == c ? end + 1 : end;
        continue;
      }
      // '=' leaves the name in place, so spaces around it do no harm, and skipping '/' lets end
      // tags and empty elements go through the same loop.
      if (IsSpace(c) || c == u'=' || c == u'/') {
        at = Next(at);
        continue;
      }
      nameBegin = at;
      while (at < text_.Size() && !IsNameEnd(text_.At(at))) {
        at = Next(at);
      }
      nameEnd = at;
    }
    return at;
  }

  static bool IsNameEnd(char16_t c) {
    return IsSpace(c) || c == u'=' || c == u'/' || c == u'>' || c == u'<' || c == u'"' || c == u'\'';
  }

  // Only the attributes whose values are URIs: text such as a Glyphs' UnicodeString
  // may spell a name without naming a part. A hyperlink is the attached property, which
  // is written with its owner's name.
  bool HoldsUri(std::size_t begin, std::size_t end) const {
    static constexpr std::string_view kUriAttributes[] = {"ImageSource", "FontUri", "Source",
                                                          "FixedPage.NavigateUri"};
    for (std::string_view name : kUriAttributes) {
      if (end - begin == name.size() && text_.StartsWith(begin, name)) {
        return true;
      }
    }
    return false;
  }

  void Value(std::size_t begin, std::size_t end) {
    if (end - begin > longest_ && !HoldsDotSegment(begin, end)) {
      return;
    }
    if (begin < end && text_.At(begin) == u'{') {
      // "{}" escapes a literal value that starts with a brace.
      if (begin + 1 < end && text_.At(begin + 1) == u'}') {
        Add(begin + 2, end);
      } else {
        Extension(begin + 1, end);
      }
      return;
    }
    Add(begin, end);
  }

  // Whether a segment of the value is "." or "..": those are taken out as the reference
  // is resolved, so that a name of any length can be spelled with them.
  bool HoldsDotSegment(std::size_t begin, std::size_t end) const {
    std::size_t segment = begin;
    for (std::size_t at = begin; at <= end; at = at < end ? Next(at) : end + 1) {
      const char16_t c = at < end ? text_.At(at) : u'/';
      if (c != u'/' && c != u'?' && c != u'#' && !IsSpace(c) && c != u'}') {
        continue;
      }
      const std::size_t length = at - segment;
      if ((length == 1 || length == 2) && text_.At(segment) == u'.' && text_.At(at - 1) == u'.') {
        return true;
      }
      segment = at + 1;
    }
    return false;
  }

  // {Name argument argument ...}: each argument (or the value of a Key=value one).
  void Extension(std::size_t at, std::size_t end) {
    // The first token is the extension's own name and is dropped: "{ColorConvertedBitmap /a.wdp
    // /b.icc}" adds "/a.wdp" and "/b.icc". Braces only separate, so a nested extension's name is
    // added as a candidate too; ReplacePartNames ignores candidates that match no old name.
    bool name = true;
    while (at < end) {
      const char16_t c = text_.At(at);
      if (IsSpace(c) || c == u',' || c == u'}' || c == u'{') {
        at = Next(at);
        continue;
      }
      std::size_t tokenEnd = at;
      std::size_t valueBegin = at;
      while (tokenEnd < end) {
        const char16_t t = text_.At(tokenEnd);
        if (IsSpace(t) || t == u',' || t == u'}' || t == u'{') break;
        // "Source=/a.wdp" yields "/a.wdp"; a token that ends in '=' yields an empty range, which
        // Add drops.
        if (t == u'=') valueBegin = tokenEnd + 1;
        tokenEnd = Next(tokenEnd);
      }
      if (!name) {
        Add(valueBegin, tokenEnd);
      }
      name = false;
      at = tokenEnd;
    }
  }

  // The URI's path: up to its query or fragment ("&#" begins a character reference).
  void Add(std::size_t begin, std::size_t end) {
    // "/a&#38;b.wdp?v=1" gives "/a&#38;b.wdp": the '#' after '&' does not end the path, the '?'
    // does. The test against `begin` keeps the look back inside the range.
    std::size_t pathEnd = begin;
    while (pathEnd < end && text_.At(pathEnd) != u'?' &&
           !(text_.At(pathEnd) == u'#' && !(pathEnd > begin && text_.At(pathEnd - 1) == u'&'))) {
      pathEnd = Next(pathEnd);
    }
    pathEnd = std::min(pathEnd, end);
    // A value such as "#top" has no path; recording its empty range could insert a name where none
    // stood.
    if (pathEnd > begin) {
      out_.push_back({begin, pathEnd});
    }
  }

  // Both the text and the output vector belong to the caller and must outlive the scanner.
  const MarkupText& text_;
  std::size_t longest_;
  std::vector<MarkupReference>& out_;
};

// Characters above U+FFFF become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose upper
// bits 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00.
void AppendCodePoint(std::u16string& out, char32_t c) {
  if (c >= 0x10000 && c <= 0x10FFFF) {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  } else {
    out += static_cast<char16_t>(c);
  }
}

}  // namespace

std::vector<MarkupReference> FindMarkupReferences(const MarkupText& text, std::size_t longestReference) {
  std::vector<MarkupReference> references;
  Scanner(text, longestReference, references).Run();
  return references;
}

// Output is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<". What cannot be resolved
// stays as it is spelled.
std::u16string ResolveCharacterReferences(std::u16string text) {
  if (text.find(u'&') == std::u16string::npos) {
    return text;
  }
  struct Named {
    std::u16string_view name;
    char16_t character;
  };
  static constexpr Named kNamed[] = {
      {u"amp", u'&'}, {u"lt", u'<'}, {u"gt", u'>'}, {u"quot", u'"'}, {u"apos", u'\''}};
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The longest reference is "&#x10FFFF;": look no further for its end.
    const std::size_t semicolon =
        text[i] == u'&' ? std::u16string_view(text).substr(i, 11).find(u';') : std::u16string::npos;
    if (semicolon == std::u16string::npos) {
      out += text[i];
      continue;
    }
    // `semicolon` counts from `i`: for "&amp;" it is 4, and the body is the three units after the
    // '&'.
    const std::u16string_view body = std::u16string_view(text).substr(i + 1, semicolon - 1);
    bool resolved = false;
    if (body.size() > 1 && body[0] == u'#') {
      const bool hex = body[1] == u'x';
      char32_t value = 0;
      // At least one digit is required: "&#x;" has a body of two units and is left alone.
      bool valid = body.size() > (hex ? 2u : 1u);
      for (char16_t c : body.substr(hex ? 2 : 1)) {
        int digit = -1;
        if (c >= u'0' && c <= u'9') digit = c - u'0';
        else if (hex && c >= u'a' && c <= u'f') digit = c - u'a' + 10;
        else if (hex && c >= u'A' && c <= u'F') digit = c - u'A' + 10;
        // Testing before the multiplication keeps `value` at 0x10FFFF or less when it is
        // multiplied, so 32 bits cannot overflow however many digits follow.
        if (digit < 0 || value > 0x10FFFF) {
          valid = false;
          break;
        }
        value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
      }
      if (valid && value > 0 && value <= 0x10FFFF) {
        AppendCodePoint(out, value);
        resolved = true;
      }
    } else {
      for (const Named& named : kNamed) {
        if (body == named.name) {
          out += named.character;
          resolved = true;
        }
      }
    }
    if (resolved) {
      // Stops on the ';', which the loop's own increment then passes.
      i += semicolon;
    } else {
      // Only the '&' is copied and reading goes on right after it, so in "&x&lt;" the later
      // reference is still found and the result is "&x<".
      out += text[i];
    }
  }
  return out;
}
