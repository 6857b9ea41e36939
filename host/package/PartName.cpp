/*
 * Checks names of package parts, compares them, and derives one name from another, all as pure
 * string work with no shared state. Names coming from ZIP entries or callers go through one
 * checker that throws PackageError; the other functions report through their return values.
 * Comparison, hash and key all rest on the same form of a name, percent-decoded and lower-cased in
 * ASCII, so they agree on which names are the same part. Reference resolution works on names as
 * written and does not check its result.
 */
#include "host/package/PartName.h"

#include <algorithm>
#include <vector>

#include "host/package/PackageJob.h"

namespace host::package {

namespace {

// Gives -1 for a character that is no hex digit, which the callers test for before they combine
// two digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds ASCII letters only, whatever the locale; bytes of 0x80 and above pass unchanged.
char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Percent-decodes `text`; nullopt for a '%' not followed by two hex digits.
std::optional<std::string> PercentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Both digits must exist: "%4" has size 2, so at i = 0 the test 2 >= 2 rejects it, while "%41"
    // passes.
    if (i + 2 >= text.size()) {
      return std::nullopt;
    }
    int high = HexValue(text[i + 1]);
    int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

// Applies the same test as PercentDecoded without building a string. The two must stay in step, or
// KeyBytes and PartKey would disagree.
bool SoundPercentEncoding(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
        return false;
      }
      i += 2;
    }
  }
  return true;
}

// `partName` is what gets checked; `shown` is only quoted in errors, so that a message gives the
// name as the caller knows it.
void CheckSegments(std::string_view partName, std::string_view shown) {
  if (partName.size() < 2 || partName.front() != '/') {
    throw PackageError("bad part name " + Quoted(shown) + ": not an absolute part name");
  }
  for (char c : partName) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      throw PackageError("bad part name " + Quoted(shown) + ": control character");
    }
    if (c == '\\') {
      throw PackageError("bad part name " + Quoted(shown) + ": backslash");
    }
  }
  std::optional<std::string> decoded = PercentDecoded(partName);
  if (!decoded) {
    throw PackageError("bad part name " + Quoted(shown) + ": bad percent-encoding");
  }
  // An encoded slash or backslash would make the decoded name another path than the one written.
  if (std::count(decoded->begin(), decoded->end(), '/') != std::count(partName.begin(), partName.end(), '/') ||
      decoded->find('\\') != std::string::npos || decoded->find('\0') != std::string::npos) {
    throw PackageError("bad part name " + Quoted(shown) + ": encoded slash, backslash or NUL");
  }
  // Segments are taken from the decoded name, so "%2E%2E" is caught as "..".
  std::size_t start = 1;
  // The <= lets a trailing slash show up as an empty segment: for "/a/" the second round starts at
  // 3, the size, and throws.
  while (start <= decoded->size()) {
    std::size_t end = decoded->find('/', start);
    if (end == std::string::npos) {
      end = decoded->size();
    }
    std::string_view segment(decoded->data() + start, end - start);
    if (segment.empty()) {
      throw PackageError("bad part name " + Quoted(shown) + ": empty segment");
    }
    if (segment == "." || segment == "..") {
      throw PackageError("bad part name " + Quoted(shown) + ": \"" + std::string(segment) + "\" segment");
    }
    if (segment.back() == '.') {
      throw PackageError("bad part name " + Quoted(shown) + ": segment ends with a dot");
    }
    start = end + 1;
  }
}

}  // namespace

std::string PartNameFromEntry(std::string_view entryName) {
  if (!entryName.empty() && entryName.front() == '/') {
    throw PackageError("bad ZIP entry name " + Quoted(entryName) + ": absolute path");
  }
  // The entry name lacks the leading slash of a part name: "Documents/1.fdoc" becomes
  // "/Documents/1.fdoc".
  std::string name = "/" + std::string(entryName);
  CheckSegments(name, entryName);
  return name;
}

void CheckPartName(std::string_view partName) { CheckSegments(partName, partName); }

namespace {

// The bytes of a part's key one by one, as PartKey makes them: decoded when the whole name's
// percent-encoding is sound, as written otherwise; ASCII folded to lower case.
class KeyBytes {
 public:
  explicit KeyBytes(std::string_view name) : name_(name), decode_(SoundPercentEncoding(name)) {}
  bool Next(char& byte) {
    if (at_ >= name_.size()) {
      return false;
    }
    if (decode_ && name_[at_] == '%') {
      // Reading two characters ahead stays in range because decode_ is set only when two hex
      // digits follow every '%'.
      byte = static_cast<char>(HexValue(name_[at_ + 1]) * 16 + HexValue(name_[at_ + 2]));
      at_ += 3;
    } else {
      byte = name_[at_++];
    }
    byte = FoldCase(byte);
    return true;
  }

 private:
  std::string_view name_;
  bool decode_;
  std::size_t at_ = 0;
};

}  // namespace

// Compares without building either key: "/A%62" and "/ab" both yield '/', 'a', 'b' and are
// equivalent.
bool EquivalentPartNames(std::string_view a, std::string_view b) {
  KeyBytes left(a);
  KeyBytes right(b);
  while (true) {
    char x = 0;
    char y = 0;
    bool more = left.Next(x);
    // Both sides advance in each round, so a difference here means one name ended first.
    if (more != right.Next(y)) {
      return false;
    }
    if (!more) {
      return true;
    }
    if (x != y) {
      return false;
    }
  }
}

std::uint64_t PartKeyHash(std::string_view partName) {
  // FNV-1a
  std::uint64_t hash = 14695981039346656037ull;
  KeyBytes bytes(partName);
  char byte = 0;
  while (bytes.Next(byte)) {
    // The cast keeps bytes of 0x80 and above from being sign-extended into the upper bits of the
    // hash.
    hash = (hash ^ static_cast<unsigned char>(byte)) * 1099511628211ull;
  }
  return hash;
}

// One bad escape leaves the whole name undecoded: "/A%62%zz" gives "/a%62%zz", not "/ab%zz".
std::string PartKey(std::string_view partName) {
  std::optional<std::string> decoded = PercentDecoded(partName);
  std::string key = decoded ? *decoded : std::string(partName);
  for (char& c : key) {
    c = FoldCase(c);
  }
  return key;
}

// With base "/Docs/1/a.fdoc", "../2/b.fpage#x" loses its fragment, merges to
// "/Docs/1/../2/b.fpage" and resolves to "/Docs/2/b.fpage". A reference that is empty or only a
// query or fragment gives nullopt.
std::optional<std::string> ResolveReference(std::string_view base, std::string_view reference) {
  std::size_t cut = reference.find_first_of("?#");
  if (cut != std::string_view::npos) {
    reference = reference.substr(0, cut);
  }
  if (reference.empty()) {
    return std::nullopt;
  }
  // A scheme: letters, digits, '+', '-', '.' before the first ':' that comes before any '/'.
  std::size_t colon = reference.find(':');
  // Without a slash find returns npos, so "mailto:x" counts as having a scheme; "a/b:c" stays a
  // relative path.
  if (colon != std::string_view::npos && colon < reference.find('/')) {
    return std::nullopt;
  }
  if (reference.size() >= 2 && reference[0] == '/' && reference[1] == '/') {
    return std::nullopt;  // a network path: not in the package
  }
  std::string merged;
  if (reference.front() == '/') {
    merged = std::string(reference);
  } else {
    std::size_t slash = base.rfind('/');
    merged = std::string(slash == std::string_view::npos ? std::string_view("/") : base.substr(0, slash + 1));
    merged += reference;
  }
  std::vector<std::string_view> segments;
  std::string_view rest(merged);
  rest.remove_prefix(1);
  bool trailing = false;
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    trailing = false;
    if (segment == "..") {
      // A ".." at the root is dropped, so "/../a" resolves to "/a".
      if (!segments.empty()) {
        segments.pop_back();
      }
      trailing = true;
    } else if (segment == ".") {
      trailing = true;
    } else {
      segments.push_back(segment);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(slash + 1);
  }
  std::string resolved;
  for (std::string_view segment : segments) {
    resolved += '/';
    resolved += segment;
  }
  // A path ending in "." or ".." names a folder and keeps its slash: "/a/b/.." gives "/a/".
  if (resolved.empty() || trailing) {
    resolved += '/';
  }
  return resolved;
}

// "/Docs/1/a.fpage" gives "/Docs/1/_rels/a.fpage.rels"; an empty source or "/" stands for the
// package itself.
std::string RelationshipsPartName(std::string_view source) {
  if (source.empty() || source == "/") {
    return "/_rels/.rels";
  }
  std::size_t slash = source.rfind('/');
  return std::string(source.substr(0, slash + 1)) + "_rels/" + std::string(source.substr(slash + 1)) + ".rels";
}

bool IsRelationshipsPartName(std::string_view partName) {
  // The key is lower case, as are the constants below, so "/_RELS/.Rels" matches too.
  const std::string key = PartKey(partName);
  const std::size_t slash = key.rfind('/');
  constexpr std::string_view kFolder = "/_rels", kExtension = ".rels";
  return slash != std::string::npos && slash >= kFolder.size() &&
         key.compare(slash - kFolder.size(), kFolder.size(), kFolder) == 0 && key.size() - slash - 1 >= kExtension.size() &&
         key.compare(key.size() - kExtension.size(), kExtension.size(), kExtension) == 0;
}

bool IsContentTypesStreamName(std::string_view partName) {
  // The literal has capitals, so it must be turned into a key as well.
  return PartKey(partName) == PartKey("/[Content_Types].xml");
}

// Lower-cased and without the dot: "/a.b/C.PNG" gives "png". Dots in folder names do not count,
// and a name with no dot or a final one gives an empty string.
std::string Extension(std::string_view partName) {
  std::size_t slash = partName.rfind('/');
  std::string_view last = slash == std::string_view::npos ? partName : partName.substr(slash + 1);
  std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) {
    return {};
  }
  std::string extension(last.substr(dot + 1));
  for (char& c : extension) {
    c = FoldCase(c);
  }
  return extension;
}

}  // namespace host::package
