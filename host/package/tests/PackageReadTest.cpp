// Reading packages: part names, content types, relationships, pieces, document order, bad input.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <functional>

#include "host/memory/Ref.h"
#include "host/memory/Text.h"
#include "host/package/InputPackage.h"
#include "host/package/PartName.h"
#include "host/package/XpsStructure.h"
#include "host/package/tests/PackageTestSupport.h"
#include "pipeline/DocumentFlow.h"

namespace host::package::testing {
namespace {

using host::memory::FromBstr;
using host::memory::Ref;
using host::memory::Utf8;

// Takes the entries by value, so the caller's package stays whole and can be the base of further
// variants. Names are compared byte for byte, with no folding of case. A name that matches nothing
// gives the same package back, and the entries that remain keep their order.
std::vector<Entry> Without(std::vector<Entry> entries, const std::string& name) {
  entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == name; }),
                entries.end());
  return entries;
}

// Changes the content in place, so the entry keeps its position in the archive and its other
// fields. It does not add an entry: a name that matches nothing leaves the package unchanged
// without a word, so a misspelt name here makes a test run on the good package.
std::vector<Entry> Replaced(std::vector<Entry> entries, const std::string& name, const std::string& content) {
  for (Entry& entry : entries) {
    if (entry.name == name) {
      entry.content = content;
    }
  }
  return entries;
}

// A relationships part of `body`, and one relationship in it.
std::string Rels(const std::string& body) {
  return "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + body +
         "</Relationships>";
}
// The values go into the markup as they stand, without escaping, so they must hold no quotes,
// ampersands or angle brackets. No TargetMode is written, which makes the relationship internal;
// an external one has to be spelled out by the test.
std::string Rel(const std::string& id, const std::string& type, const std::string& target) {
  return "<Relationship Id=\"" + id + "\" Type=\"" + type + "\" Target=\"" + target + "\"/>";
}

// The content of the first entry of exactly this name. An absent entry and an empty one both give
// an empty string. Callers that then insert before a closing tag depend on the entry being there:
// find would give npos, and insert at npos throws std::out_of_range.
std::string Content(const std::vector<Entry>& entries, const std::string& name) {
  for (const Entry& entry : entries) {
    if (entry.name == name) return entry.content;
  }
  return {};
}

// The entries with a content type for resource dictionaries.
std::vector<Entry> WithDictionaryType(std::vector<Entry> entries) {
  std::string types = Content(entries, "[Content_Types].xml");
  // Inserted before the closing tag, so that the types the package already declares stay in force
  // beside the new one.
  types.insert(types.find("</Types>"), "<Default Extension=\"dict\" "
                                       "ContentType=\"application/vnd.ms-package.xps-resourcedictionary+xml\"/>");
  return Replaced(entries, "[Content_Types].xml", types);
}

// Names a delivered part for comparison. The first object a job delivers stands for the whole
// document and has no IPartBase, so a failed query is an expected answer here, not an error, and
// gets a fixed label.
std::string UriOf(IUnknown* part) {
  Ref<IPartBase> base;
  if (FAILED(part->QueryInterface(IID_IPartBase, base.PutVoid()))) {
    return "(document)";
  }
  BSTR uri = nullptr;
  base->GetUri(&uri);
  std::string name = Utf8(FromBstr(uri));
  // The string belongs to the caller of GetUri. It is freed only after its text has been converted
  // into `name`.
  SysFreeString(uri);
  return name;
}

// Reads a part's stream to its end. The checks are EXPECT and not ASSERT because ASSERT returns
// without a value, which a function returning a string does not allow.
std::string ReadAll(IPartBase* part) {
  Ref<IPrintReadStream> stream;
  EXPECT_EQ(part->GetStream(stream.Put()), S_OK);
  std::string content;
  char buffer[4096];
  while (true) {
    ULONG read = 0;
    BOOL eof = FALSE;
    EXPECT_EQ(stream->ReadBytes(buffer, sizeof buffer, &read, &eof), S_OK);
    // Appended before the end is tested, because one call may both deliver the last bytes and
    // report the end.
    content.append(buffer, read);
    // A read of nothing also ends the loop; otherwise a stream that neither gives bytes nor
    // reports its end would keep it running for good.
    if (eof || read == 0) return content;
  }
}

TEST(PartNameTest, EquivalenceResolutionAndRefusedNames) {
  // Two names are one part when their keys are equal, whatever the case of their letters and
  // whether a character is written plainly or percent-encoded: "%20" and a space give the same
  // key.
  EXPECT_EQ(PartKey("/Documents/1/Pages/1.FPAGE"), PartKey("/documents/1/pages/1.fpage"));
  EXPECT_EQ(PartKey("/Resources/a%20b.PNG"), PartKey("/resources/A B.png"));
  EXPECT_NE(PartKey("/Resources/a.png"), PartKey("/Resources/b.png"));
  // The comparison without keys agrees with the keys, and so does the hash.
  for (auto [a, b] : std::vector<std::pair<const char*, const char*>>{{"/A%42c.xml", "/abC.XML"},
                                                                      {"/a%2", "/A%2"},
                                                                      {"/a.png", "/a.pn"},
                                                                      {"/%C3%A9.png", "/\xC3\xA9.PNG"},
                                                                      {"/x%41", "/xa%"}}) {
    SCOPED_TRACE(std::string(a) + " " + b);
    // Only agreement is asked for, not which answer is right, so a pair may be equivalent or not.
    // What must not happen is that a lookup by key and a direct comparison treat the same two
    // names differently.
    EXPECT_EQ(EquivalentPartNames(a, b), PartKey(a) == PartKey(b));
    // Equal keys must have equal hashes, or a hashed lookup would miss an equivalent name. Unequal
    // keys may collide, so nothing is asked of them.
    if (PartKey(a) == PartKey(b)) {
      EXPECT_EQ(PartKeyHash(a), PartKeyHash(b));
    }
  }

  struct Row { const char* base; const char* reference; const char* resolved; };
  // From /Documents/1/Pages/ three steps up reach the root, and the fourth ".." of the second row
  // stays there instead of failing. A fragment such as "#1" is cut off, since it points into the
  // part and is not in its name.
  for (const Row& row : std::vector<Row>{{"/Documents/1/Pages/1.fpage", "../Resources/a.png", "/Documents/1/Resources/a.png"},
                                          {"/Documents/1/Pages/1.fpage", "../../../../x.png", "/x.png"},
                                          {"/Documents/1/Pages/1.fpage", "/Fonts/f.odttf#1", "/Fonts/f.odttf"},
                                          {"/Documents/1/Pages/1.fpage", "./a.png", "/Documents/1/Pages/a.png"},
                                          {"/", "FixedDocumentSequence.fdseq", "/FixedDocumentSequence.fdseq"}}) {
    // A reference that resolves to nothing is shown as "(none)", so the row fails with a readable
    // difference and the remaining rows still run.
    EXPECT_EQ(ResolveReference(row.base, row.reference).value_or("(none)"), row.resolved) << row.reference;
  }
  // A reference with a scheme or a host leads out of the package. It gives no name at all, and
  // does not throw.
  EXPECT_FALSE(ResolveReference("/a.fpage", "http://example.com/x.png"));
  EXPECT_FALSE(ResolveReference("/a.fpage", "//host/x.png"));

  // Entry names are judged more strictly than references: "a/./b.xml" is refused, while "./a.png"
  // as a reference is tidied up. Encoded separators and dots (%2F, %5c, %2e%2e) are refused like
  // plain ones, so that decoding later cannot turn one segment into two or into a step upwards.
  for (const char* bad : {"../evil.xml", "a/../../b.xml", "a\\b.xml", "a//b.xml", "a/./b.xml", "a%2Fb.xml",
                          "a%5cb.xml", "a%zzb.xml", "a/b.", "a/%2e%2e/b.xml", "", "a\x01.xml"}) {
    EXPECT_THROW(PartNameFromEntry(bad), PackageError) << bad;
  }
  // A part name has its leading slash and an archive entry has none; PartNameFromEntry adds it as
  // it converts one to the other.
  EXPECT_THROW(CheckPartName("relative.xml"), PackageError);
  EXPECT_EQ(PartNameFromEntry("Documents/1/Pages/1.fpage"), "/Documents/1/Pages/1.fpage");
  EXPECT_EQ(RelationshipsPartName("/Documents/1/Pages/1.fpage"), "/Documents/1/Pages/_rels/1.fpage.rels");
  // The package itself is the source "/", whose last segment is empty, which leaves ".rels" as the
  // whole file name.
  EXPECT_EQ(RelationshipsPartName("/"), "/_rels/.rels");
  EXPECT_EQ(Extension("/Resources/Images/1.JPG"), "jpg");
}

// The parts in delivery order, each page with its ticket and resources as "uri=content type".
std::vector<std::string> Delivered(PackageJob& job) {
  // Drains the reader. The list ends either with the last part or, when a call fails, with one
  // "failed: " line that holds the job's error, so a test can compare success and failure in the
  // same way.
  std::vector<std::string> lines;
  while (true) {
    Ref<IUnknown> part;
    HRESULT hr = job.Reader()->GetXpsPart(part.Put());
    if (FAILED(hr)) {
      lines.push_back("failed: " + job.Error().value_or("?"));
      return lines;
    }
    // Success with no part is the end of the package; a failure has been dealt with above.
    if (!part) return lines;
    std::string line = UriOf(part.Get());
    Ref<IFixedPage> page;
    if (SUCCEEDED(part->QueryInterface(IID_IFixedPage, page.PutVoid()))) {
      Ref<IPartPrintTicket> ticket;
      // A page without a ticket simply gets no "ticket" in its line, so the expected lines also
      // say which pages have one.
      if (page->GetPrintTicket(ticket.Put()) == S_OK) line += " ticket " + UriOf(ticket.Get());
      Ref<IXpsPartIterator> iterator;
      EXPECT_EQ(page->GetXpsPartIterator(iterator.Put()), S_OK);
      for (; !iterator->IsDone(); iterator->Next()) {
        BSTR uri = nullptr;
        Ref<IUnknown> resource;
        iterator->Current(&uri, resource.Put());
        line += " resource " + Utf8(FromBstr(uri));
        Ref<IPartImage> image;
        // Only images give a content type here. Any other resource, a font or a dictionary for
        // instance, is listed by its name alone.
        if (SUCCEEDED(resource->QueryInterface(IID_IPartImage, image.PutVoid()))) {
          BSTR type = nullptr;
          image->GetImageProperties(&type);
          line += "=" + Utf8(FromBstr(type));
          SysFreeString(type);
        }
        // Each resource the iterator gives must also be found by asking the page for its name. For
        // this second use the name is kept, and freed only afterwards.
        Ref<IUnknown> same;
        EXPECT_EQ(page->GetPagePart(uri, same.Put()), S_OK);
        SysFreeString(uri);
      }
    }
    lines.push_back(line);
  }
}

TEST(PackageReadTest, PartsComeInDocumentOrderWithTicketsAndResources) {
  Scratch scratch;
  std::vector<Entry> entries = SmallPackage(2);
  // [Content_Types].xml last, and the extension's Default matched whatever its case.
  std::rotate(entries.begin(), entries.begin() + 1, entries.end());
  std::unique_ptr<PackageJob> job = PackageJob::Open(scratch.Zip("in.xps", entries), scratch / "out.xps");
  // The pages are already counted when Open returns, before any part has been asked for.
  EXPECT_EQ(job->Stats().pagesTotal, 2u);
  // The image that both pages use is listed with each of them; being delivered with the first page
  // does not take it from the second.
  EXPECT_EQ(Delivered(*job),
            (std::vector<std::string>{
                "(document)", "/FixedDocumentSequence.fdseq", "/Documents/1/FixedDocument.fdoc",
                "/Documents/1/Pages/1.fpage ticket /Documents/1/Page1_PT.xml resource /Resources/shared.png=image/png",
                "/Documents/1/Pages/2.fpage ticket /Documents/1/Page2_PT.xml resource /Resources/shared.png=image/png"}));
}

TEST(PackageReadTest, OverridesWinAndRelationshipsResolveAgainstTheirSource) {
  Scratch scratch;
  std::vector<Entry> entries = SmallPackage(1);
  std::string types = Content(entries, "[Content_Types].xml");
  // The part name is written in capitals, while the entry is Resources/shared.png, so the Override
  // is found only if names are compared by equivalence. It has to beat the Default for the png
  // extension, which would give image/png.
  types.insert(types.find("</Types>"), "<Override PartName=\"/RESOURCES/SHARED.PNG\" ContentType=\"image/x-special\"/>");
  entries = Replaced(entries, "[Content_Types].xml", types);
  // The page names a resource only by a relationship, relative to itself.
  entries = Replaced(entries, "Documents/1/Pages/_rels/1.fpage.rels",
                     "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                     "<Relationship Id=\"A\" Type=\"http://schemas.microsoft.com/xps/2005/06/required-resource\" "
                     "Target=\"../../../Resources/Font.odttf\"/></Relationships>");
  // The relationship's target is resolved against the page, not against the _rels folder that
  // holds it. From /Documents/1/Pages/ three steps up give /Resources/Font.odttf; from
  // /Documents/1/Pages/_rels/ they would give /Documents/Resources/Font.odttf, which is not there.
  entries.push_back({"Resources/Font.odttf", "font bytes"});
  types.insert(types.find("</Types>"),
               "<Default Extension=\"ODTTF\" ContentType=\"application/vnd.ms-package.obfuscated-opentype\"/>");
  // `types` still holds the Override added earlier, so this second replacement carries both
  // changes.
  entries = Replaced(entries, "[Content_Types].xml", types);
  std::unique_ptr<PackageJob> job = PackageJob::Open(scratch.Zip("in.xps", entries), scratch / "out.xps");
  std::vector<std::string> lines = Delivered(*job);
  ASSERT_EQ(lines.size(), 4u);
  // The resource named by a relationship comes before the one named by the markup. No ticket is
  // listed, because the new relationships part no longer names one.
  EXPECT_EQ(lines[3],
            "/Documents/1/Pages/1.fpage resource /Resources/Font.odttf resource /Resources/shared.png=image/x-special");
}

TEST(PackageReadTest, InterleavedPiecesInAnyOrderStoredOrDeflatedMakeOnePart) {
  Scratch scratch;
  std::vector<Entry> entries = SmallPackage(1);
  const std::string page = Content(entries, "Documents/1/Pages/1.fpage");
  entries = Without(entries, "Documents/1/Pages/1.fpage");
  // The last piece runs from 2 * third to the end and so takes up the remainder: for 331 bytes,
  // third is 110 and the pieces have 110, 110 and 111 bytes.
  std::size_t third = page.size() / 3;
  // Pieces out of order, a part's pieces mixed with other entries, named in another case.
  entries.insert(entries.begin() + 2, {"Documents/1/Pages/1.fpage/[2].last.piece", page.substr(2 * third), false});
  // The pieces differ in their third field, so one part is put together from both stored and
  // deflated data.
  entries.insert(entries.begin() + 5, {"Documents/1/Pages/1.fpage/[0].piece", page.substr(0, third), true});
  entries.push_back({"Documents/1/Pages/1.FPAGE/[1].PIECE", page.substr(third, third), false});
  std::unique_ptr<PackageJob> job = PackageJob::Open(scratch.Zip("in.xps", entries), scratch / "out.xps");
  IXpsDocumentProvider* reader = job->Reader();
  Ref<IUnknown> part;
  // The document, the sequence, the fixed document and then the page: after four calls `part`
  // holds the page.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(reader->GetXpsPart(part.Put()), S_OK) << job->Error().value_or("");
  }
  Ref<IFixedPage> fixedPage;
  ASSERT_EQ(part->QueryInterface(IID_IFixedPage, fixedPage.PutVoid()), S_OK);
  // Compared with the whole original markup, so a piece lost, doubled or joined in the wrong order
  // shows.
  EXPECT_EQ(ReadAll(fixedPage.Get()), page);
}

// Every bad input is a PackageError with one clear line, and no file is written.
TEST(PackageReadTest, BadInputFailsWithOneLineAndWritesNothing) {
  const std::vector<Entry> good = SmallPackage(1);
  std::string rels = Content(good, "Documents/1/Pages/_rels/1.fpage.rels");
  // Works on a copy of `good`, so that each row has exactly one fault and its message can come
  // from nothing else.
  auto withEntry = [&](const Entry& extra) {
    std::vector<Entry> entries = good;
    entries.push_back(extra);
    return entries;
  };
  struct Row {
    const char* name;
    std::vector<Entry> entries;
    std::string expected;     // in the message
    PackageLimits limits = {};
  };
  // Each of these changes one limit and leaves the others at their defaults, so the row that uses
  // it can run into that limit only.
  PackageLimits small;
  small.maxPartSize = 100;
  PackageLimits smallTotal;
  smallTotal.maxTotalSize = 1000;
  PackageLimits smallMarkup;
  smallMarkup.maxMarkupSize = 64;
  const std::string mebibyte(1 << 20, ' ');
  // Pieces of no more than the floor each, much more than it together.
  std::vector<Entry> interleavedBomb = Without(good, "Documents/1/Pages/1.fpage");
  // The first piece is the real page, and the blanks follow it. No single piece is over 1 MiB, so
  // the part is caught only if the sizes of its pieces are added up: about 3 MiB here.
  interleavedBomb.push_back({"Documents/1/Pages/1.fpage/[0].piece", Content(good, "Documents/1/Pages/1.fpage")});
  for (int i = 1; i <= 3; ++i) {
    interleavedBomb.push_back({"Documents/1/Pages/1.fpage/[" + std::to_string(i) + "].piece", mebibyte});
  }
  // An empty last piece closes the sequence. Without it the package would be refused for an
  // incomplete part, and the expansion would not be what is tested.
  interleavedBomb.push_back({"Documents/1/Pages/1.fpage/[4].last.piece", ""});
  // Parts of exactly the floor, each let be on its own.
  std::vector<Entry> floorSized = good;
  // Four parts of 1 MiB each. None is refused for itself, so the message expected is the one about
  // the package as a whole.
  for (int i = 0; i < 4; ++i) {
    floorSized.push_back({"Junk/" + std::to_string(i) + ".bin", mebibyte});
  }
  // `expected` is only a fragment of the message, chosen so that the row cannot pass on some other
  // fault. Rows that need values worked out below are pushed on afterwards.
  std::vector<Row> rows = {
      {"no relationships", Without(good, "_rels/.rels"), "no relationships"},
      {"no content types", Without(good, "[Content_Types].xml"), "[Content_Types].xml"},
      {"dangling ticket", Without(good, "Documents/1/Doc_PT.xml"), "dangling relationship"},
      {"missing page", Without(good, "Documents/1/Pages/1.fpage"), "/Documents/1/Pages/1.fpage"},
      {"cycle", Replaced(good, "Documents/1/FixedDocument.fdoc",
                         "<FixedDocument><PageContent Source=\"FixedDocument.fdoc\"/></FixedDocument>"),
       "reference cycle"},
      {"duplicate names", withEntry({"documents/1/PAGES/1.fpage", "x"}), "duplicate part name"},
      {"percent-encoded duplicate", withEntry({"Resources/%73hared.png", "x"}), "duplicate part name"},
      {"dot-dot entry", withEntry({"../evil.xml", "x"}), "\"..\""},
      {"backslash entry", withEntry({"Resources\\evil.xml", "x"}), "backslash"},
      {"absolute entry", withEntry({"/etc/evil.xml", "x"}), "absolute"},
      {"missing piece", withEntry({"Big.xml/[0].piece", "a"}), "Big.xml"},
      {"not well-formed", Replaced(good, "FixedDocumentSequence.fdseq", "<FixedDocumentSequence>"), "fdseq"},
      {"empty content types", Replaced(good, "[Content_Types].xml", ""), "part [Content_Types].xml: no root element"},
      {"empty relationships", Replaced(good, "_rels/.rels", ""), "part /_rels/.rels: no root element"},
      {"empty document", Replaced(good, "Documents/1/FixedDocument.fdoc", ""), "FixedDocument.fdoc: no root element"},
      {"doctype", Replaced(good, "_rels/.rels", "<!DOCTYPE x [<!ENTITY a \"b\">]>" + Content(good, "_rels/.rels")),
       "document type declaration"},
      {"bomb", withEntry({"Bomb.xml", std::string(20 << 20, ' ')}), "compression ratio"},
      {"part too large", good, "limit", small},
      {"package too large", withEntry({"Big.bin", std::string(2000, 'x'), false}), "limit", smallTotal},
      {"interleaved bomb", interleavedBomb, "part /Documents/1/Pages/1.fpage expands"},
      {"entries at the floor", floorSized, "the package expands"},
      {"markup too large", good, "more than the limit of 64 for markup", smallMarkup},
      {"relationship to a part without a content type",
       Replaced(withEntry({"Data/x.bin", "bytes"}), "Documents/1/Pages/_rels/1.fpage.rels",
                rels.substr(0, rels.find("</Relationships>")) +
                    "<Relationship Id=\"X\" Type=\"http://example.com/other\" Target=\"/Data/x.bin\"/></Relationships>"),
       "part /Data/x.bin has no content type"},
  };
  const std::string rr = "http://schemas.microsoft.com/xps/2005/06/required-resource";
  const std::string fr = "http://schemas.microsoft.com/xps/2005/06/fixedrepresentation";
  // A page named `times` times by its document.
  auto named = [&](int times) {
    // However often the page is named, the package holds it once. Only the markup of the document
    // grows, which is why such repeats have to be counted apart from the parts.
    std::string list;
    for (int i = 0; i < times; ++i) list += "<PageContent Source=\"Pages/1.fpage\"/>";
    return Replaced(good, "Documents/1/FixedDocument.fdoc", "<FixedDocument>" + list + "</FixedDocument>");
  };
  PackageLimits fewParts;
  fewParts.maxParts = 20;  // the package has 11
  PackageLimits fewBytes;
  fewBytes.maxTotalSize = 4000;  // the package is about 2,100 bytes, its page 330
  // The two references differ in form, one relative and one absolute in another case, yet both
  // lead to the same part. The repeat must be found by equivalence and not by comparing the text.
  rows.push_back({"a document named twice",
                  Replaced(good, "FixedDocumentSequence.fdseq",
                           "<FixedDocumentSequence><DocumentReference Source=\"Documents/1/FixedDocument.fdoc\"/>"
                           "<DocumentReference Source=\"/documents/1/FixedDocument.fdoc\"/></FixedDocumentSequence>"),
                  "names the document /Documents/1/FixedDocument.fdoc twice"});
  // Eleven namings alone are below the limit of 20, and so are the 11 parts. Only both taken
  // together pass it.
  rows.push_back({"a page named beyond the part limit", named(11), "more pages (repeats counted) than the limit of 20",
                  fewParts});
  // Seven pages of 330 bytes are 2,310, still below 4,000. Counted as copies on top of the package
  // they pass it: about 2,100 + 6 * 330 = 4,080.
  rows.push_back({"a page named beyond the size limit", named(7), "(repeats counted as copies) to more than 4000 bytes", fewBytes});
  // Other readers print the last fixed representation: one they cannot print is no job.
  rows.push_back({"the last of two fixed representations not in the package",
                  Replaced(good, "_rels/.rels", Rels(Rel("A", fr, "/FixedDocumentSequence.fdseq") +
                                                     Rel("B", fr, "/Gone.fdseq"))),
                  "dangling relationship in /_rels/.rels"});
  // This time the target is in the package but is a page, so the dangling check lets it through
  // and the refusal has to come from the kind of part it is.
  rows.push_back({"the last of two fixed representations a page",
                  Replaced(good, "_rels/.rels", Rels(Rel("A", fr, "/FixedDocumentSequence.fdseq") +
                                                     Rel("B", fr, "/Documents/1/Pages/1.fpage"))),
                  "reference cycle: /_rels/.rels names /Documents/1/Pages/1.fpage as a fixed document sequence"});
  // Spelled out by hand because Rel writes no TargetMode.
  rows.push_back({"the last of two fixed representations external",
                  Replaced(good, "_rels/.rels",
                           Rels(Rel("A", fr, "/FixedDocumentSequence.fdseq") +
                                "<Relationship Id=\"B\" Type=\"" + fr +
                                "\" Target=\"http://example.com/x.fdseq\" TargetMode=\"External\"/>")),
                  "is external (http://example.com/x.fdseq)"});
  std::vector<Entry> gap = withEntry({"Big.xml/[0].piece", "a"});
  // Here the last piece is present and the hole is in the middle, unlike the "missing piece" row,
  // where the sequence has a beginning but no last piece.
  gap.push_back({"Big.xml/[2].last.piece", "c"});
  rows.push_back({"gap in pieces", gap, "piece [1] is missing"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new directory for each row, so the list of files at the end can show nothing left by an
    // earlier one.
    Scratch scratch;
    std::filesystem::path in = scratch.Zip("in.xps", row.entries);
    try {
      PackageJob::Open(in, scratch / "out.xps", row.limits);
      // Reached only when Open throws nothing. An exception of any other type is not caught here
      // and fails the test by itself.
      ADD_FAILURE() << "opened";
    } catch (const PackageError& error) {
      std::string message = error.what();
      EXPECT_NE(message.find(row.expected), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    // Compared with the full list, so a temporary file left behind fails the row just as an output
    // file would.
    EXPECT_EQ(scratch.Files(), std::vector<std::string>{"in.xps"});
  }
}

// An entry whose data is encrypted, or compressed in a way no reader here knows, has no
// content to pass on: refused, whatever else tolerates. Its local header and its directory
// record say so alike.
TEST(PackageReadTest, AnEncryptedEntryOrOneOfAnUnknownMethodIsRefused) {
  // The flags and the compression method stand two bytes further on in a directory record than in
  // a local header, hence 6 and 8, 8 and 10. Bit 0 of the flags marks an encrypted entry. Only the
  // low byte is written, which is enough for both values.
  const struct {
    const char* name;
    std::size_t localAt, directoryAt;  // the field, in the local header and the directory record
    char value;
    const char* says;
  } rows[] = {
      {"encrypted", 6, 8, 1, "ZIP entry Documents/1/Pages/1.fpage is encrypted"},
      {"an unknown compression method", 8, 10, 19,
       "ZIP entry Documents/1/Pages/1.fpage uses an unsupported compression method (19)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HandZip zip;
    // The archive is built by hand so that single header fields can be set to values that an
    // ordinary ZIP writer would not produce for this data.
    std::vector<HandZip::Record> records = zip.AddAll(SmallPackage(1));
    const auto page = std::find_if(records.begin(), records.end(),
                                   [](const HandZip::Record& r) { return r.name == "Documents/1/Pages/1.fpage"; });
    ASSERT_NE(page, records.end());
    // Both places get the same value. If they differed, the entry could be refused for the
    // contradiction and not for what it declares.
    zip.Local(*page, row.localAt) = row.value;
    zip.Directory(records);
    // The directory follows the data, so the last occurrence of the name is the one in its
    // directory record. The name comes after 46 fixed bytes, so stepping back 46 gives the start
    // of the record.
    const std::size_t central = zip.bytes.rfind(page->name) - 46;
    // Makes sure that the step back landed on a directory record before a byte in it is changed.
    ASSERT_EQ(zip.bytes.substr(central, 4), std::string("PK\x01\x02", 4));
    zip.bytes[central + row.directoryAt] = row.value;
    Scratch scratch;
    try {
      PackageJob::Open(zip.Write(scratch / "in.xps"), scratch / "out.xps");
      ADD_FAILURE() << "opened";
    } catch (const PackageError& error) {
      // The whole message is compared here: it must name the entry and say which of the two
      // reasons applies.
      EXPECT_EQ(std::string(error.what()), row.says);
    }
  }
}

// Reads four bytes with the lowest first, beginning at the highest: 50 4B 05 06 gives 0x06054b50.
// The cast to unsigned char matters where char is signed, as a byte from 0x80 up would otherwise
// spread its sign over the whole value. The caller must make sure that four bytes are there.
std::uint32_t Le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The counterpart for writing: `size` bytes, lowest first, overwriting what stands there. 300 is
// 0x12C, so with size 2 it writes 2C 01. Higher bytes that do not fit are dropped, so the value
// must fit the field.
void PutLe(std::string& bytes, std::size_t at, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i, value >>= 8) bytes[at + i] = static_cast<char>(value & 0xFF);
}

// Central directory entries that all point at one entry's data: each names no more than it
// holds, and the file holds it once.
TEST(PackageReadTest, EntriesSharingTheirDataAreABomb) {
  Scratch scratch;
  std::vector<Entry> entries = SmallPackage(1);
  // One mebibyte of blanks, a size that does not get a part refused by itself. The name has three
  // digits, so that copies of its record can be renamed without changing its length.
  entries.push_back({"Junk/000.bin", std::string(1 << 20, ' ')});
  std::filesystem::path in = scratch.Zip("in.xps", entries);
  std::string bytes;
  {
    std::ifstream file(in, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(file), {});
  }
  // The end of central directory record (libzip writes no comment), then the last entry of
  // the directory: the one added last.
  std::size_t end = bytes.size() - 22;
  // The record is 22 bytes long when no comment follows it. The signature confirms this before any
  // field is read from it.
  ASSERT_EQ(Le32(bytes, end), 0x06054b50u);
  // The field at 16 is where the directory starts in the file. It serves to check that the
  // signature found next lies in the directory and is not a chance match in the data.
  std::size_t directory = Le32(bytes, end + 16);
  std::size_t last = bytes.rfind(std::string("PK\x01\x02", 4), end);
  ASSERT_NE(last, std::string::npos);
  ASSERT_GE(last, directory);
  // As the last record of the directory, it reaches right up to the end record, so its length need
  // not be worked out from its fields.
  std::string record = bytes.substr(last, end - last);
  // The name starts after the 46 fixed bytes, and "Junk/000.bin" has 12 characters.
  ASSERT_EQ(record.substr(46, 12), "Junk/000.bin");
  std::string copies;
  constexpr int kCopies = 300;
  for (int i = 1; i <= kCopies; ++i) {
    std::string copy = record;
    // Adding 1000 and cutting off the first digit pads with zeros: 7 gives "1007" and then "007".
    std::string number = std::to_string(1000 + i).substr(1);
    // Replaces the three digits behind "Junk/". The name keeps its length, so the length fields in
    // the record stay right, and each copy has a name of its own and is not refused as a
    // duplicate. The offset of the data is left alone, so every copy points to the same bytes.
    copy.replace(46 + 5, 3, number);
    copies += copy;
  }
  bytes.insert(end, copies);
  // The copies were put in before the end record and pushed it back; the offsets used below are
  // counted from its new place.
  end += copies.size();
  std::uint32_t count = static_cast<unsigned char>(bytes[end + 10]) | static_cast<unsigned char>(bytes[end + 11]) << 8;
  // The number of entries is kept twice, at 8 for this disk and at 10 in total. Both have to match
  // the enlarged directory, or the file would be refused as damaged instead of as a bomb.
  PutLe(bytes, end + 8, count + kCopies, 2);
  PutLe(bytes, end + 10, count + kCopies, 2);
  // The directory's size grows by the copies. Its start, at 16, stays right because the copies
  // were added at its end.
  PutLe(bytes, end + 12, Le32(bytes, end + 12) + static_cast<std::uint32_t>(copies.size()), 4);
  std::ofstream(in, std::ios::binary | std::ios::trunc) << bytes;
  try {
    PackageJob::Open(in, scratch / "out.xps");
    ADD_FAILURE() << "opened";
  } catch (const PackageError& error) {
    // With the 300 copies the directory promises 301 MiB from data that the file holds once. No
    // entry is suspicious alone, so the refusal must be about the package.
    EXPECT_NE(std::string(error.what()).find("the package expands"), std::string::npos) << error.what();
  }
}

TEST(PackageReadTest, FilesThatAreNoZipOrAreTruncatedOrCorrupted) {
  Scratch scratch;
  std::filesystem::path good = scratch.Zip("good.xps", SmallPackage(1));
  std::string bytes;
  {
    std::ifstream file(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(file), {});
  }
  // Writes a file into the scratch directory and returns its path, so that the inputs can be made
  // inside the list below.
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(scratch / name, std::ios::binary) << content;
    return scratch / name;
  };
  // Cutting 30 bytes takes away the 22-byte end record and the last 8 bytes of the directory,
  // while cutting the file in half loses the directory altogether. Both must end in a
  // PackageError, and so must a file with no bytes at all.
  for (const std::filesystem::path& in :
       {write("text.xps", "just some text, no archive"), write("empty.xps", ""),
        write("truncated.xps", bytes.substr(0, bytes.size() / 2)),
        write("cut-directory.xps", bytes.substr(0, bytes.size() - 30)), Sample("a_corrupt_error2forum.xps")}) {
    SCOPED_TRACE(in.filename().string());
    EXPECT_THROW(PackageJob::Open(in, scratch / "out.xps"), PackageError);
  }
  // A file that does not exist is reported by the same exception type, so a caller needs one
  // handler for everything that can go wrong in opening.
  EXPECT_THROW(PackageJob::Open(scratch / "missing.xps", scratch / "out.xps"), PackageError);
  std::vector<std::string> files = scratch.Files();
  // The directory holds the inputs as well here, so only the absence of an output is checked, not
  // the full list.
  EXPECT_EQ(std::count(files.begin(), files.end(), "out.xps"), 0);
}

// What is found bad only when read fails the reader's call, with the reason in Error().
TEST(PackageReadTest, APartFoundBadWhenReadFailsTheCallWithItsName) {
  Scratch scratch;
  std::vector<Entry> entries = SmallPackage(2);
  // "2.fpage" is relative to the page that names it, so the image brush on page 2 points to page 2
  // itself. Document and sequence are in order, so Open succeeds.
  entries = Replaced(entries, "Documents/1/Pages/2.fpage",
                     "<FixedPage><Path><Path.Fill><ImageBrush ImageSource=\"2.fpage\"/></Path.Fill></Path>"
                     "</FixedPage>");
  std::unique_ptr<PackageJob> job = PackageJob::Open(scratch.Zip("in.xps", entries), scratch / "out.xps");
  std::vector<std::string> lines = Delivered(*job);
  // Three parts for the structure, page 1, and the failure in the place of page 2: the good page
  // is delivered before the bad one is read.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.back(), "failed: reference cycle: /Documents/1/Pages/2.fpage names the page "
                          "/Documents/1/Pages/2.fpage as its resource");
  Ref<IUnknown> part;
  // A failure is final. If the next call succeeded without a part, a caller could take the job for
  // finished.
  EXPECT_TRUE(FAILED(job->Reader()->GetXpsPart(part.Put()))) << "the reader gives nothing more";
  // The job is given up without Commit. Destroying it first means that the file list shows what a
  // failed job leaves behind.
  job.reset();
  EXPECT_EQ(scratch.Files(), std::vector<std::string>{"in.xps"});
}

// Every internal relationship of the written package names a part it holds, and the pages
// it prints, document by document.
std::vector<std::string> CheckedOutput(const std::filesystem::path& out) {
  // Reads the output back with the same reader that checks inputs, so an output this reader would
  // refuse makes the test fail by the exception.
  std::shared_ptr<InputPackage> written = InputPackage::Open(out, {});
  std::vector<std::string> leftOut;
  // The same list is passed to every call and collects relationships whose targets the package
  // does not hold. It is checked once, after all the parts have been gone through.
  const std::vector<Relationship> own = written->Relationships("/", &leftOut);
  // There must be exactly one, as a reader that finds several may print another than the job did.
  EXPECT_EQ(std::count_if(own.begin(), own.end(),
                          [](const Relationship& r) { return KindOf(r) == RelationshipKind::FixedRepresentation; }),
            1)
      << "fixed representations in the output";
  for (const auto& [entry, content] : ReadZip(out)) {
    // The content-types stream is an entry of the archive but not a part, so it has no
    // relationships to ask for.
    if (entry != "[Content_Types].xml") written->Relationships(PartNameFromEntry(entry), &leftOut);
  }
  EXPECT_EQ(leftOut, std::vector<std::string>{}) << "relationships to parts not written";
  std::vector<std::string> pages;
  // One string for each document, such as "/a.fdoc: /1.fpage /2.fpage". Repeated pages appear as
  // often as they are named.
  for (const DocumentEntry& document : ReadStructure(*written).documents) {
    pages.push_back(document.name + ":");
    for (const std::string& page : document.pages) pages.back() += " " + page;
  }
  return pages;
}

// Faults that other readers go past, where what to print stays clear: the job goes on, each
// told once, and the output is a package that names nothing it does not hold.
TEST(PackageReadTest, FaultsOtherReadersGoPastAreToldOnceAndTheJobGoesOn) {
  const std::string ms = "http://schemas.microsoft.com/xps/2005/06/";
  const std::vector<Entry> good = SmallPackage(2);
  const std::string pageRels = "Documents/1/Pages/_rels/1.fpage.rels";
  const std::string page1 = "/Documents/1/Pages/1.fpage", page2 = "/Documents/1/Pages/2.fpage";
  // Builds the expected warning. `by` is given when it is not the page itself that names the part;
  // left empty, the clause ", named by ...," falls away.
  auto printedWithout = [](const std::string& page, const std::string& part, const std::string& by = "") {
    return "page " + page + ": " + part + (by.empty() ? "" : ", named by " + by + ",") +
           " is not in the package; the page is printed without it";
  };
  // The page's ticket, and a font it requires that is not there.
  const std::vector<Entry> danglingFont =
      Replaced(good, pageRels,
               Rels(Rel("T", ms + "printticket", "../Page1_PT.xml") +
                    Rel("F", ms + "required-resource", "../../../Resources/Gone.odttf")));
  // Page 2 draws an image that is not there, twice, and a dictionary that names another.
  std::vector<Entry> missingImage = Replaced(
      good, "Documents/1/Pages/2.fpage",
      "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"100\" Height=\"100\">"
      "<FixedPage.Resources><ResourceDictionary Source=\"/Resources/d.dict\"/></FixedPage.Resources>"
      "<Path Data=\"M 0,0 L 10,0 10,10 Z\"><Path.Fill><ImageBrush ImageSource=\"/Resources/gone.png\"/></Path.Fill></Path>"
      "<Path Data=\"M 0,0 L 10,0 10,10 Z\"><Path.Fill><ImageBrush ImageSource=\"/RESOURCES/gone.png\"/></Path.Fill></Path>"
      "</FixedPage>");
  // The dictionary needs a content type: without one the page would fail for that, and the missing
  // images would not come up.
  missingImage = WithDictionaryType(std::move(missingImage));
  // "other.png" is resolved against the dictionary and not the page, hence /Resources/other.png in
  // the warning. The page's own missing image is named in two spellings and must still be told
  // once.
  missingImage.push_back({"Resources/d.dict", "<ResourceDictionary><ImageBrush ImageSource=\"other.png\"/>"
                                              "</ResourceDictionary>"});
  // Page 1 twice in its document (with the font gone), page 2 again in a second document.
  std::vector<Entry> repeated = Replaced(danglingFont, "Documents/1/FixedDocument.fdoc",
                                         "<FixedDocument><PageContent Source=\"Pages/1.fpage\"/><PageContent "
                                         "Source=\"Pages/2.fpage\"/><PageContent Source=\"/documents/1/pages/1.fpage\"/>"
                                         "</FixedDocument>");
  repeated = Replaced(repeated, "FixedDocumentSequence.fdseq",
                      "<FixedDocumentSequence><DocumentReference Source=\"Documents/1/FixedDocument.fdoc\"/>"
                      "<DocumentReference Source=\"Documents/2/FixedDocument.fdoc\"/></FixedDocumentSequence>");
  // From /Documents/2/ the reference "../1/Pages/2.fpage" leads to the page the first document
  // already has, so one part is used by two documents.
  repeated.push_back({"Documents/2/FixedDocument.fdoc",
                      "<FixedDocument><PageContent Source=\"../1/Pages/2.fpage\"/></FixedDocument>"});
  // The first fixed representation a sequence of page 2 alone; the last the package's own.
  std::vector<Entry> twoSequences =
      Replaced(good, "_rels/.rels",
               Rels(Rel("A", ms + "fixedrepresentation", "/Other.fdseq") +
                    Rel("B", ms + "fixedrepresentation", "/FixedDocumentSequence.fdseq")));
  // The second sequence is complete and could be printed. That it is left out can therefore come
  // only from the choice between the two relationships, not from a fault in it.
  twoSequences.push_back({"Other.fdseq", "<FixedDocumentSequence><DocumentReference Source=\"Other.fdoc\"/>"
                                         "</FixedDocumentSequence>"});
  twoSequences.push_back({"Other.fdoc", "<FixedDocument><PageContent Source=\"Documents/1/Pages/2.fpage\"/>"
                                        "</FixedDocument>"});
  // An external one first: other readers would take one after the job's, were it written.
  const std::vector<Entry> externalFirst =
      Replaced(good, "_rels/.rels",
               Rels("<Relationship Id=\"X\" Type=\"" + ms + "fixedrepresentation\" Target=\"http://example.com/x.fdseq\" "
                    "TargetMode=\"External\"/>" + Rel("B", ms + "fixedrepresentation", "/FixedDocumentSequence.fdseq")));
  const std::string document1 = "/Documents/1/FixedDocument.fdoc", document2 = "/Documents/2/FixedDocument.fdoc";
  struct Row {
    const char* name;
    std::vector<Entry> entries;
    std::vector<std::string> warnings;  // exactly these, in this order
    std::vector<std::string> delivered;  // the pages, as Delivered gives them
    std::vector<std::string> printed;    // the output's documents with their pages
  };
  const std::string page1Line = page1 + " ticket /Documents/1/Page1_PT.xml resource /Resources/shared.png=image/png";
  const std::string page2Line = page2 + " ticket /Documents/1/Page2_PT.xml resource /Resources/shared.png=image/png";
  // The same good package lies under all the rows, so what differs in warnings and lines comes
  // from the one change made. In the first row the page line is the same as for a good page: the
  // lost font appears in the warning alone.
  const std::vector<Row> rows = {
      {"a page's required resource not in the package", danglingFont,
       {printedWithout(page1, "/Resources/Gone.odttf")}, {page1Line, page2Line},
       {document1 + ": " + page1 + " " + page2}},
      {"an image the markup names, twice, and one its dictionary names, not in the package", missingImage,
       {printedWithout(page2, "/Resources/other.png", "/Resources/d.dict"), printedWithout(page2, "/Resources/gone.png")},
       {page1Line, page2 + " ticket /Documents/1/Page2_PT.xml resource /Resources/d.dict"},
       {document1 + ": " + page1 + " " + page2}},
      {"pages named twice, by one document and by two", repeated,
       {"the page " + page1 + " is named 2 times by the documents; it is printed each time",
        "the page " + page2 + " is named 2 times by the documents; it is printed each time",
        printedWithout(page1, "/Resources/Gone.odttf")},
       // Again without their resources: the output keeps the first naming's, and the filter's
       // second pass over them (an image decoded again) would be thrown away.
       {page1Line, page2Line, page1 + " ticket /Documents/1/Page1_PT.xml", page2 + " ticket /Documents/1/Page2_PT.xml"},
       {document1 + ": " + page1 + " " + page2 + " " + page1, document2 + ": " + page2}},
      {"two fixed representations", twoSequences,
       {"/_rels/.rels has 2 fixed representation relationships; the last, to /FixedDocumentSequence.fdseq, is "
        "printed, as other XPS readers take it, and the others are left out"},
       {page1Line, page2Line}, {document1 + ": " + page1 + " " + page2}},
      {"an external fixed representation and the package's own", externalFirst,
       {"/_rels/.rels has 2 fixed representation relationships; the last, to /FixedDocumentSequence.fdseq, is "
        "printed, as other XPS readers take it, and the others are left out"},
       {page1Line, page2Line}, {document1 + ": " + page1 + " " + page2}},
  };
  // Each row is run twice: once reading only, to compare the delivered lines and warnings, and
  // once through to a written package.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch scratch;
    const std::filesystem::path in = scratch.Zip("in.xps", row.entries);
    std::vector<std::string> warnings;
    {
      std::unique_ptr<PackageJob> job = PackageJob::Open(in, scratch / "read.xps");
      // Set before the first part is asked for, so that the faults found while pages are read
      // reach the list.
      job->OnWarning([&](const std::string& line) { warnings.push_back(line); });
      std::vector<std::string> pages;
      for (const std::string& line : Delivered(*job)) {
        // Keeps the pages and drops the three kinds of structure part, which are not what the rows
        // differ in.
        if (line.find(".fpage") != std::string::npos) pages.push_back(line);
      }
      EXPECT_EQ(pages, row.delivered);
      // Repeats count as pages: the package with two page parts named four times has a total of 4.
      EXPECT_EQ(job->Stats().pagesTotal, row.delivered.size());
    }
    EXPECT_EQ(warnings, row.warnings);
    // A new job, because the first has been read to its end and was not committed.
    std::unique_ptr<PackageJob> job = PackageJob::Open(in, scratch / "out.xps");
    ASSERT_EQ(Pump(*job), 0) << job->Error().value_or("");
    job->Commit();
    // Every page promised must have been sent, the repeated ones included; a page passed over in
    // silence would show here.
    EXPECT_EQ(job->Stats().pagesSent, row.delivered.size());
    EXPECT_EQ(CheckedOutput(scratch / "out.xps"), row.printed);
    for (const auto& [entry, content] : ReadZip(scratch / "out.xps")) {
      // The prefix covers both Other.fdseq and Other.fdoc, the sequence that was left out and its
      // document.
      EXPECT_EQ(entry.find("Other.fd"), std::string::npos) << "a sequence the job is not, written: " << entry;
    }
  }
}

// Not gone past, and found when the page is read: a dictionary's relationship to a part not
// there (the writer copies a dictionary's relationships as they stand, and these would name
// what is not there), and a dictionary the markup uses that is not there (neither MuPDF nor
// libgxps draws such a page: the job would say it printed what no one can draw).
TEST(PackageReadTest, ADictionaryNotThereOrOneWhoseRelationshipNamesAPartNotThereFailsThePage) {
  const std::string rr = "http://schemas.microsoft.com/xps/2005/06/required-resource";
  auto pageUsing = [](const std::string& dictionary) {
    return "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"100\" Height=\"100\">"
           "<FixedPage.Resources><ResourceDictionary Source=\"" + dictionary + "\"/></FixedPage.Resources>"
           "</FixedPage>";
  };
  const std::vector<Entry> base = WithDictionaryType(SmallPackage(1));
  std::vector<Entry> dangling = base;
  // The dictionary itself is there and well formed. Its relationship's target "gone.png" is
  // resolved against it and gives /Resources/gone.png, the name expected in the message.
  dangling.push_back({"Resources/d.dict", "<ResourceDictionary/>"});
  dangling.push_back({"Resources/_rels/d.dict.rels",
                      Rels("<Relationship Id=\"G\" Type=\"" + rr + "\" Target=\"gone.png\"/>")});
  // Makes the dictionary a resource of the page. The page's markup does not mention it, so its
  // relationships are reached by this relationship alone.
  dangling = Replaced(dangling, "Documents/1/Pages/_rels/1.fpage.rels",
                      Rels("<Relationship Id=\"D\" Type=\"" + rr + "\" Target=\"/Resources/d.dict\"/>"));
  const std::string page = "Documents/1/Pages/1.fpage";
  // The page's own reference is good here, and the gap is one step further on, in a merged
  // dictionary. The message must therefore name the dictionary that refers to it and not the page.
  std::vector<Entry> nested = Replaced(base, page, pageUsing("/Resources/d.dict"));
  nested.push_back({"Resources/d.dict", "<ResourceDictionary><ResourceDictionary.MergedDictionaries>"
                                        "<ResourceDictionary Source=\"gone.dict\"/>"
                                        "</ResourceDictionary.MergedDictionaries></ResourceDictionary>"});
  const struct {
    const char* name;
    std::vector<Entry> entries;
    std::string failure;
  } rows[] = {
      {"a dictionary's relationship", dangling,
       "failed: dangling relationship in /Resources/_rels/d.dict.rels: \"gone.png\" (/Resources/gone.png) is not in "
       "the package"},
      {"a dictionary the page uses", Replaced(base, page, pageUsing("../../../Resources/gone.dict")),
       "failed: /" + page + " uses the resource dictionary /Resources/gone.dict, which is not in the package"},
      {"a dictionary a dictionary uses", nested,
       "failed: /Resources/d.dict uses the resource dictionary /Resources/gone.dict, which is not in the package"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch scratch;
    // Open is outside any try block: it has to succeed, since these faults belong to the reading
    // of the page.
    std::unique_ptr<PackageJob> job = PackageJob::Open(scratch.Zip("in.xps", row.entries), scratch / "out.xps");
    const std::vector<std::string> lines = Delivered(*job);
    // The sequence and the document were delivered as usual; the failure takes the page's place as
    // the fourth line.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], row.failure);
  }
}

// A page of a great many faults is told in a bounded number of lines.
TEST(PackageReadTest, PastAHundredFaultsOneLineSaysTheRestAreNotListed) {
  std::string body;
  // Each target is different, so none of the 150 is dropped as a repeat of another.
  for (int i = 0; i < 150; ++i) {
    body += "<Relationship Id=\"G" + std::to_string(i) +
            "\" Type=\"http://schemas.microsoft.com/xps/2005/06/required-resource\" Target=\"/Gone/" +
            std::to_string(i) + ".png\"/>";
  }
  Scratch scratch;
  std::unique_ptr<PackageJob> job = PackageJob::Open(
      scratch.Zip("in.xps", Replaced(SmallPackage(1), "Documents/1/Pages/_rels/1.fpage.rels",
                                     "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                                     "relationships\">" + body + "</Relationships>")),
      scratch / "out.xps");
  std::vector<std::string> warnings;
  job->OnWarning([&](const std::string& line) { warnings.push_back(line); });
  // No number of such faults stops the job: past the hundredth they go unlisted, but the page is
  // still printed.
  ASSERT_EQ(Pump(*job), 0) << job->Error().value_or("");
  job->Commit();
  // One hundred faults and the closing line. The targets count from 0, so the hundredth, at index
  // 99, is /Gone/99.png.
  ASSERT_EQ(warnings.size(), 101u);
  EXPECT_NE(warnings[99].find("/Gone/99.png"), std::string::npos) << warnings[99];
  EXPECT_EQ(warnings[100], "more faults in the package were gone past; only the first 100 are listed");
  // The list of pages is of no interest here; the call is made for the checks inside it, which
  // show that none of the 150 relationships got into the output.
  CheckedOutput(scratch / "out.xps");
}

// Resource references that lead back: to the page itself is an error, found when the page is
// read; a dictionary that names itself or another that names it back is read once each.
TEST(PackageReadTest, ResourceReferencesThatLeadBack) {
  const std::string rr = "http://schemas.microsoft.com/xps/2005/06/required-resource";
  std::vector<Entry> entries = WithDictionaryType(SmallPackage(1));
  // a.dict and b.dict name each other in their markup, and b.dict also names itself by a
  // relationship. A walk that did not remember what it had seen would not end.
  entries.push_back({"Resources/a.dict", "<ResourceDictionary><ResourceDictionary Source=\"b.dict\"/></ResourceDictionary>"});
  entries.push_back({"Resources/b.dict", "<ResourceDictionary><ResourceDictionary Source=\"a.dict\"/></ResourceDictionary>"});
  entries.push_back({"Resources/_rels/b.dict.rels", Rels("<Relationship Id=\"S\" Type=\"" + rr + "\" Target=\"b.dict\"/>")});
  entries = Replaced(entries, "Documents/1/Pages/_rels/1.fpage.rels",
                     Rels("<Relationship Id=\"D\" Type=\"" + rr + "\" Target=\"/Resources/a.dict\"/>"));
  {
    Scratch scratch;
    std::unique_ptr<PackageJob> job = PackageJob::Open(scratch.Zip("in.xps", entries), scratch / "out.xps");
    std::vector<std::string> lines = Delivered(*job);
    ASSERT_EQ(lines.size(), 4u);
    // Each dictionary appears once, in the order in which it is reached from the page, with the
    // image named by the page's markup after them.
    EXPECT_EQ(lines[3], "/Documents/1/Pages/1.fpage resource /Resources/a.dict resource /Resources/b.dict "
                        "resource /Resources/shared.png=image/png");
  }
  // The relationship of b.dict to itself is turned to the page. From /Resources/ the target leads
  // to /Documents/1/Pages/1.fpage, which is two dictionaries away from the page that started the
  // walk.
  entries = Replaced(entries, "Resources/_rels/b.dict.rels",
                     Rels("<Relationship Id=\"S\" Type=\"" + rr + "\" Target=\"../Documents/1/Pages/1.fpage\"/>"));
  Scratch scratch;
  std::unique_ptr<PackageJob> job = PackageJob::Open(scratch.Zip("in.xps", entries), scratch / "out.xps");
  std::vector<std::string> lines = Delivered(*job);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "failed: reference cycle: /Resources/b.dict names the page /Documents/1/Pages/1.fpage as its "
                      "resource");
}

// A relationships part is no part a relationship may target: the writer writes each anew,
// and a copy would be a second part of its name. Found by equivalence, whoever's the
// relationship, when the relationships that hold it are read (at once, or with the page).
TEST(PackageReadTest, ARelationshipThatTargetsARelationshipsPartIsRefused) {
  // Adds one relationship to an existing relationships part and leaves those in it as they are.
  // Its type is one with no meaning for XPS, so the refusal depends on the target alone.
  auto withRelationship = [](const std::string& rels, const std::string& target) {
    std::vector<Entry> entries = SmallPackage(1);
    std::string content = Content(entries, rels);
    content.insert(content.find("</Relationships>"),
                   "<Relationship Id=\"X\" Type=\"http://example.com/other\" Target=\"" + target + "\"/>");
    return Replaced(entries, rels, content);
  };
  const std::string pageRels = "Documents/1/Pages/_rels/1.fpage.rels";
  struct Row {
    const char* name;
    std::vector<Entry> entries;
    std::string target;  // as the message names it
  };
  // Targets are given relative, absolute, in another case and percent-encoded (%72 is r). `target`
  // is the name expected in the message, so in the fourth row it is the spelling with _rels and
  // not the one in the reference.
  const std::vector<Row> rows = {
      {"the package's, to its own", withRelationship("_rels/.rels", "/_rels/.rels"), "/_rels/.rels"},
      {"the package's, to a page's", withRelationship("_rels/.rels", pageRels), "/" + pageRels},
      {"a page's, to the package's", withRelationship(pageRels, "../../../_rels/.rels"), "/_rels/.rels"},
      {"a page's, to its document's in another case and percent-encoded",
       withRelationship(pageRels, "/Documents/1/_RELS/FixedDocument.fdoc.%72els"),
       "/Documents/1/_rels/FixedDocument.fdoc.rels"},
      {"the package's, to a part named as the content-types stream, percent-encoded", [&] {
         std::vector<Entry> entries = withRelationship("_rels/.rels", "/%5BContent_Types%5D.xml");
         // The part is really added under that name. Otherwise the relationship would be dangling
         // and could be refused for that reason instead.
         entries.push_back({"%5BContent_Types%5D.xml", "<Types/>"});
         return entries;
       }(),
       "/%5BContent_Types%5D.xml"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch scratch;
    std::string error;
    try {
      std::unique_ptr<PackageJob> job = PackageJob::Open(scratch.Zip("in.xps", row.entries), scratch / "out.xps");
      // A page's relationships may be read after Open, so the refusal can come as an exception or
      // as a failing call. Both ways leave their text in `error`, and the checks below are the
      // same for each.
      EXPECT_NE(Pump(*job), S_OK);
      error = job->Error().value_or("");
    } catch (const PackageError& failure) {
      error = failure.what();
    }
    // The space in front makes sure that the name begins there: /_rels/.rels must not be found as
    // the tail of a longer name.
    EXPECT_NE(error.find(" " + row.target), std::string::npos) << error;
    EXPECT_NE(error.find("targets the "), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(scratch.Files(), std::vector<std::string>{"in.xps"});
  }
}

// A page's resource goes on with its own relationships, which are read and checked as any
// others before they are copied: unread, they would carry what the reader refuses elsewhere.
TEST(PackageReadTest, AResourcesOwnRelationshipsAreCheckedBeforeTheyAreCopied) {
  const std::string relsName = "Resources/_rels/shared.png.rels";
  const std::string open = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  // `message` only points to its text. The rows that use relsName.c_str() rely on relsName being
  // declared before them, unchanged, and outliving them.
  struct Row {
    const char* name;
    std::string content;
    const char* message;  // a piece of the one line the job fails with
  };
  const std::vector<Row> rows = {
      {"a document type declaration",
       "<!DOCTYPE r [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>" + open + "</Relationships>", relsName.c_str()},
      {"a target that is a relationships part",
       open + "<Relationship Id=\"X\" Type=\"http://example.com/other\" Target=\"/_rels/.rels\"/></Relationships>",
       "targets the relationships part /_rels/.rels"},
      {"markup left open", open + "<Relationship Id=\"X\"", relsName.c_str()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Entry> entries = SmallPackage(1);
    // The image is a good resource of the page, and without this entry the package is the good
    // one. Only reading the relationships of the resource can bring the fault to light.
    entries.push_back({relsName, row.content});
    Scratch scratch;
    std::string error;
    try {
      std::unique_ptr<PackageJob> job = PackageJob::Open(scratch.Zip("in.xps", entries), scratch / "out.xps");
      // Commit is called only if nothing has failed so far, and it may itself throw. A fault found
      // at the last moment thus also ends up in `error`.
      if (Pump(*job) == S_OK && !job->Error()) job->Commit();
      error = job->Error().value_or("");
    } catch (const PackageError& failure) {
      error = failure.what();
    }
    EXPECT_NE(error.find(row.message), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    // The job was destroyed on leaving the try block, so anything still lying here would be left
    // for good.
    EXPECT_EQ(scratch.Files(), std::vector<std::string>{"in.xps"});
  }
}

TEST(PackageReadTest, CorruptedDataIsFoundWhenThePartIsRead) {
  Scratch scratch;
  std::vector<Entry> entries = SmallPackage(1);
  std::filesystem::path in = scratch.Zip("in.xps", entries);
  // Flip a byte inside the stored image's data: only its CRC can tell.
  std::string bytes;
  {
    std::ifstream file(in, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(file), {});
  }
  // The text can be found in the archive only because the image is stored uncompressed.
  std::size_t at = bytes.find("image bytes");
  ASSERT_NE(at, std::string::npos);
  // One letter for another: the size and every header stay right, so no check of the structure can
  // notice it.
  bytes[at] = 'X';
  std::ofstream(in, std::ios::binary | std::ios::trunc) << bytes;
  // Opening succeeds, since the image's data is not read until its page is.
  std::unique_ptr<PackageJob> job = PackageJob::Open(in, scratch / "out.xps");
  EXPECT_NE(Pump(*job), 0);
  EXPECT_NE(job->Error().value_or("").find("/Resources/shared.png"), std::string::npos) << job->Error().value_or("");
  // A job whose pumping failed refuses to be committed, so a caller that overlooks the failed call
  // still gets no output.
  EXPECT_THROW(job->Commit(), PackageError);
  job.reset();
  EXPECT_EQ(scratch.Files(), std::vector<std::string>{"in.xps"});
}

// Every truncation and every corrupted byte of a package either fails with a PackageError or
// a failing call (with the reason in Error()), or gives a package; never a crash or a hang.
TEST(PackageReadTest, EveryTruncationAndCorruptedByteFailsCleanly) {
  Scratch scratch;
  std::filesystem::path good = scratch.Zip("good.xps", SmallPackage(1));
  std::string bytes;
  {
    std::ifstream file(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(file), {});
  }
  // One trial. Both outcomes are allowed, as some changed bytes do no harm; a PackageError from
  // any step is swallowed, while an exception of another type escapes and fails the test.
  auto attempt = [&](const std::string& content) {
    std::filesystem::path in = scratch / "in.xps";
    std::ofstream(in, std::ios::binary | std::ios::trunc) << content;
    try {
      std::unique_ptr<PackageJob> job = PackageJob::Open(in, scratch / "out.xps");
      if (Pump(*job) == 0) {
        job->Commit();
        return;
      }
      // A call that fails without a reason would leave the user with nothing to go by, so the
      // error must be set whenever the pump does not return 0.
      EXPECT_TRUE(job->Error().has_value()) << "a failed call says why";
    } catch (const PackageError&) {
    }
  };
  // Covers every length from 0 to one byte short of the whole.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    attempt(bytes.substr(0, length));
  }
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    std::string corrupted = bytes;
    // The mask is not zero, so every byte really changes, whatever its value. The result of the
    // operator is an int and has to be brought back to a char.
    corrupted[at] = static_cast<char>(corrupted[at] ^ 0x5A);
    attempt(corrupted);
  }
  // Checked once for all the trials together: a temporary file left by any one of them would still
  // be here under its own name.
  for (const std::string& name : scratch.Files()) {
    EXPECT_TRUE(name == "good.xps" || name == "in.xps" || name == "out.xps") << name << " is left behind";
  }
}

TEST(PackageReadTest, DiscardControlComesWhereItStandsWithItsFirstEntry) {
  Scratch scratch;
  std::vector<Entry> entries = SmallPackage(2);
  std::string types = Content(entries, "[Content_Types].xml");
  // The xml extension does not say that a part is a discard control, so the part gets an Override
  // of its own.
  types.insert(types.find("</Types>"), "<Override PartName=\"/Discard.xml\" "
                                       "ContentType=\"application/vnd.ms-package.xps-discard-control+xml\"/>");
  entries = Replaced(entries, "[Content_Types].xml", types);
  std::string rels = Content(entries, "_rels/.rels");
  rels.insert(rels.find("</Relationships>"),
              "<Relationship Id=\"D\" Type=\"http://schemas.microsoft.com/xps/2005/06/discard-control\" "
              "Target=\"Discard.xml\"/>");
  entries = Replaced(entries, "_rels/.rels", rels);
  // Looked up only now, because Replaced returns a new vector and an iterator taken before it
  // would no longer be valid.
  auto page2 = std::find_if(entries.begin(), entries.end(),
                            [](const Entry& e) { return e.name == "Documents/1/Pages/2.fpage"; });
  // Placed directly before page 2 in the archive: the position of this entry is what the expected
  // order depends on.
  entries.insert(page2, {"Discard.xml",
                         "<DiscardControl xmlns=\"http://schemas.microsoft.com/xps/2005/06/discard-control\">"
                         "<Discard SentinelPage=\"/Documents/1/Pages/2.fpage\" Target=\"/Resources/shared.png\"/>"
                         "</DiscardControl>"});
  std::unique_ptr<PackageJob> job = PackageJob::Open(scratch.Zip("in.xps", entries), scratch / "out.xps");
  std::vector<std::string> order;
  while (true) {
    Ref<IUnknown> part;
    ASSERT_EQ(job->Reader()->GetXpsPart(part.Put()), S_OK) << job->Error().value_or("");
    // Leaves the loop at the end of the package; a failed call has already stopped the test at the
    // assertion above.
    if (!part) break;
    order.push_back(UriOf(part.Get()));
    Ref<IPartDiscardControl> discard;
    if (SUCCEEDED(part->QueryInterface(IID_IPartDiscardControl, discard.PutVoid()))) {
      BSTR sentinel = nullptr;
      BSTR target = nullptr;
      // Both strings are handed over to the test, which frees them after comparing.
      ASSERT_EQ(discard->GetDiscardProperties(&sentinel, &target), S_OK);
      EXPECT_EQ(Utf8(FromBstr(sentinel)), "/Documents/1/Pages/2.fpage");
      EXPECT_EQ(Utf8(FromBstr(target)), "/Resources/shared.png");
      SysFreeString(sentinel);
      SysFreeString(target);
    }
  }
  // The control part comes between the two pages, as its entry does in the archive, and so before
  // the page it names as sentinel.
  EXPECT_EQ(order, (std::vector<std::string>{"(document)", "/FixedDocumentSequence.fdseq",
                                             "/Documents/1/FixedDocument.fdoc", "/Documents/1/Pages/1.fpage",
                                             "/Discard.xml", "/Documents/1/Pages/2.fpage"}));
}

constexpr char kXpsNamespace[] = "http://schemas.microsoft.com/xps/2005/06";

// A page whose markup names /d/0.dict, each /d/i.dict naming the next, `length` of them.
std::vector<Entry> DictionaryChain(int length) {
  std::vector<Entry> entries = Replaced(WithDictionaryType(SmallPackage(1)), "Documents/1/Pages/1.fpage",
                                        std::string("<FixedPage xmlns=\"") + kXpsNamespace +
                                            "\" Width=\"10\" Height=\"10\"><FixedPage.Resources>"
                                            "<ResourceDictionary Source=\"/d/0.dict\"/></FixedPage.Resources></FixedPage>");
  for (int i = 0; i < length; ++i) {
    // The last dictionary names none, so the chain ends there. With a length of 3, 0 names 1, 1
    // names 2 and 2 names nothing. The references are relative: "1.dict" in /d/0.dict is
    // /d/1.dict.
    std::string next = i + 1 < length ? "<ResourceDictionary Source=\"" + std::to_string(i + 1) + ".dict\"/>" : "";
    entries.push_back({"d/" + std::to_string(i) + ".dict",
                       std::string("<ResourceDictionary xmlns=\"") + kXpsNamespace + "\">" + next + "</ResourceDictionary>",
                       false});
  }
  return entries;
}

// Runs `work` on a thread with a small stack, and rethrows what it threw.
void RunOnSmallStack(const std::function<void()>& work) {
  // Shared between the two threads without a lock. The new thread writes `failure`, and this one
  // reads it only after joining. It lies on this function's stack, which is why the function must
  // not return before the join.
  struct Job {
    const std::function<void()>* work;
    std::exception_ptr failure;
  } job{&work, nullptr};
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // 512 KiB shared among 5,000 dictionaries leaves about 104 bytes for each, too little for a
  // recursive call per dictionary. A recursive walk would overflow here, though it might pass on a
  // larger stack.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 512 * 1024), 0);
  pthread_t thread;
  // The lambda captures nothing, so it can be passed as the plain function pointer that
  // pthread_create wants; what it needs comes in through `state`.
  auto run = [](void* state) -> void* {
    auto* job = static_cast<Job*>(state);
    try {
      (*job->work)();
    } catch (...) {
      // An exception that left the thread's function would end the whole process. It is kept and
      // thrown again on the calling thread, where a test can catch it.
      job->failure = std::current_exception();
    }
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  if (job.failure) {
    std::rethrow_exception(job.failure);
  }
}

// Dictionaries that name each other in a long chain are walked without a level of the stack
// each (on a thread whose stack is too small for that), up to the limit of one page.
TEST(PackageReadTest, AChainOfDictionariesIsWalkedWithoutRecursionUpToTheLimit) {
  constexpr int kLength = 5000;
  const std::string page = "/Documents/1/Pages/1.fpage";
  Scratch scratch;
  std::filesystem::path in = scratch.Zip("in.xps", DictionaryChain(kLength));
  PackageLimits limits;
  // Exactly as many as the chain has, so this first part also shows that the limit itself is still
  // allowed.
  limits.maxResourceDictionaries = kLength;
  std::shared_ptr<InputPackage> package = InputPackage::Open(in, limits);
  std::shared_ptr<const Bytes> markup = package->Read(*package->Find(page));
  PageContents contents;
  // `contents` is filled on the other thread and may be read here because RunOnSmallStack returns
  // only after joining it.
  RunOnSmallStack([&] { contents = ReadPageContents(*package, page, *markup); });
  // An assertion, since front and back below must not be called on an empty list.
  ASSERT_EQ(contents.resources.size(), static_cast<std::size_t>(kLength));
  EXPECT_EQ(contents.resources.front().part->name, "/d/0.dict");
  EXPECT_EQ(contents.resources.back().part->name, "/d/" + std::to_string(kLength - 1) + ".dict");
  EXPECT_EQ(contents.resources.back().kind, PartKind::ResourceDictionary);

  // One fewer than the chain needs. With the limit at 4,999, the dictionaries 0 to 4998 are
  // accepted and /d/4999.dict is the one too many that the message must name.
  limits.maxResourceDictionaries = kLength - 1;
  package = InputPackage::Open(in, limits);
  try {
    RunOnSmallStack([&] { ReadPageContents(*package, page, *markup); });
    ADD_FAILURE() << "no limit";
  } catch (const PackageError& error) {
    EXPECT_EQ(std::string(error.what()), "page " + page + " reaches more resource dictionaries than the limit of " +
                                             std::to_string(kLength - 1) + " (/d/" + std::to_string(kLength - 1) +
                                             ".dict is one too many)");
  }
}

// Page markup is read through to its end as the reader gives it: a fault anywhere in it fails
// the page, and attributes in a namespace name nothing.
TEST(PackageReadTest, PageMarkupIsReadThroughToItsEnd) {
  // The brush has two attributes called ImageSource. The one in the foreign namespace names a part
  // that is not there, and the plain one gives the resource expected in the first row. The element
  // FixedPage is left open for the rows to finish.
  const std::string open = std::string("<FixedPage xmlns=\"") + kXpsNamespace +
                           "\" xmlns:x=\"urn:other\" Width=\"10\" Height=\"10\">"
                           "<Path Data=\"M 0,0 L 1,1\"><Path.Fill><ImageBrush ImageSource=\"/Resources/shared.png\" "
                           "x:ImageSource=\"/Resources/gone.png\" Viewbox=\"0,0,1,1\" Viewport=\"0,0,1,1\" "
                           "ViewboxUnits=\"Absolute\" ViewportUnits=\"Absolute\"/></Path.Fill></Path>";
  struct Row {
    const char* name;
    std::string markup;
    std::string expected;  // the last line Delivered gives
  };
  // The faults stand after the image reference, so a reader that stopped once it had its resources
  // would deliver these pages as good ones.
  const std::string prefix = "failed: part /Documents/1/Pages/1.fpage: ";
  for (const Row& row : std::vector<Row>{
           {"whole", open + "</FixedPage>", "/Documents/1/Pages/1.fpage ticket /Documents/1/Page1_PT.xml resource "
                                            "/Resources/shared.png=image/png"},
           {"cut short", open + "<Canvas>", prefix},
           {"junk after the root", open + "</FixedPage><FixedPage/>", prefix},
           {"document type", "<!DOCTYPE FixedPage>" + open + "</FixedPage>", prefix + "a document type declaration"},
       }) {
    SCOPED_TRACE(row.name);
    Scratch scratch;
    std::unique_ptr<PackageJob> job = PackageJob::Open(
        scratch.Zip("in.xps", Replaced(SmallPackage(1), "Documents/1/Pages/1.fpage", row.markup)), scratch / "out.xps");
    std::vector<std::string> lines = Delivered(*job);
    ASSERT_EQ(lines.size(), 4u);
    // Only the beginning is compared: for a syntax error the text after the part's name is the XML
    // reader's own wording.
    EXPECT_EQ(lines[3].substr(0, row.expected.size()), row.expected);
  }
}

// A part without a content type cannot go into a package: one that markup names fails its
// page; one that nothing names is let be, and is not written.
TEST(PackageReadTest, APartWithoutAContentTypeFailsWhatNamesItAndIsNeverWritten) {
  std::vector<Entry> entries = SmallPackage(1);
  // Its extension has no Default and no Override is added, so the part has no content type.
  entries.push_back({"Data/x.bin", "bytes"});
  {
    Scratch scratch;
    std::unique_ptr<PackageJob> job = PackageJob::Open(scratch.Zip("in.xps", entries), scratch / "out.xps");
    // Nothing names the part, so the job goes through as if it were not there.
    ASSERT_EQ(Pump(*job), 0) << job->Error().value_or("");
    job->Commit();
    std::string types = EntryContent(scratch / "out.xps", "[Content_Types].xml");
    // Checks that the writer did not carry the part over by declaring an empty type for it.
    EXPECT_EQ(types.find("ContentType=\"\""), std::string::npos) << types;
    for (const auto& [name, content] : ReadZip(scratch / "out.xps")) {
      EXPECT_NE(name, "Data/x.bin");
    }
  }
  std::string page = Content(entries, "Documents/1/Pages/1.fpage");
  // The 29 characters are the whole of the old reference "../../../Resources/shared.png".
  page.replace(page.find("../../../Resources/shared.png"), 29, "/Data/x.bin");
  Scratch scratch;
  // The reference is now in the markup and not in a relationship. Open still succeeds, and the
  // fault comes out when the page is read.
  std::unique_ptr<PackageJob> job =
      PackageJob::Open(scratch.Zip("in.xps", Replaced(entries, "Documents/1/Pages/1.fpage", page)), scratch / "out.xps");
  std::vector<std::string> lines = Delivered(*job);
  ASSERT_EQ(lines.size(), 4u);
  // The message names both the part and the page that refers to it, as the part's name alone would
  // not say where the reference stands.
  EXPECT_EQ(lines[3], "failed: part /Data/x.bin has no content type (/Documents/1/Pages/1.fpage names it)");
}

}  // namespace
}  // namespace host::package::testing
