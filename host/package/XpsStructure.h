// XpsStructure: what an XPS package holds: its sequence, documents, pages, tickets and page resources.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/package/InputPackage.h"

namespace host::package {

// Relationship types, in the 2005 form or the OpenXPS one.
enum class RelationshipKind { FixedRepresentation, PrintTicket, RequiredResource, DiscardControl, Thumbnail, Other };
RelationshipKind KindOf(const Relationship& relationship);
// The type of that kind in the package's own form (the form of its fixed representation).
std::string RelationshipType(RelationshipKind kind, bool openXps);

// What a part is to the filter, by content type.
enum class PartKind { Sequence, Document, Page, Image, Font, ColorProfile, ResourceDictionary, PrintTicket,
                      DiscardControl, Other };
PartKind KindOf(std::string_view contentType);
bool IsStructural(PartKind kind);

inline constexpr char kPrintTicketContentType[] = "application/vnd.ms-printing.printticket+xml";
inline constexpr char kRelationshipsContentType[] = "application/vnd.openxmlformats-package.relationships+xml";

struct DocumentEntry {
  std::string name;
  std::string ticket;                 // the part, or empty
  std::vector<std::string> pages;
};

struct XpsStructure {
  bool openXps = false;
  std::string sequence;
  std::string sequenceTicket;
  std::vector<DocumentEntry> documents;
  std::string thumbnail;              // the package's thumbnail part, or empty
  std::string discardControl;         // the discard control part, or empty
  std::uint64_t pages = 0;             // as the documents name them, each naming once
  // Pages that the documents name more than once (by part key): each naming is printed, and
  // the output, which can hold a part once, keeps what was written for the first.
  std::set<std::string> repeatedPages;
  // The faults gone past in reading it, one line each.
  std::vector<std::string> warnings;
};

// Reads the package's relationships, the sequence and its documents (not the pages); throws
// PackageError for a package that is no XPS document or whose structure is broken. Of
// several fixed representation relationships the last is the job, as other XPS readers
// take it. A page named more than once is printed each time; each naming after the first
// counts against the limits as a copy of the page would (a part more, and its size).
XpsStructure ReadStructure(const InputPackage& package);

struct PageResource {
  const PackagePart* part;
  PartKind kind;                      // Image, Font, ColorProfile or ResourceDictionary
};

struct PageContents {
  std::string ticket;                 // the page's print ticket part, or empty
  std::vector<PageResource> resources;  // each once, in the order first named
  // What the page, its relationships or its dictionaries name that the package does not hold:
  // the page goes on without them, as other readers draw it. Each once, with who named it.
  // A dictionary the markup uses is not among them: no reader draws the page without it, and
  // ReadPageContents throws PackageError.
  std::vector<std::pair<std::string, std::string>> missing;  // part, referrer
};

// A page's ticket and resources: its required-resource relationships and what its markup names
// (images, fonts, colour profiles, resource dictionaries and what those name in turn).
PageContents ReadPageContents(const InputPackage& package, const std::string& page, const Bytes& markup);

// The first Discard entry of a discard control part (empty names when it has none).
std::pair<std::string, std::string> ReadDiscardControl(const Bytes& content, const std::string& partName,
                                                       const PackageLimits& limits);

}  // namespace host::package
