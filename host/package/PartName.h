// Part names of an OPC package: validation, equivalence, relative references, relationship parts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host::package {

// A ZIP entry name as a part name ("Documents/1/1.fpage" -> "/Documents/1/1.fpage"). Throws
// PackageError for names that are not part names: empty segments, "." or "..", a backslash,
// an absolute path, control characters, a bad or forbidden percent-encoding (%2F, %5C).
std::string PartNameFromEntry(std::string_view entryName);
// Checks a part name that begins with "/" (as a filter hands it back) by the same rules.
void CheckPartName(std::string_view partName);

// Names are the same part when they are equal after percent-decoding and ASCII case folding.
std::string PartKey(std::string_view partName);
// The same comparison without making the keys, and a hash that agrees with it.
bool EquivalentPartNames(std::string_view a, std::string_view b);
std::uint64_t PartKeyHash(std::string_view partName);

// The part a relative or absolute reference names from the part `base`, dot segments
// removed (at most up to the root), without query or fragment; nullopt for a reference with a
// scheme (an external address) or an empty one.
std::optional<std::string> ResolveReference(std::string_view base, std::string_view reference);

// "/a/b.fpage" -> "/a/_rels/b.fpage.rels"; "/" (the package) -> "/_rels/.rels".
std::string RelationshipsPartName(std::string_view source);
// Whether the part is a relationships part ("…/_rels/….rels"), by part-name equivalence: in
// any case, percent-encoded or not.
bool IsRelationshipsPartName(std::string_view partName);
// Whether the name is the content-types stream's ("/[Content_Types].xml"), by the same
// equivalence: the stream is no part, and a part of an equivalent name would be a second one.
bool IsContentTypesStreamName(std::string_view partName);
// The extension of the last segment, lower case, without the dot; empty when there is none.
std::string Extension(std::string_view partName);

}  // namespace host::package
