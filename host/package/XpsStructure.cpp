/*
 * Works out what a package prints and what one page needs to be drawn. ReadStructure follows the
 * root relationships to the fixed document sequence, then its markup to the documents and theirs
 * to the pages, checking the kind of a part at each step down. ReadPageContents runs separately
 * for one page whose markup the caller has already read, and walks outward through its
 * relationships and resource dictionaries. Both sort parts by content type and relationships by
 * type through the KindOf overloads, compare part names by PartKey, and throw PackageError for
 * what they refuse. Nothing is remembered from one call to the next.
 */
#include "host/package/XpsStructure.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "host/package/PartName.h"
#include "host/package/Xml.h"

namespace host::package {

namespace {

// Both prefixes keep their final slash: KindOf cuts the prefix off and compares what is left with
// a bare name such as "printticket".
constexpr std::string_view kMsXps = "http://schemas.microsoft.com/xps/2005/06/";
constexpr std::string_view kOpenXps = "http://schemas.openxps.org/oxps/v1.0/";
constexpr std::string_view kThumbnail = "http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail";

// The cast to unsigned char is needed because std::tolower is undefined for a negative value,
// which a char above 0x7F can be.
std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower;
}

// Worded to fit after "names X as" and after "but it is" in the messages below.
const char* KindName(PartKind kind) {
  switch (kind) {
    case PartKind::Sequence: return "a fixed document sequence";
    case PartKind::Document: return "a fixed document";
    case PartKind::Page: return "a fixed page";
    default: return "not an XPS structure part";
  }
}

// Checks that `name`, named by `referrer`, is a part of the kind expected.
const PackagePart& RequirePart(const InputPackage& package, const std::string& name, std::string_view referrer,
                               PartKind expected) {
  // The part found is returned, and callers go on with its own name rather than with the spelling
  // the reference used.
  const PackagePart* part = package.Find(name);
  if (part == nullptr) {
    throw PackageError(std::string(referrer) + " names " + name + ", which is not in the package");
  }
  PartKind kind = KindOf(part->contentType);
  if (kind != expected) {
    // A structural part at the wrong level, such as a document naming the sequence as a page, is
    // reported as a cycle. Since a step may only lead from sequence to document to page, the
    // structure cannot loop back on itself.
    if (IsStructural(kind)) {
      throw PackageError("reference cycle: " + std::string(referrer) + " names " + part->name + " as " +
                         KindName(expected) + ", but it is " + KindName(kind));
    }
    throw PackageError(std::string(referrer) + " names " + part->name + " as " + KindName(expected) +
                       ", but its content type is \"" + std::string(part->contentType) + "\"");
  }
  return *part;
}

// The first print ticket inside the package wins, unlike the fixed representation, where the last
// does. Empty when there is none.
std::string TicketOf(const std::vector<Relationship>& relationships) {
  for (const Relationship& relationship : relationships) {
    if (KindOf(relationship) == RelationshipKind::PrintTicket && !relationship.external) {
      return relationship.targetPart;
    }
  }
  return {};
}

// The Source of each child element named `element` of the root, resolved against `part`.
std::vector<std::string> Sources(const InputPackage& package, const PackagePart& part, std::string_view root,
                                 std::string_view element, std::string_view attribute) {
  // Held for the whole scan, which reads straight from these bytes.
  std::shared_ptr<const Bytes> bytes = package.ReadMarkup(part);
  std::vector<std::string> sources;
  ScanXml(*bytes, part.name, package.Limits(), [&](const XmlElement& node) {
    // The root is the first element visited, so a wrong root is refused before any child is looked
    // at. What is thrown here ends the scan and comes out of ScanXml.
    if (node.depth == 0 && node.localName != root) {
      throw PackageError("part " + part.name + ": the root element is not " + std::string(root));
    }
    // Only direct children count: an element of the same name nested deeper is passed over, as are
    // other children of the root.
    if (node.depth != 1 || node.localName != element) {
      return;
    }
    // A missing attribute and a reference that does not resolve end in the same error. Skipping
    // the entry instead would silently drop a document or a page from the job.
    std::optional<std::string> source = node.Attribute(attribute);
    std::optional<std::string> resolved = source ? ResolveReference(part.name, *source) : std::nullopt;
    if (!resolved) {
      throw PackageError("part " + part.name + ": a " + std::string(element) + " without a Source in the package");
    }
    sources.push_back(*resolved);
  });
  return sources;
}

// The part names in one attribute value of page markup, for the attributes that name resources.
void NamesInAttribute(std::string_view element, std::string_view attribute, std::string_view value,
                      std::vector<std::pair<std::string, PartKind>>& names) {
  auto trimmed = [](std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
  };
  // Trimmed before the tests below, which look at the first and last characters and would miss a
  // value with spaces around it.
  value = trimmed(value);
  if (attribute == "ImageSource") {
    constexpr std::string_view kConverted = "{ColorConvertedBitmap";
    // The prefix contains no '}', so a value that passes both tests is at least one character
    // longer than it, and the length computed below cannot wrap around. The first test also keeps
    // back() from being called on an empty value.
    if (value.substr(0, kConverted.size()) == kConverted && value.back() == '}') {
      // "{ColorConvertedBitmap image profile}"
      std::string_view inner = trimmed(value.substr(kConverted.size(), value.size() - kConverted.size() - 1));
      // From "{ColorConvertedBitmap /a.wdp /p.icc}" the inner text is "/a.wdp /p.icc" with its
      // space at 6: "/a.wdp" is named as the image and "/p.icc" as the profile. Without a space
      // the whole inner text is the image.
      std::size_t space = inner.find_first_of(" \t\r\n");
      names.emplace_back(std::string(inner.substr(0, space)), PartKind::Image);
      if (space != std::string_view::npos) {
        names.emplace_back(std::string(trimmed(inner.substr(space))), PartKind::ColorProfile);
      }
    } else if (!value.empty() && value.front() != '{') {
      // Other values in braces are markup extensions, such as a reference to a resource by key,
      // and name no part.
      names.emplace_back(std::string(value), PartKind::Image);
    }
  } else if (attribute == "FontUri") {
    names.emplace_back(std::string(value), PartKind::Font);
  } else if (attribute == "Source" && element == "ResourceDictionary") {
    names.emplace_back(std::string(value), PartKind::ResourceDictionary);
  } else if (value.substr(0, 12) == "ContextColor") {
    // "ContextColor /profile.icc 1.0,0.5,..."
    std::string_view rest = trimmed(value.substr(12));
    // Without a space find_first_of gives npos, and substr then takes all that is left. This is
    // tested by value, not by attribute name, because a colour can stand in many attributes.
    names.emplace_back(std::string(rest.substr(0, rest.find_first_of(" \t\r\n"))), PartKind::ColorProfile);
  }
}

// A part that a page or one of its dictionaries names, and what the naming says it is
// (Other for a required-resource relationship).
struct Named {
  std::string name;
  PartKind kind;
};

// The parts that markup names, resolved against the part it is in; external ones left out.
std::vector<Named> NamesInMarkup(const Bytes& markup, const std::string& partName, const PackageLimits& limits) {
  // Kept in document order with repeats; Add is what takes a part in only once.
  std::vector<std::pair<std::string, PartKind>> names;
  ScanXml(markup, partName, limits, [&](const XmlElement& element) {
    for (const auto& [attribute, value] : element.attributes) {
      NamesInAttribute(element.localName, attribute, value, names);
    }
  });
  std::vector<Named> resolved;
  resolved.reserve(names.size());
  for (auto& [name, kind] : names) {
    // A name that does not resolve is skipped, where Sources would throw: only structure must
    // resolve for the job to go on.
    if (std::optional<std::string> part = ResolveReference(partName, name)) {
      resolved.push_back({std::move(*part), kind});
    }
  }
  return resolved;
}

// A page's ticket and everything it reaches, depth first in the order things are named, as a
// walk over a work list rather than a recursion: a chain of dictionaries, however long, costs
// no stack, and each dictionary is read and let go before the next.
class ResourceWalk {
 public:
  // The package is kept by reference and must outlive the walk.
  ResourceWalk(const InputPackage& package, const std::string& page) : package_(package), page_(page) {}

  // Good for one call only: the result is moved out at the end, and the sets of names seen are not
  // reset.
  PageContents Run(const Bytes& markup) {
    std::vector<Named> names = Relationships(page_);
    std::vector<Named> named = NamesInMarkup(markup, page_, package_.Limits());
    names.insert(names.end(), std::make_move_iterator(named.begin()), std::make_move_iterator(named.end()));
    pending_.push_back({page_, std::move(names), 0});
    // With a page that names dictionary D and then image A, where D names image B, the resources
    // come out as D, B, A: D's entry goes on top of the page's, is used up and popped, and the
    // page's entry resumes at A.
    while (!pending_.empty()) {
      Pending& top = pending_.back();
      if (top.next == top.names.size()) {
        pending_.pop_back();
        continue;
      }
      // The name and the referrer are taken out of the entry, and its index moved on, before
      // anything is pushed: push_back may reallocate the list and leave `top` dangling.
      Named next = std::move(top.names[top.next++]);
      std::string referrer = top.part;
      if (const PackagePart* dictionary = Add(next, referrer)) {
        // The dictionary's own names come before the rest of its referrer's.
        pending_.push_back({dictionary->name, Names(*dictionary), 0});
      }
    }
    return std::move(contents_);
  }

 private:
  // One part whose names are being worked through. `next` is the index of the first name not yet
  // taken, and the entry is finished when it equals the number of names.
  struct Pending {
    std::string part;
    std::vector<Named> names;
    std::size_t next;
  };

  // The required resources of `partName`; its ticket, when it is the page.
  std::vector<Named> Relationships(const std::string& partName) {
    std::vector<Named> names;
    std::vector<std::string> leftOut;
    // Names the package hands back in `leftOut` are not among the relationships returned, so they
    // are recorded as missing here or they would be lost.
    std::vector<Relationship> relationships = package_.Relationships(partName, &leftOut);
    for (const std::string& name : leftOut) {
      Missing(name, partName);
    }
    for (const Relationship& relationship : relationships) {
      if (relationship.external) {
        continue;
      }
      RelationshipKind kind = KindOf(relationship);
      // The first ticket is kept. One attached to a dictionary is ignored, since only the page's
      // own relationships can set it.
      if (kind == RelationshipKind::PrintTicket && partName == page_ && contents_.ticket.empty()) {
        contents_.ticket = relationship.targetPart;
      } else if (kind == RelationshipKind::RequiredResource) {
        // A relationship does not say what its target is, so the kind is left to the content type
        // in Add. A target found to be a dictionary is still looked into.
        names.push_back({relationship.targetPart, PartKind::Other});
      }
    }
    return names;
  }

  // What a dictionary names: in its markup, then by its relationships.
  std::vector<Named> Names(const PackagePart& dictionary) {
    // The temporary that owns the dictionary's bytes lives until the end of this statement, so
    // they outlast the scan but are not held while the dictionary's own names are followed.
    std::vector<Named> names = NamesInMarkup(*package_.ReadMarkup(dictionary), dictionary.name, package_.Limits());
    std::vector<Named> required = Relationships(dictionary.name);
    names.insert(names.end(), std::make_move_iterator(required.begin()), std::make_move_iterator(required.end()));
    return names;
  }

  // Takes a named part in as a resource, once; the part when it is a dictionary to look into.
  const PackagePart* Add(const Named& named, const std::string& referrer) {
    const PackagePart* part = package_.Find(named.name);
    if (part == nullptr) {
      if (named.kind == PartKind::ResourceDictionary) {
        // Neither MuPDF nor libgxps draws a page whose markup uses a dictionary that is not
        // there: gone past, the job would say it printed a page no one can draw.
        throw PackageError(referrer + " uses the resource dictionary " + named.name + ", which is not in the package");
      }
      // Anything but a dictionary named by markup may be absent: the page goes on and the name is
      // listed in the result.
      Missing(named.name, referrer);
      return nullptr;
    }
    // The page is never put in `seen_`, so a reference back to it, from itself or from a
    // dictionary, reaches this check and is refused rather than passed over as a repeat.
    if (PartKey(part->name) == PartKey(page_)) {
      throw PackageError("reference cycle: " + referrer + " names the page " + page_ + " as its resource");
    }
    // Marked before its own names are read, which is what ends the walk when dictionaries name
    // each other: if A names B and B names A, the second naming of A stops here.
    if (!seen_.insert(PartKey(part->name)).second) {
      return nullptr;
    }
    if (part->contentType.empty()) {
      throw PackageError("part " + part->name + " has no content type (" + referrer + " names it)");
    }
    // A recognised content type outranks what the markup says: a part named by ImageSource whose
    // content type is a font's is taken in as a font.
    PartKind kind = KindOf(part->contentType);
    if (IsStructural(kind)) {
      throw PackageError("reference cycle: " + referrer + " names " + part->name + " as a resource, but it is " +
                         KindName(kind));
    }
    if (kind != PartKind::Image && kind != PartKind::Font && kind != PartKind::ColorProfile &&
        kind != PartKind::ResourceDictionary) {
      // Named by the markup: what the markup says it is. A required resource of no kind the
      // filter knows stays the page's relationship, passed through as it is.
      if (named.kind == PartKind::Other) {
        return nullptr;
      }
      kind = named.kind;
    }
    // A dictionary is itself a resource of the page, listed ahead of what it names.
    contents_.resources.push_back({part, kind});
    if (kind != PartKind::ResourceDictionary) {
      return nullptr;
    }
    // Repeats have already returned, so this counts distinct dictionaries over the whole page, not
    // per chain. With a limit of 2 the third one throws.
    if (++dictionaries_ > package_.Limits().maxResourceDictionaries) {
      throw PackageError("page " + page_ + " reaches more resource dictionaries than the limit of " +
                         std::to_string(package_.Limits().maxResourceDictionaries) + " (" + part->name +
                         " is one too many)");
    }
    return part;
  }

  // A part named that is not there, once however often it is named.
  void Missing(const std::string& name, const std::string& referrer) {
    // Only the first referrer is kept for a missing name.
    if (missingSeen_.insert(PartKey(name)).second) {
      contents_.missing.emplace_back(name, referrer);
    }
  }

  const InputPackage& package_;
  std::string page_;
  // Keys rather than names, so that two spellings with the same key count as one part.
  std::set<std::string> seen_;
  std::set<std::string> missingSeen_;
  // The path from the page down to the part being worked through, used as a stack with the current
  // part at the back.
  std::vector<Pending> pending_;
  std::uint64_t dictionaries_ = 0;
  PageContents contents_;
};

}  // namespace

// Types are compared exactly, case included. The two XPS namespaces use the same names after their
// prefix, so the result does not tell which one it was; ReadStructure tests the prefix itself for
// that.
RelationshipKind KindOf(const Relationship& relationship) {
  std::string_view type = relationship.type;
  if (type == kThumbnail) {
    return RelationshipKind::Thumbnail;
  }
  std::string_view name;
  // substr shortens its result when the type is shorter than the prefix, so a short or empty type
  // compares unequal instead of throwing.
  if (type.substr(0, kMsXps.size()) == kMsXps) {
    name = type.substr(kMsXps.size());
  } else if (type.substr(0, kOpenXps.size()) == kOpenXps) {
    name = type.substr(kOpenXps.size());
  } else {
    return RelationshipKind::Other;
  }
  if (name == "fixedrepresentation") return RelationshipKind::FixedRepresentation;
  if (name == "printticket") return RelationshipKind::PrintTicket;
  if (name == "required-resource") return RelationshipKind::RequiredResource;
  if (name == "discard-control") return RelationshipKind::DiscardControl;
  return RelationshipKind::Other;
}

// The reverse of KindOf for a relationship. A thumbnail's type is the same in both flavours, so
// `openXps` does not matter for it; Other has no type to give and yields an empty string.
std::string RelationshipType(RelationshipKind kind, bool openXps) {
  std::string base(openXps ? kOpenXps : kMsXps);
  switch (kind) {
    case RelationshipKind::FixedRepresentation: return base + "fixedrepresentation";
    case RelationshipKind::PrintTicket: return base + "printticket";
    case RelationshipKind::RequiredResource: return base + "required-resource";
    case RelationshipKind::DiscardControl: return base + "discard-control";
    case RelationshipKind::Thumbnail: return std::string(kThumbnail);
    case RelationshipKind::Other: break;
  }
  return {};
}

// Case and parameters are put aside first: "Image/PNG; a=b" is judged as "image/png".
PartKind KindOf(std::string_view contentType) {
  std::string type = Lower(contentType);
  std::size_t parameters = type.find(';');
  if (parameters != std::string::npos) {
    type.resize(parameters);
  }
  // Compared by ending, so that the differing vendor prefixes of the two XPS flavours lead to the
  // same kind. The size test keeps the subtraction from wrapping for a short type.
  auto endsWith = [&](std::string_view suffix) {
    return type.size() >= suffix.size() && type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (endsWith("fixeddocumentsequence+xml")) return PartKind::Sequence;
  if (endsWith("fixeddocument+xml")) return PartKind::Document;
  if (endsWith("fixedpage+xml")) return PartKind::Page;
  if (endsWith("resourcedictionary+xml")) return PartKind::ResourceDictionary;
  if (endsWith("printticket+xml")) return PartKind::PrintTicket;
  if (endsWith("discard-control+xml")) return PartKind::DiscardControl;
  if (type.rfind("image/", 0) == 0) return PartKind::Image;
  if (type == "application/vnd.ms-color.iccprofile") return PartKind::ColorProfile;
  // The loosest test, a match anywhere in the type, so it comes last: a type beginning with
  // "image/" that also contains "font" is already an image.
  if (type.find("font") != std::string::npos || type.find("opentype") != std::string::npos) return PartKind::Font;
  return PartKind::Other;
}

// The kinds that make up the reading order. RequirePart and ResourceWalk both rely on this to tell
// a reference back into the structure from a part of merely unexpected type.
bool IsStructural(PartKind kind) {
  return kind == PartKind::Sequence || kind == PartKind::Document || kind == PartKind::Page;
}

XpsStructure ReadStructure(const InputPackage& package) {
  XpsStructure structure;
  if (package.Find("/_rels/.rels") == nullptr) {
    throw PackageError("not an XPS document: the package has no relationships (/_rels/.rels)");
  }
  std::uint64_t representations = 0;
  std::string externalLast;  // the target of the last fixed representation, when it is external
  for (const Relationship& relationship : package.Relationships("/")) {
    // External relationships have no part to read. Only a fixed representation among them matters,
    // because it still counts when deciding which one is last; an external thumbnail or discard
    // control is ignored.
    if (relationship.external) {
      if (KindOf(relationship) == RelationshipKind::FixedRepresentation) {
        ++representations;
        externalLast = relationship.target;
      }
      continue;
    }
    switch (KindOf(relationship)) {
      case RelationshipKind::FixedRepresentation:
        // The last one: MuPDF and libgxps both print the sequence the last one names.
        ++representations;
        // A later representation inside the package overrides an external one. External then
        // internal prints the internal one with a warning that there are 2; internal then external
        // throws below.
        externalLast.clear();
        structure.sequence = relationship.targetPart;
        structure.openXps = relationship.type.rfind(kOpenXps, 0) == 0;
        break;
      case RelationshipKind::Thumbnail:
        structure.thumbnail = relationship.targetPart;
        break;
      case RelationshipKind::DiscardControl:
        structure.discardControl = relationship.targetPart;
        break;
      default:
        break;
    }
  }
  if (!externalLast.empty()) {
    // What other readers would print is outside the package: they print nothing, and printing
    // an earlier one instead would be a job of our own choosing.
    throw PackageError("the last fixed representation relationship in /_rels/.rels, which other XPS readers "
                       "print, is external (" + externalLast + "), no part of the package");
  }
  if (structure.sequence.empty()) {
    throw PackageError("not an XPS document: no fixed representation relationship in /_rels/.rels");
  }
  // The reference is valid only if the part exists and has the sequence's content type, so this
  // comes before any markup is read.
  const PackagePart& sequence = RequirePart(package, structure.sequence, "/_rels/.rels", PartKind::Sequence);
  structure.sequence = sequence.name;
  if (representations > 1) {
    structure.warnings.push_back("/_rels/.rels has " + std::to_string(representations) +
                                 " fixed representation relationships; the last, to " + sequence.name +
                                 ", is printed, as other XPS readers take it, and the others are left out");
  }
  structure.sequenceTicket = TicketOf(package.Relationships(sequence.name));
  // A document may be named once only, while a page may be named repeatedly, so pages are counted
  // in `namings` instead.
  std::set<std::string> seen{PartKey(sequence.name)};
  // Each page's namings, and the repeated ones in the order they were first repeated.
  std::map<std::string, std::uint64_t> namings;
  std::vector<std::pair<std::string, std::string>> repeated;  // key, name
  // Both totals start from what the package really holds, and grow only with repeats. A page of
  // 1,000 bytes named three times adds 2 parts and 2,000 bytes.
  std::uint64_t parts = package.PartCount();
  std::uint64_t bytes = package.TotalSize();
  for (const std::string& source : Sources(package, sequence, "FixedDocumentSequence", "DocumentReference", "Source")) {
    const PackagePart& document = RequirePart(package, source, sequence.name, PartKind::Document);
    if (!seen.insert(PartKey(document.name)).second) {
      throw PackageError("reference cycle: " + sequence.name + " names the document " + document.name + " twice");
    }
    DocumentEntry entry;
    entry.name = document.name;
    entry.ticket = TicketOf(package.Relationships(document.name));
    for (const std::string& pageName : Sources(package, document, "FixedDocument", "PageContent", "Source")) {
      const PackagePart& page = RequirePart(package, pageName, document.name, PartKind::Page);
      std::string key = PartKey(page.name);
      // A key not yet in the map starts at 0, so the first naming makes this 1 and costs nothing
      // extra.
      std::uint64_t& count = namings[key];
      if (++count > 1) {
        // Printed again, the page costs what a copy of it would: the limits hold as for one.
        if (count == 2) {
          // Only at the second naming, so a page named five times is still listed, and warned of,
          // once.
          repeated.emplace_back(key, page.name);
        }
        if (++parts > package.Limits().maxParts) {
          throw PackageError("the documents name more pages (repeats counted) than the limit of " +
                             std::to_string(package.Limits().maxParts) + " parts");
        }
        bytes += page.size;
        if (bytes > package.Limits().maxTotalSize) {
          throw PackageError("the documents name their pages (repeats counted as copies) to more than " +
                             std::to_string(package.Limits().maxTotalSize) + " bytes uncompressed, the limit");
        }
      }
      // Added for repeats too: the list is the printing order, not a set.
      entry.pages.push_back(page.name);
    }
    structure.pages += entry.pages.size();
    structure.documents.push_back(std::move(entry));
  }
  // A document without pages is let through and adds nothing to the page count; a sequence without
  // documents is not.
  if (structure.documents.empty()) {
    throw PackageError("part " + sequence.name + ": no documents");
  }
  // Done after the last document, when the counts are final. The key is moved away last because
  // the warning still looks up its count.
  for (auto& [key, name] : repeated) {
    structure.warnings.push_back("the page " + name + " is named " + std::to_string(namings[key]) +
                                 " times by the documents; it is printed each time");
    structure.repeatedPages.insert(std::move(key));
  }
  return structure;
}

// A fresh walk for each call, so the dictionary limit applies per page and a resource shared by
// two pages is reported for both.
PageContents ReadPageContents(const InputPackage& package, const std::string& page, const Bytes& markup) {
  return ResourceWalk(package, page).Run(markup);
}

// Returns the SentinelPage and Target of the first Discard directly under the root, as written and
// unresolved. The scan still runs to the end, so malformed markup after that element throws.
std::pair<std::string, std::string> ReadDiscardControl(const Bytes& content, const std::string& partName,
                                                       const PackageLimits& limits) {
  // Optional, so that a first Discard with neither attribute still counts as the first and a
  // later, complete one does not replace it.
  std::optional<std::pair<std::string, std::string>> first;
  ScanXml(content, partName, limits, [&](const XmlElement& node) {
    if (node.depth == 0 && node.localName != "DiscardControl") {
      throw PackageError("part " + partName + ": the root element is not DiscardControl");
    }
    if (node.depth == 1 && node.localName == "Discard" && !first) {
      first.emplace(node.Attribute("SentinelPage").value_or(""), node.Attribute("Target").value_or(""));
    }
  });
  // No Discard at all gives two empty strings, the same as one without attributes.
  return first.value_or(std::pair<std::string, std::string>{});
}

}  // namespace host::package
