// Packages copied through the reader and the writer with nothing changed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#include "host/package/InputPackage.h"
#include "host/package/PartName.h"
#include "host/package/tests/PackageTestSupport.h"

namespace host::package::testing {
namespace {

// The logical parts of a package: interleaved pieces joined, names as part names.
std::map<std::string, std::string> LogicalParts(const std::filesystem::path& path) {
  std::map<std::string, std::string> parts;
  // The inner map is keyed by number, not by name, so the pieces join in numeric order: as text,
  // [10] would come before [2].
  std::map<std::string, std::map<int, std::string>> pieces;
  for (auto& [name, content] : ReadZip(path)) {
    // The last "/[" splits an interleaved name: "Pages/1.fpage/[3].piece" gives the part
    // "Pages/1.fpage" and the number 3, since atoi stops at the "]". A ".last.piece" ending passes
    // the same test. A plain "[Content_Types].xml" has no slash before its bracket and stays a
    // part of its own.
    std::size_t bracket = name.rfind("/[");
    if (bracket != std::string::npos && name.size() > 6 && name.compare(name.size() - 6, 6, ".piece") == 0) {
      int number = std::atoi(name.c_str() + bracket + 2);
      pieces[name.substr(0, bracket)][number] = content;
    } else {
      parts[name] = content;
    }
  }
  for (auto& [name, byNumber] : pieces) {
    for (auto& [number, content] : byNumber) {
      parts[name] += content;
    }
  }
  return parts;
}

// The size check comes first so that the subtraction cannot wrap round for a name shorter than
// five characters.
bool IsRelationships(const std::string& name) { return name.size() > 5 && name.substr(name.size() - 5) == ".rels"; }

class SampleRoundTrip : public ::testing::TestWithParam<const char*> {};

// Copies a sample through a job, then compares twice: first the raw parts of both ZIPs, then what
// InputPackage makes of each, for content types and relationships.
TEST_P(SampleRoundTrip, EveryPartComesOutWithTheSameContent) {
  Scratch scratch;
  std::filesystem::path in = Sample(GetParam());
  std::filesystem::path out = scratch / "out.xps";
  std::unique_ptr<PackageJob> job = PackageJob::Open(in, out);
  ASSERT_EQ(Pump(*job), 0) << job->Error().value_or("");
  job->Commit();
  EXPECT_EQ(job->Stats().pagesSent, job->Stats().pagesTotal);
  EXPECT_GT(job->Stats().pagesTotal, 0u);
  EXPECT_EQ(job->Stats().bytesOut, std::filesystem::file_size(out));

  std::map<std::string, std::string> before = LogicalParts(in);
  std::map<std::string, std::string> after = LogicalParts(out);
  // Read once more as a list, because the maps above are sorted by name and lose the order of the
  // entries.
  std::vector<std::pair<std::string, std::string>> entries = ReadZip(out);
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "[Content_Types].xml");
  EXPECT_EQ(entries[1].first, "_rels/.rels");
  for (const auto& [name, content] : entries) {
    EXPECT_EQ(name.find(".piece"), std::string::npos) << "the output is not interleaved: " << name;
  }
  // This pass finds parts that were added or changed, and the next finds parts that were lost.
  // Content types and .rels parts are left out of both, as their bytes may differ while meaning
  // the same; they are compared by meaning further down.
  for (const auto& [name, content] : after) {
    if (name == "[Content_Types].xml" || IsRelationships(name)) {
      continue;
    }
    auto found = before.find(name);
    ASSERT_NE(found, before.end()) << name << " is not in the input";
    EXPECT_EQ(found->second, content) << name;
  }
  for (const auto& [name, content] : before) {
    if (name != "[Content_Types].xml" && !IsRelationships(name) && after.count(name) == 0) {
      ADD_FAILURE() << name << " was lost";
    }
  }
  EXPECT_EQ(scratch.Files(), std::vector<std::string>{"out.xps"}) << "no temporary file is left";

  // Every relationship of the input is in the copy, by type and the part it names, and each
  // part keeps its content type.
  std::shared_ptr<InputPackage> original = InputPackage::Open(in, PackageLimits{});
  std::shared_ptr<InputPackage> copy = InputPackage::Open(out, PackageLimits{});
  for (const auto& [name, content] : before) {
    // ZIP entry names have no leading slash and part names do, hence the "/" put in front. An
    // entry for which Find gives null in the input is not compared.
    const PackagePart* part = original->Find("/" + name);
    if (name == "[Content_Types].xml" || part == nullptr) {
      continue;
    }
    ASSERT_NE(copy->Find(part->name), nullptr) << part->name;
    EXPECT_EQ(copy->Find(part->name)->contentType, part->contentType) << part->name;
    // A .rels part has its content type compared but is not asked for relationships of its own.
    if (IsRelationships(name)) {
      continue;
    }
    // A set, so neither the order of the relationships nor repeats matter. Both sides build the
    // key alike: the target as written for an external relationship, otherwise the part it names,
    // so another way of writing the same reference still matches.
    std::set<std::pair<std::string, std::string>> kept;
    for (const Relationship& relationship : copy->Relationships(part->name)) {
      kept.emplace(relationship.type, PartKey(relationship.external ? relationship.target : relationship.targetPart));
    }
    for (const Relationship& relationship : original->Relationships(part->name)) {
      EXPECT_EQ(kept.count({relationship.type,
                            PartKey(relationship.external ? relationship.target : relationship.targetPart)}),
                1u)
          << part->name << " -> " << relationship.target;
    }
  }
  // The package's own relationships belong to no part, so the loop above does not reach them. The
  // check runs from the input to the copy: one that was lost fails here, an additional one in the
  // copy does not.
  for (const Relationship& relationship : original->Relationships("/")) {
    bool found = false;
    for (const Relationship& copied : copy->Relationships("/")) {
      found = found || (copied.type == relationship.type && copied.targetPart == relationship.targetPart);
    }
    EXPECT_TRUE(found) << "/_rels/.rels -> " << relationship.target;
  }
}

std::string FileContent(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Gives 0 when the command succeeds. A program that is not installed also gives a non-zero status,
// so the assertions below fail without it.
int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Both renderers on this machine read the copy, and draw its first page as they draw the
// input's (libgxps cannot read 34202.xps itself, but must read our copy of it).
TEST_P(SampleRoundTrip, RenderersDrawTheCopyAsTheInput) {
  Scratch scratch;
  std::filesystem::path in = Sample(GetParam());
  std::filesystem::path out = scratch / "out.xps";
  std::unique_ptr<PackageJob> job = PackageJob::Open(in, out);
  ASSERT_EQ(Pump(*job), 0) << job->Error().value_or("");
  job->Commit();
  std::string dir = scratch.Dir().string();
  // The same program with the same page and resolution draws both files, which is why the two PNGs
  // can be compared byte by byte.
  ASSERT_EQ(Shell("mutool draw -q -r 36 -o " + dir + "/in-mu.png " + in.string() + " 1"), 0);
  ASSERT_EQ(Shell("mutool draw -q -r 36 -o " + dir + "/out-mu.png " + out.string() + " 1"), 0);
  EXPECT_EQ(FileContent(scratch / "in-mu.png"), FileContent(scratch / "out-mu.png"));
  // The copy must be readable for every sample, so this is asserted before the input is tried; the
  // input may fail, but only for the one sample named below.
  ASSERT_EQ(Shell("xpstopng -f 1 -l 1 -r 36 " + out.string() + " " + dir + "/out-gx"), 0);
  if (Shell("xpstopng -f 1 -l 1 -r 36 " + in.string() + " " + dir + "/in-gx") == 0) {
    EXPECT_EQ(FileContent(scratch / "in-gx-1.png"), FileContent(scratch / "out-gx-1.png"));
  } else {
    EXPECT_EQ(std::string(GetParam()), "34202.xps") << "libgxps reads the input too";
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleRoundTrip,
                         ::testing::Values("34202.xps", "37112.xps", "email.xps", "PAGEJAVA-141.xps", "transforms.xps"),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "PAGEJAVA-141.xps" becomes "PAGEJAVA_141_xps".
                           std::string name = info.param;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace host::package::testing
