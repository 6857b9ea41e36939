// Writing packages: what the filter changed, made and dropped, as relationships and content types say.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>

#include "host/memory/PartObject.h"
#include "host/memory/Ref.h"
#include "host/memory/Text.h"
#include "host/package/InputPackage.h"
#include "host/package/JobContext.h"
#include "host/package/RawEntries.h"
#include "host/package/XpsStructure.h"
#include "host/package/tests/PackageTestSupport.h"
#include "host/package/UnnamedFiles.h"
#include "pipeline/DocumentFlow.h"

// After the platform's headers: <fcntl.h> defines LOCK_WRITE as a macro, which the
// platform's stream header declares as a constant.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <thread>

namespace host::package::testing {
namespace {

using host::memory::Ref;

// The ASSERT macros leave only this helper, not the test that called it. A short write counts as a
// failure, and Close marks the content as complete.
void Write(IPrintWriteStream* stream, const std::string& content) {
  ULONG written = 0;
  ASSERT_EQ(stream->WriteBytes(content.data(), static_cast<ULONG>(content.size()), &written), S_OK);
  ASSERT_EQ(written, content.size());
  ASSERT_EQ(stream->Close(), S_OK);
}

// `I` and `iid` must name the same interface, because PutVoid takes an untyped pointer and the
// compiler cannot check the pair. The content is written and its stream closed before the part is
// returned.
template <typename I>
Ref<I> NewPart(IXpsDocumentConsumer* writer, const char16_t* uri, REFIID iid, const std::string& content) {
  Ref<I> part;
  Ref<IPrintWriteStream> stream;
  EXPECT_EQ(writer->GetNewEmptyPart(uri, iid, part.PutVoid(), stream.Put()), S_OK);
  // A failed call is already recorded, so the missing stream is skipped here to let the test go on
  // to its own checks.
  if (stream) {
    Write(stream.Get(), content);
  }
  return part;
}

// A filter in a few lines: `onPage` may change each page before it is sent, every ticket is
// replaced by one new ticket, and everything is sent on.
HRESULT RunFilter(PackageJob& job, const std::function<void(IFixedPage*, int)>& onPage) {
  IXpsDocumentConsumer* writer = job.Writer();
  // Made once, before any part is read, and shared by the fixed document and every page. That is
  // why a test can expect a single ticket to be written however many pages there are.
  Ref<IPartPrintTicket> ticket =
      NewPart<IPartPrintTicket>(writer, u"/!VPT/001_ticket.xml", IID_IPartPrintTicket, "<psf:PrintTicket/>");
  int pages = 0;
  while (true) {
    Ref<IUnknown> part;
    HRESULT hr = job.Reader()->GetXpsPart(part.Put());
    // Both ways out meet here: a failing read is returned as it is, and an empty part means the
    // end, where the result of CloseSender becomes the result of the run.
    if (FAILED(hr) || !part) {
      return FAILED(hr) ? hr : writer->CloseSender();
    }
    Ref<IFixedPage> page;
    Ref<IFixedDocument> document;
    Ref<IFixedDocumentSequence> sequence;
    Ref<IXpsDocument> xps;
    if (SUCCEEDED(part->QueryInterface(IID_IFixedPage, page.PutVoid()))) {
      EXPECT_EQ(page->SetPrintTicket(ticket.Get()), S_OK);
      // The callback runs before the send, so its changes are part of what the writer receives.
      // Pages are numbered from 1.
      onPage(page.Get(), ++pages);
      hr = writer->SendFixedPage(page.Get());
    } else if (SUCCEEDED(part->QueryInterface(IID_IFixedDocument, document.PutVoid()))) {
      EXPECT_EQ(document->SetPrintTicket(ticket.Get()), S_OK);
      hr = writer->SendFixedDocument(document.Get());
    } else if (SUCCEEDED(part->QueryInterface(IID_IFixedDocumentSequence, sequence.PutVoid()))) {
      // The sequence is sent with the ticket it came with, which is why a test below still finds
      // /Job_PT.xml in the output.
      hr = writer->SendFixedDocumentSequence(sequence.Get());
    } else if (SUCCEEDED(part->QueryInterface(IID_IXpsDocument, xps.PutVoid()))) {
      hr = writer->SendXpsDocument(xps.Get());
    } else {
      hr = writer->SendXpsUnknown(part.Get());
    }
    if (FAILED(hr)) {
      return hr;
    }
  }
}

// Page 1's image becomes a new JPEG part under `name`, its markup rewritten to name it.
void ReplaceImage(IFixedPage* page, IXpsDocumentConsumer* writer, const char16_t* name, const std::string& content) {
  // The name is that of SmallPackage's shared image, so this works for any page of such a package,
  // not only the first.
  ASSERT_EQ(page->DeleteResource(u"/Resources/shared.png"), S_OK);
  Ref<IPartImage> image = NewPart<IPartImage>(writer, name, IID_IPartImage, content);
  // SmallPackage declares no default content type for the extension jpg, so the type has to come
  // from the part itself.
  ASSERT_EQ(image->SetImageContent(u"image/jpeg"), S_OK);
  ASSERT_EQ(page->SetPagePart(image.Get()), S_OK);
  Ref<IPrintWriteStream> markup;
  // The stream takes the page's whole new markup. `name` starts with a slash, so the image source
  // in it is absolute and needs no path relative to the page.
  ASSERT_EQ(page->GetWriteStream(markup.Put()), S_OK);
  Write(markup.Get(), "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"100\" Height=\"100\">"
                      "<Path Data=\"M 0,0 L 10,0 10,10 Z\"><Path.Fill><ImageBrush ImageSource=\"" +
                          host::memory::Utf8(name) +
                          "\" Viewbox=\"0,0,1,1\" Viewport=\"0,0,10,10\" ViewboxUnits=\"Absolute\" "
                          "ViewportUnits=\"Absolute\"/></Path.Fill></Path></FixedPage>");
}

// "kind target" of each relationship of `source` in the written package.
std::vector<std::string> RelationshipsOf(const InputPackage& package, const std::string& source) {
  // The lines keep the order in which the package lists the relationships, and callers compare
  // whole vectors, so a change of order or an extra relationship fails them.
  std::vector<std::string> lines;
  for (const Relationship& relationship : package.Relationships(source)) {
    const char* kind = KindOf(relationship) == RelationshipKind::PrintTicket        ? "ticket"
                       : KindOf(relationship) == RelationshipKind::RequiredResource ? "resource"
                                                                                    : "other";
    lines.push_back(std::string(kind) + " " + relationship.targetPart);
  }
  return lines;
}

zip_stat_t StatOf(const std::filesystem::path& path, const std::string& name) {
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, nullptr);
  zip_stat_t stat;
  // Gives the fields defined values in case the entry is not found, since the failed EXPECT does
  // not stop the function. Use only the numbers of the result: its name pointer belongs to the
  // archive discarded below.
  zip_stat_init(&stat);
  EXPECT_EQ(zip_stat(archive, name.c_str(), 0, &stat), 0) << name;
  zip_discard(archive);
  return stat;
}

std::string FileBytes(const std::filesystem::path& path) {
  // Binary mode matters for archives, whose bytes are searched and changed by offset.
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string Noise(std::size_t size) {
  // The fixed seed makes every call with the same size return the same bytes, so a test can call
  // it again to get its expected content. Each byte is from 0 to 15, so printable text such as an
  // entry name or a marker cannot occur inside the noise.
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() % 16);  // deflates to about half
  return bytes;
}

// SmallPackage with its image entry (stored in it) holding `content`, stored or deflated.
std::vector<Entry> WithImage(const std::string& content, bool deflate) {
  // The image is replaced where it stands. The entries before it therefore stay deflated, which a
  // test below relies on when it searches the file for the image's name.
  std::vector<Entry> entries = SmallPackage(2);
  for (Entry& entry : entries) {
    if (entry.name == "Resources/shared.png") {
      entry.content = content;
      entry.deflate = deflate;
    }
  }
  return entries;
}

// Reads `stream` from where it stands in reads of `chunk` bytes, to its end.
std::string ReadRest(IPrintReadStream* stream, ULONG chunk) {
  std::string content;
  std::string buffer(chunk, '\0');
  while (true) {
    // Set back to 0 for each read, so that a failing read that delivers nothing also ends the
    // loop.
    ULONG read = 0;
    BOOL eof = FALSE;
    EXPECT_EQ(stream->ReadBytes(buffer.data(), chunk, &read, &eof), S_OK);
    content.append(buffer.data(), read);
    if (eof || read == 0) return content;
  }
}

// The first page's image as the reader gives it.
Ref<IPartBase> FirstImage(PackageJob& job) {
  while (true) {
    Ref<IUnknown> part;
    EXPECT_EQ(job.Reader()->GetXpsPart(part.Put()), S_OK) << job.Error().value_or("");
    // Also stops the loop after a failed read. Callers must check the result for null before they
    // use it.
    if (!part) return nullptr;
    Ref<IFixedPage> page;
    if (SUCCEEDED(part->QueryInterface(IID_IFixedPage, page.PutVoid()))) {
      // The parts before the page were taken from the reader and dropped, so a job used with this
      // helper can no longer be pumped from its start.
      Ref<IUnknown> image;
      EXPECT_EQ(page->GetPagePart(u"/Resources/shared.png", image.Put()), S_OK);
      Ref<IPartBase> base;
      EXPECT_EQ(image->QueryInterface(IID_IPartBase, base.PutVoid()), S_OK);
      return base;
    }
  }
}

// Two streams on one image are read in turn, then one is moved about, for three ways in which the
// same bytes can lie in the archive.
TEST(PackageWriteTest, ALargeInputPartIsReadAsItsStreamsAreReadEachAtItsOwnPlace) {
  const std::string content = Noise((3u << 20) + 321);
  struct Row {
    const char* name;
    std::vector<Entry> entries;
  };
  std::vector<Entry> interleaved = WithImage(content, false);
  for (auto it = interleaved.begin(); it != interleaved.end(); ++it) {
    if (it->name == "Resources/shared.png") {
      // Pieces of uneven sizes, stored and deflated, one of them empty.
      const std::size_t cuts[] = {0, 100, 100, 1u << 20, content.size()};
      std::vector<Entry> pieces;
      for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
        const bool last = i + 2 == std::size(cuts);
        pieces.push_back({"Resources/shared.png/[" + std::to_string(i) + "]" + (last ? ".last" : "") + ".piece",
                          content.substr(cuts[i], cuts[i + 1] - cuts[i]), i % 2 == 1});
      }
      // erase returns the position after the removed entry, and the pieces go in there. The insert
      // may invalidate `it`, so the loop has to end right after it.
      it = interleaved.erase(it);
      interleaved.insert(it, pieces.begin(), pieces.end());
      break;
    }
  }
  const Row rows[] = {
      {"stored", WithImage(content, false)},
      {"deflated", WithImage(content, true)},
      {"interleaved", interleaved},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch scratch;
    std::unique_ptr<PackageJob> job = PackageJob::Open(scratch.Zip("in.xps", row.entries), scratch / "out.xps");
    Ref<IPartBase> image = FirstImage(*job);
    ASSERT_TRUE(image);
    Ref<IPrintReadStream> first;
    Ref<IPrintReadStream> second;
    ASSERT_EQ(image->GetStream(first.Put()), S_OK);
    ASSERT_EQ(image->GetStream(second.Put()), S_OK);
    // The first stream stops after 1000 bytes while the second reads everything. If the two shared
    // a position, the first could not go on at byte 1000.
    std::string head(1000, '\0');
    ULONG read = 0;
    ASSERT_EQ(first->ReadBytes(head.data(), 1000, &read, nullptr), S_OK);
    ASSERT_EQ(read, 1000u);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of bytes on a mismatch.
    EXPECT_TRUE(ReadRest(second.Get(), 65536) == content) << "a second stream reads the whole part meanwhile";
    EXPECT_TRUE(head + ReadRest(first.Get(), 100000) == content) << "the first goes on where it stood";
    // Back to a place already passed, and forward past what was read.
    for (ULONGLONG at : {ULONGLONG{5}, ULONGLONG{(2u << 20) + 7}, ULONGLONG{17}}) {
      // The second stream stands at its end, so 5 is a step back, 2097159 one forward and 17 one
      // back again. In the interleaved row the 300 bytes from 5 run out of piece 0 at byte 100,
      // across the empty piece and into piece 2, while 2097159 lies in the last piece.
      ASSERT_EQ(second->Seek(static_cast<LONGLONG>(at), 0, nullptr), S_OK);
      std::string piece(300, '\0');
      ASSERT_EQ(second->ReadBytes(piece.data(), 300, &read, nullptr), S_OK);
      EXPECT_TRUE(piece == content.substr(at, 300)) << at;
    }
    EXPECT_FALSE(job->Error()) << *job->Error();
  }
}

TEST(PackageWriteTest, ACorruptEntryFoundMidReadFailsThatReadAndTheJobWithThePackagesMessage) {
  Scratch scratch;
  // The readable text at the end is a marker to search for; the noise before it cannot contain it.
  // The entry is stored, so the marker stands in the file as it is.
  const std::string content = Noise(3u << 20) + "the image's last bytes";
  std::filesystem::path in = scratch.Zip("in.xps", WithImage(content, false));
  std::string bytes = FileBytes(in);
  const std::size_t at = bytes.find("last bytes");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'X';  // only the CRC, checked at the entry's end, can tell
  // The temporary stream is closed at the end of this statement, so the changed bytes are in the
  // file before the job opens it.
  std::ofstream(in, std::ios::binary | std::ios::trunc) << bytes;

  std::unique_ptr<PackageJob> job = PackageJob::Open(in, scratch / "out.xps");
  Ref<IPartBase> image = FirstImage(*job);
  ASSERT_TRUE(image);
  Ref<IPrintReadStream> stream;
  ASSERT_EQ(image->GetStream(stream.Put()), S_OK) << "nothing is wrong until the end is read";
  std::string buffer(65536, '\0');
  std::size_t delivered = 0;
  HRESULT hr = S_OK;
  while (true) {
    ULONG read = 0;
    BOOL eof = FALSE;
    hr = stream->ReadBytes(buffer.data(), static_cast<ULONG>(buffer.size()), &read, &eof);
    // A failing read breaks out before its bytes are added, so `delivered` counts successful reads
    // only.
    if (FAILED(hr) || eof || read == 0) break;
    delivered += read;
  }
  EXPECT_EQ(hr, kPackageFailure);
  // Some data came through before the fault was noticed, but never the full length: a reader
  // cannot take the part for complete.
  EXPECT_GT(delivered, 0u);
  EXPECT_LT(delivered, content.size());
  const std::string error = job->Error().value_or("");
  EXPECT_NE(error.find("part /Resources/shared.png is corrupt"), std::string::npos) << error;
  ULONG read = 0;
  // The failure belongs to the stream's state and not to one call, so a caller that tries again
  // gets no bytes either.
  EXPECT_EQ(stream->ReadBytes(buffer.data(), 16, &read, nullptr), kPackageFailure) << "and stays failed";
  EXPECT_EQ(read, 0u);
}

TEST(PackageWriteTest, ALargeNewPartIsWrittenFromItsSpoolByteForByte) {
  Scratch scratch;
  // The odd length means that no read in blocks of a power of two ends exactly at the part's end;
  // the last one is always short.
  const std::string jpeg = Noise((5u << 20) + 99);
  std::filesystem::path out = scratch / "out.xps";
  std::unique_ptr<PackageJob> job = PackageJob::Open(scratch.Zip("in.xps", SmallPackage(1)), out);
  ASSERT_EQ(RunFilter(*job, [&](IFixedPage* page, int) { ReplaceImage(page, job->Writer(), u"/Resources/new.jpg", jpeg); }),
            S_OK)
      << job->Error().value_or("");
  // RunFilter has already closed the sender, which Commit requires; the output is looked at only
  // after this call.
  job->Commit();
  EXPECT_TRUE(EntryContent(out, "Resources/new.jpg") == jpeg);
  EXPECT_EQ(StatOf(out, "Resources/new.jpg").comp_method, ZIP_CM_STORE) << "an image is not deflated again";
}

// Every point at which Commit asks whether to stop: a stop there leaves nothing.
TEST(PackageWriteTest, AStopAtAnyPointOfCommitLeavesNoOutput) {
  Scratch scratch;
  std::filesystem::path in = scratch.Zip("in.xps", SmallPackage(2));
  std::filesystem::path out = scratch / "out.xps";
  // The first run only counts how often Commit asks. The loop below then stops once at each of
  // those points: with three asks there are runs that stop at 1, 2 and 3.
  unsigned asks = 0;
  {
    std::unique_ptr<PackageJob> job = PackageJob::Open(in, out);
    ASSERT_EQ(RunFilter(*job, [](IFixedPage*, int) {}), S_OK) << job->Error().value_or("");
    // The counter is raised before the comparison, so this is false at every ask and the commit
    // runs to its end.
    job->Commit([&] { return ++asks == 0; });
    // Every later run checks that the input is the only file in the folder, so this output has to
    // go first.
    std::filesystem::remove(out);
  }
  // Guards the loop below, which would pass without testing anything if Commit never asked.
  ASSERT_GE(asks, 3u) << "before the directory, after it, before the rename";
  for (unsigned stopAt = 1; stopAt <= asks; ++stopAt) {
    SCOPED_TRACE(stopAt);
    std::unique_ptr<PackageJob> job = PackageJob::Open(in, out);
    ASSERT_EQ(RunFilter(*job, [](IFixedPage*, int) {}), S_OK) << job->Error().value_or("");
    unsigned asked = 0;
    EXPECT_THROW(job->Commit([&] { return ++asked == stopAt; }), PackageStopped);
    // The job is destroyed before the folder is listed, so that whatever it still holds is given
    // up by then.
    job.reset();
    EXPECT_EQ(scratch.Files(), std::vector<std::string>{"in.xps"});
  }
}

// An untouched part is copied as it is, and checked on the way: stored, it is its CRC as it
// is copied; deflated, it is inflated (small ones whole, large ones on a thread of their own
// while the copy runs, the largest in chunks). A byte changed in its data fails the job.
TEST(PackageWriteTest, CopiedPartsAreCheckedAsTheyAreCopied) {
  struct Row {
    const char* name;
    std::size_t size;
    bool deflate;
  };
  const Row rows[] = {
      {"small stored", 1000, false},         {"large stored", 3 << 20, false},
      {"small deflated", 1000, true},        {"large deflated", 2 << 20, true},
      {"deflated, inflated in chunks", 20 << 20, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scratch scratch;
    const std::string content = Noise(row.size);
    std::filesystem::path in = scratch.Zip("in.xps", WithImage(content, row.deflate));
    {
      // First the intact input: the same method and compressed size show that the image was
      // carried over without being compressed anew.
      std::unique_ptr<PackageJob> job = PackageJob::Open(in, scratch / "out.xps");
      ASSERT_EQ(Pump(*job), S_OK) << job->Error().value_or("");
      job->Commit();
      zip_stat_t before = StatOf(in, "Resources/shared.png"), after = StatOf(scratch / "out.xps", "Resources/shared.png");
      EXPECT_EQ(before.comp_method, after.comp_method);
      EXPECT_EQ(before.comp_size, after.comp_size);
      EXPECT_TRUE(EntryContent(scratch / "out.xps", "Resources/shared.png") == content);
      // The failing run below must leave the input alone in the folder, so the good output is
      // removed.
      std::filesystem::remove(scratch / "out.xps");
    }
    std::string bytes = FileBytes(in);
    const std::string entry = "Resources/shared.png";
    const std::size_t header = bytes.find(entry);  // the local header: the entries before are deflated
    ASSERT_NE(header, std::string::npos);
    // In a ZIP local header the two-byte length of the extra field comes right before the name,
    // low byte first. Bytes 1C 00 there would mean 28 bytes of extra field between the name and
    // the data.
    const std::size_t extra = static_cast<unsigned char>(bytes[header - 2]) | static_cast<unsigned char>(bytes[header - 1]) << 8;
    const std::size_t data = header + entry.size() + extra;
    // Flips one bit in the middle of the compressed data and leaves every header as it was. For
    // the small stored row that is byte 500 of 1000.
    bytes[data + StatOf(in, entry).comp_size / 2] ^= 0x10;
    std::ofstream(in, std::ios::binary | std::ios::trunc) << bytes;
    std::unique_ptr<PackageJob> job = PackageJob::Open(in, scratch / "out.xps");
    // The damage must already show while the parts are sent or the sender is closed, not first in
    // Commit.
    EXPECT_NE(Pump(*job), S_OK);
    EXPECT_NE(job->Error().value_or("").find("/Resources/shared.png is corrupt"), std::string::npos)
        << job->Error().value_or("");
    // Once the job has failed, Commit refuses to produce a file from it.
    EXPECT_THROW(job->Commit(), PackageError);
    job.reset();
    EXPECT_EQ(scratch.Files(), std::vector<std::string>{"in.xps"});
  }
}

// Where each central directory record starts, from the directory's start, by entry name.
std::map<std::string, std::size_t> DirectoryRecords(const std::string& zip) {
  // Reads a little-endian number of `bytes` bytes, taking the highest byte first so that each step
  // shifts the earlier ones up.
  auto le = [&](std::size_t at, int bytes) {
    std::size_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(zip[at + i]);
    return value;
  };
  std::map<std::string, std::size_t> records;
  // The end record is 22 bytes long when the archive has no comment, and its field at offset 16
  // says where the directory starts. An archive with a comment, or one that needs ZIP64 offsets,
  // cannot be measured this way.
  const std::size_t start = le(zip.size() - 22 + 16, 4);
  // Each record starts with the same signature; the end record that follows the last one has
  // another, which ends the loop.
  for (std::size_t at = start; le(at, 4) == 0x02014b50;) {
    const std::size_t name = le(at + 28, 2);
    records[zip.substr(at + 46, name)] = at - start;
    // A record is 46 fixed bytes, then the name, the extra field and the comment, whose lengths
    // stand at offsets 28, 30 and 32. Without extra field and comment, the 25 characters of
    // Documents/1/Pages/2.fpage make a record of 71 bytes.
    at += 46 + name + le(at + 30, 2) + le(at + 32, 2);
  }
  return records;
}

// The input's central directory is read in chunks for where its entries' data lie and their
// CRCs. Stray entries with long names (never written) put the record of a page that is copied
// across the end of the first chunk: it must be read whole, and from the chunk read anew.
TEST(PackageWriteTest, ACopiedEntryWhoseDirectoryRecordStraddlesTwoChunksIsFound) {
  Scratch scratch;
  const std::string page = "Documents/1/Pages/2.fpage";
  // Only the first stray's name varies in length. Each character added to it pushes every later
  // directory record back by one byte, which is how the test puts the page's record where it wants
  // it.
  auto make = [&](std::size_t firstStray) {
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < 21; ++i) {
      entries.push_back({"stray/" + std::to_string(i) + std::string(i == 0 ? firstStray : 50000, 'n') + ".bin", "", false});
    }
    for (const Entry& entry : SmallPackage(3)) entries.push_back(entry);
    // As many after, so that the chunk read anew from the record on overwrites all of the last.
    for (std::size_t i = 21; i < 42; ++i) {
      entries.push_back({"stray/" + std::to_string(i) + std::string(50000, 'n') + ".bin", "", false});
    }
    return scratch.Zip("in.xps", entries);
  };
  // A trial archive with a first name of 40000 filler characters tells where the record falls,
  // measured from the directory's start.
  const std::size_t at = DirectoryRecords(FileBytes(make(40000)))[page];
  // The record's fixed fields across the chunk's end, or its name.
  for (std::size_t before : {std::size_t{20}, std::size_t{50}}) {
    SCOPED_TRACE(before);
    // The record has to start `before` bytes ahead of the chunk's end, so the first name grows or
    // shrinks by the distance still missing. If the trial record lay 5000 bytes too early, the
    // name would get 45000 filler characters.
    const std::size_t shifted = 40000 + RawEntries::kDirectoryChunk - before - at;
    // A ZIP name length has 16 bits, so the filler has to stay below 65536 with room for the rest
    // of the name. A length below zero would wrap to a huge number and fail here as well.
    ASSERT_LT(shifted, std::size_t{65000});
    std::filesystem::path in = make(shifted);
    // Makes sure the record really straddles the boundary; otherwise the test could pass without
    // reaching the case. Of its 71 bytes, 20 or 50 lie in the first chunk: part of the fixed
    // fields, or all 46 of them and the first four characters of the name.
    ASSERT_EQ(DirectoryRecords(FileBytes(in))[page], RawEntries::kDirectoryChunk - before);

    std::filesystem::path out = scratch / "out.xps";
    std::unique_ptr<PackageJob> job = PackageJob::Open(in, out);
    ASSERT_EQ(Pump(*job), S_OK) << job->Error().value_or("");
    job->Commit();
    EXPECT_EQ(ReadZip(out).size(), SmallPackage(3).size()) << "strays are not written";
    EXPECT_EQ(EntryContent(out, page), EntryContent(in, page));
    zip_stat_t copied = StatOf(in, page), written = StatOf(out, page);
    EXPECT_EQ(copied.comp_size, written.comp_size) << "copied as it is";
    // The next turn writes to the same name.
    std::filesystem::remove(out);
  }
}

// An entry compressed otherwise than by deflate (libzip reads bzip2) cannot go into a package
// as it is: it is read and deflated anew.
TEST(PackageWriteTest, APartCompressedOtherwiseThanByDeflateIsDeflatedAnew) {
  ASSERT_TRUE(zip_compression_method_supported(ZIP_CM_BZIP2, 1)) << "this libzip has no bzip2";
  Scratch scratch;
  std::filesystem::path in = scratch.Zip("in.xps", WithImage(Noise(100000), true));
  {
    // Opened for change: libzip cannot be told through Entry to use bzip2, so the finished archive
    // is altered and zip_close compresses the image again.
    zip_t* archive = zip_open(in.c_str(), 0, nullptr);
    ASSERT_NE(archive, nullptr);
    zip_int64_t index = zip_name_locate(archive, "Resources/shared.png", 0);
    ASSERT_GE(index, 0);
    ASSERT_EQ(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_BZIP2, 0), 0);
    ASSERT_EQ(zip_close(archive), 0);
  }
  // Confirms that the input is what the test needs before the job sees it.
  ASSERT_EQ(StatOf(in, "Resources/shared.png").comp_method, ZIP_CM_BZIP2);
  std::filesystem::path out = scratch / "out.xps";
  std::unique_ptr<PackageJob> job = PackageJob::Open(in, out);
  ASSERT_EQ(Pump(*job), S_OK) << job->Error().value_or("");
  job->Commit();
  EXPECT_EQ(StatOf(out, "Resources/shared.png").comp_method, ZIP_CM_DEFLATE);
  // The second call of Noise gives the same bytes as the first, because its seed is fixed.
  EXPECT_TRUE(EntryContent(out, "Resources/shared.png") == Noise(100000));
}

// A part copied as it is keeps its modification time, stored or deflated, large or held in
// memory; what the job writes anew carries the time of writing.
TEST(PackageWriteTest, CopiedPartsKeepTheirTimeAndNewOnesGetTheTimeOfWriting) {
  Scratch scratch;
  std::filesystem::path in = scratch.Zip("in.xps", WithImage(Noise(100000), false));
  std::tm when{};
  // tm_year counts from 1900 and tm_mon from 0, so 101 and 1 are February 2001.
  when.tm_year = 101;  // 3 Feb 2001, 04:05:06: even seconds, as the MS-DOS form keeps them
  when.tm_mon = 1;
  when.tm_mday = 3;
  when.tm_hour = 4;
  when.tm_min = 5;
  when.tm_sec = 6;
  // Leaves it to mktime to find out whether daylight saving time applied in the local zone on that
  // day.
  when.tm_isdst = -1;
  const std::time_t old = std::mktime(&when);
  // One stored entry of 100000 bytes and one small deflated entry.
  const std::vector<std::string> copied = {"Resources/shared.png", "FixedDocumentSequence.fdseq"};
  {
    zip_t* archive = zip_open(in.c_str(), 0, nullptr);
    ASSERT_NE(archive, nullptr);
    for (const std::string& name : copied) {
      zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
      ASSERT_GE(index, 0) << name;
      ASSERT_EQ(zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), old, 0), 0);
    }
    ASSERT_EQ(zip_close(archive), 0);
  }
  std::filesystem::path out = scratch / "out.xps";
  std::unique_ptr<PackageJob> job = PackageJob::Open(in, out);
  ASSERT_EQ(Pump(*job), S_OK) << job->Error().value_or("");
  job->Commit();
  for (const std::string& name : copied) {
    EXPECT_EQ(StatOf(out, name).mtime, old) << name;
  }
  // [Content_Types].xml is taken as the sample of what the job writes itself. The margin of 60
  // seconds covers the two-second steps of ZIP times and the time since the write.
  EXPECT_NEAR(std::difftime(StatOf(out, "[Content_Types].xml").mtime, std::time(nullptr)), 0, 60);
}

// An input on another file system than the output (tmpfs here), which most kernels refuse to
// copy between with copy_file_range: large entries are copied by reads and writes instead.
TEST(PackageWriteTest, AnInputOnAnotherFileSystemIsCopiedAsWell) {
  const std::filesystem::path shm = "/dev/shm";
  if (!std::filesystem::is_directory(shm)) {
    GTEST_SKIP() << "no /dev/shm";
  }
  Scratch scratch;
  const std::string image = Noise(3 << 20);
  std::filesystem::path made = scratch.Zip("in.xps", WithImage(image, true));
  // This file lies outside the scratch folder, so the process id keeps parallel runs apart and the
  // test has to remove it itself.
  const std::filesystem::path in = shm / ("package-test-" + std::to_string(getpid()) + ".xps");
  std::filesystem::copy_file(made, in, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::path out = scratch / "out.xps";
  std::unique_ptr<PackageJob> job = PackageJob::Open(in, out);
  // The result is kept and not asserted at once: a failing ASSERT would leave the test before the
  // file in /dev/shm is removed.
  HRESULT hr = Pump(*job);
  if (hr == S_OK) job->Commit();
  job.reset();
  std::filesystem::remove(in);
  ASSERT_EQ(hr, S_OK);
  // An equal compressed size shows that the deflated data went across as it was, by whichever way
  // it was copied.
  EXPECT_EQ(StatOf(out, "Resources/shared.png").comp_size, StatOf(made, "Resources/shared.png").comp_size);
  EXPECT_TRUE(EntryContent(out, "Resources/shared.png") == image);
}

// A disk that fills up while the parts are written: the file size limit of the process
// makes writes past it fail (EFBIG) as a full disk would (ENOSPC).
TEST(PackageWriteTest, AWriteThatFailsMidwayFailsTheJobAndLeavesNothing) {
  Scratch scratch;
  // The input is larger than the limit set below, so it has to be made, and the job opened, before
  // the limit applies.
  std::filesystem::path in = scratch.Zip("in.xps", WithImage(Noise(4 << 20), false));
  std::unique_ptr<PackageJob> job = PackageJob::Open(in, scratch / "out.xps");
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limited = saved;
  // Only the soft limit goes down, to 1 MiB. The hard limit stays, which lets the process raise
  // the soft one again afterwards.
  limited.rlim_cur = 1 << 20;
  // By default this signal ends the process when a write goes past the limit. Ignored, it lets the
  // write return EFBIG to the code under test.
  auto* previous = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  HRESULT hr = Pump(*job);
  // The limit and the signal handler belong to the whole process, so both are put back before any
  // check that could leave the test.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_NE(hr, S_OK);
  // The job's message must carry the system's own text for the error, so that a user can see why
  // the write failed.
  EXPECT_NE(job->Error().value_or("").find(std::strerror(EFBIG)), std::string::npos) << job->Error().value_or("");
  EXPECT_THROW(job->Commit(), PackageError);
  job.reset();
  EXPECT_EQ(scratch.Files(), std::vector<std::string>{"in.xps"});
}

TEST(PackageWriteTest, AStopAskedForWhileThePackageIsWrittenLeavesNoOutput) {
  Scratch scratch;
  std::filesystem::path in = scratch.Zip("in.xps", SmallPackage(2));
  std::filesystem::path out = scratch / "out.xps";
  std::unique_ptr<PackageJob> job = PackageJob::Open(in, out);
  ASSERT_EQ(RunFilter(*job, [](IFixedPage*, int) {}), S_OK) << job->Error().value_or("");
  unsigned asked = 0;
  // The first ask is let through and every later one answered with stop, as when a request arrives
  // during the commit and stays in force.
  EXPECT_THROW(job->Commit([&] { return ++asked > 1; }), PackageStopped);
  // Shows that the stop took effect at a later ask and not before any work was done.
  EXPECT_GT(asked, 1u);
  job.reset();
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(scratch.Files(), std::vector<std::string>{"in.xps"});
}

TEST(PackageWriteTest, NewTicketsAndImagesReplaceTheOldOnesInRelationshipsAndContentTypes) {
  Scratch scratch;
  std::filesystem::path in = scratch.Zip("in.xps", SmallPackage(2));
  std::filesystem::path out = scratch / "out.xps";
  std::unique_ptr<PackageJob> job = PackageJob::Open(in, out);
  std::vector<PackageStats> progress;
  // Each call stores a copy of the figures, so the number of reports and the last state can both
  // be checked afterwards.
  job->OnProgress([&](const PackageStats& stats) { progress.push_back(stats); });
  ASSERT_EQ(RunFilter(*job,
                      [&](IFixedPage* page, int number) {
                        // Only page 1 gives up the shared image. Page 2 still names it, so it has
                        // to stay in the package next to the new one.
                        if (number == 1) ReplaceImage(page, job->Writer(), u"/Resources/new.jpg", "JPEG bytes");
                      }),
            S_OK)
      << job->Error().value_or("");
  job->Commit();
  EXPECT_EQ(job->Stats().imagesReplaced, 1u);
  // One ticket object was set on the fixed document and both pages, and it counts and is written
  // once.
  EXPECT_EQ(job->Stats().ticketsWritten, 1u);
  EXPECT_EQ(job->Stats().pagesSent, 2u);
  ASSERT_EQ(progress.size(), 5u) << "document, sequence, fixed document, two pages";
  EXPECT_EQ(progress.back().pagesSent, 2u);

  // The output is opened with the same class that reads inputs, so it must also pass as a package
  // in its own right.
  std::shared_ptr<InputPackage> written = InputPackage::Open(out, PackageLimits{});
  EXPECT_EQ(RelationshipsOf(*written, "/Documents/1/Pages/1.fpage"),
            (std::vector<std::string>{"ticket /!VPT/001_ticket.xml", "resource /Resources/new.jpg"}));
  // The input had only a ticket relationship for this page. The one for the image is added on the
  // way out, since the markup names it.
  EXPECT_EQ(RelationshipsOf(*written, "/Documents/1/Pages/2.fpage"),
            (std::vector<std::string>{"ticket /!VPT/001_ticket.xml", "resource /Resources/shared.png"}));
  EXPECT_EQ(RelationshipsOf(*written, "/Documents/1/FixedDocument.fdoc"),
            (std::vector<std::string>{"ticket /!VPT/001_ticket.xml"}));
  EXPECT_EQ(RelationshipsOf(*written, "/FixedDocumentSequence.fdseq"), (std::vector<std::string>{"ticket /Job_PT.xml"}))
      << "a ticket nobody replaced stays";
  EXPECT_EQ(written->Find("/Resources/new.jpg")->contentType, "image/jpeg");
  EXPECT_EQ(written->Find("/!VPT/001_ticket.xml")->contentType, kPrintTicketContentType);
  // These tickets were reachable only through relationships that now point to the new ticket.
  for (const char* gone : {"/Documents/1/Page1_PT.xml", "/Documents/1/Page2_PT.xml", "/Documents/1/Doc_PT.xml"}) {
    EXPECT_EQ(written->Find(gone), nullptr) << gone << " is referred to by nothing any more";
  }
  EXPECT_NO_THROW(ReadStructure(*written));
  EXPECT_EQ(EntryContent(out, "Resources/new.jpg"), "JPEG bytes");

  // What the filter did not change is the input's compressed data, byte for byte.
  for (const char* same : {"Resources/shared.png", "Documents/1/Pages/2.fpage", "Job_PT.xml"}) {
    // Page 2 belongs here although its ticket changed: the ticket is named in the page's .rels
    // entry, not in its markup. The CRC is of the uncompressed content, and together with equal
    // method and size it stands for unchanged data.
    zip_stat_t before = StatOf(in, same), after = StatOf(out, same);
    EXPECT_EQ(before.comp_method, after.comp_method) << same;
    EXPECT_EQ(before.comp_size, after.comp_size) << same;
    EXPECT_EQ(before.crc, after.crc) << same;
  }
}

// In email.xps the extension "xml" means discard control: a new ticket needs an Override.
TEST(PackageWriteTest, ANewTicketGetsItsContentTypeWhateverTheDefaultForItsExtension) {
  Scratch scratch;
  std::filesystem::path out = scratch / "out.xps";
  std::unique_ptr<PackageJob> job = PackageJob::Open(Sample("email.xps"), out);
  ASSERT_EQ(RunFilter(*job, [](IFixedPage*, int) {}), S_OK) << job->Error().value_or("");
  job->Commit();
  std::shared_ptr<InputPackage> written = InputPackage::Open(out, PackageLimits{});
  // Both parts have the extension xml but different types, so a single default for the extension
  // could not serve the two.
  EXPECT_EQ(written->Find("/!VPT/001_ticket.xml")->contentType, kPrintTicketContentType);
  EXPECT_EQ(written->Find("/DiscardControl.xml")->contentType, "application/vnd.ms-package.xps-discard-control+xml");
  // Only the first line is compared, because the sample's page may have further relationships that
  // do not matter here.
  EXPECT_EQ(RelationshipsOf(*written, "/Documents/1/Pages/1.fpage").front(), "ticket /!VPT/001_ticket.xml");
}

TEST(PackageWriteTest, AnImageNoPageNamesAnyMoreIsNotWritten) {
  Scratch scratch;
  std::filesystem::path out = scratch / "out.xps";
  std::unique_ptr<PackageJob> job = PackageJob::Open(scratch.Zip("in.xps", SmallPackage(2)), out);
  ASSERT_EQ(RunFilter(*job,
                      [&](IFixedPage* page, int number) {
                        // Each page gets an image with its own name and content, so the input's
                        // shared image is left with no page that names it.
                        std::u16string name = u"/Resources/new" + host::memory::Utf16(std::to_string(number)) + u".jpg";
                        ReplaceImage(page, job->Writer(), name.c_str(), "JPEG " + std::to_string(number));
                      }),
            S_OK)
      << job->Error().value_or("");
  job->Commit();
  EXPECT_EQ(job->Stats().imagesReplaced, 2u);
  std::shared_ptr<InputPackage> written = InputPackage::Open(out, PackageLimits{});
  // A part the input had is carried over only while something in the output still refers to it.
  EXPECT_EQ(written->Find("/Resources/shared.png"), nullptr);
  EXPECT_NE(written->Find("/Resources/new2.jpg"), nullptr);
}

TEST(PackageWriteTest, TwoDifferentPartsUnderEquivalentNamesFailTheSend) {
  Scratch scratch;
  std::unique_ptr<PackageJob> job = PackageJob::Open(scratch.Zip("in.xps", SmallPackage(2)), scratch / "out.xps");
  HRESULT hr = RunFilter(*job, [&](IFixedPage* page, int number) {
    // The new name differs from the input image's only in case, and package part names are
    // compared without regard to it. Page 2 still uses the input's image, so two different
    // contents claim one name.
    if (number == 1) ReplaceImage(page, job->Writer(), u"/RESOURCES/Shared.PNG", "another image");
  });
  EXPECT_TRUE(FAILED(hr));
  EXPECT_NE(job->Error().value_or("").find("two different parts are named /Resources/shared.png"), std::string::npos)
      << job->Error().value_or("");
  // The failed send leaves the job unable to commit, and the folder must hold nothing but the
  // input once the job is gone.
  EXPECT_THROW(job->Commit(), PackageError);
  job.reset();
  EXPECT_EQ(scratch.Files(), std::vector<std::string>{"in.xps"});
}

// The filter's own parts are read as a pipeline's streams may give them: a few bytes at a
// time, nothing for a while, the end only on a last empty read; a stream stuck without end
// fails the send rather than cutting the part short.
TEST(PackageWriteTest, StreamsAreReadToTheirEndAndAStuckOneFailsTheSend) {
  for (host::memory::EndOfFile end : {host::memory::EndOfFile::OnFinalEmptyRead, host::memory::EndOfFile::Never}) {
    Scratch scratch;
    std::filesystem::path out = scratch / "out.xps";
    std::unique_ptr<PackageJob> job = PackageJob::Open(scratch.Zip("in.xps", SmallPackage(1)), out);
    HRESULT hr = RunFilter(*job, [&](IFixedPage* page, int) {
      ReplaceImage(page, job->Writer(), u"/Resources/new.jpg", "JPEG bytes, read in pieces");
      Ref<IUnknown> image;
      // The image is fetched back from the page to reach the very object the writer will read.
      // This happens inside the callback, so the read options are in place before the page is
      // sent.
      ASSERT_EQ(page->GetPagePart(u"/Resources/new.jpg", image.Put()), S_OK);
      dynamic_cast<host::memory::PartObject*>(image.Get())->SetReadOptions({3, end, 5});
    });
    if (end == host::memory::EndOfFile::Never) {
      // Without an end the length of the part is unknown, so the run must fail, and the message
      // must name the part that was stuck. There is nothing to commit in this case.
      EXPECT_TRUE(FAILED(hr));
      EXPECT_NE(job->Error().value_or("").find("/Resources/new.jpg"), std::string::npos) << job->Error().value_or("");
      continue;
    }
    ASSERT_EQ(hr, S_OK) << job->Error().value_or("");
    job->Commit();
    // The whole content must be there: an empty read in the middle is not to be taken for the end.
    EXPECT_EQ(EntryContent(out, "Resources/new.jpg"), "JPEG bytes, read in pieces");
  }
}

TEST(PackageWriteTest, NoOutputUnlessCommittedAfterCloseSender) {
  Scratch scratch;
  std::filesystem::path in = scratch.Zip("in.xps", SmallPackage(1));
  {
    // One part is read and none is sent, so the job is still open for sending when Commit is
    // called.
    std::unique_ptr<PackageJob> job = PackageJob::Open(in, scratch / "out.xps");
    Ref<IUnknown> part;
    ASSERT_EQ(job->Reader()->GetXpsPart(part.Put()), S_OK);
    EXPECT_THROW(job->Commit(), PackageError) << "no CloseSender";
  }
  {
    std::unique_ptr<PackageJob> job = PackageJob::Open(in, scratch / "out.xps");
    ASSERT_EQ(Pump(*job), S_OK);
    // The job goes without Commit: a filter that failed after sending everything.
  }
  // Checked after both jobs are destroyed: neither the refused commit nor the omitted one may
  // leave an output or a temporary file.
  EXPECT_EQ(scratch.Files(), std::vector<std::string>{"in.xps"});

  std::unique_ptr<PackageJob> job = PackageJob::Open(in, scratch / "out.xps");
  ASSERT_EQ(Pump(*job), S_OK);
  // The writer itself serves as the object to send, since any interface pointer will do: the call
  // is expected to be turned down because of the closed state.
  EXPECT_EQ(job->Writer()->SendXpsUnknown(job->Writer()), E_UNEXPECTED) << "nothing is sent after CloseSender";
  job->Commit();
  // A job commits once; the second call must throw, and the file from the first must still be
  // there afterwards.
  EXPECT_THROW(job->Commit(), PackageError);
  std::vector<std::string> files = scratch.Files();
  // Directory order is not defined, and this is a comparison of two names.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"in.xps", "out.xps"}));
}

TEST(PackageWriteTest, AnOutputThatCannotBeWrittenOrIsTheInput) {
  Scratch scratch;
  std::filesystem::path in = scratch.Zip("in.xps", SmallPackage(1));
  // All four outputs are turned down by Open, before any part is read: the input under its own
  // path, the input spelled differently, a file in a folder that does not exist, and a path that
  // is itself a folder.
  EXPECT_THROW(PackageJob::Open(in, in), PackageError);
  EXPECT_THROW(PackageJob::Open(in, scratch.Dir() / "." / "in.xps"), PackageError);
  EXPECT_THROW(PackageJob::Open(in, scratch / "no-such-folder" / "out.xps"), PackageError);
  EXPECT_THROW(PackageJob::Open(in, scratch.Dir()), PackageError);
  // The input must have survived being named as the output, and no attempt may have left a file
  // behind.
  EXPECT_EQ(scratch.Files(), std::vector<std::string>{"in.xps"});
}

void WriteText(const std::filesystem::path& path, const std::string& bytes);

// The output has no name until Commit gives it one, beside its target, and renames it over
// the target: a job killed at any point before leaves nothing beside its output.
TEST(PackageWriteTest, TheOutputHasNoNameUntilCommit) {
  Scratch scratch;
  std::filesystem::path in = scratch.Zip("in.xps", SmallPackage(2));
  WriteText(scratch / "out.xps", "the old output");
  std::unique_ptr<PackageJob> job = PackageJob::Open(in, scratch / "out.xps");
  ASSERT_EQ(Pump(*job), S_OK) << job->Error().value_or("");
  std::vector<std::string> files = scratch.Files();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"in.xps", "out.xps"})) << "every part written, nothing named";
  EXPECT_EQ(FileBytes(scratch / "out.xps"), "the old output");
  job->Commit();
  files = scratch.Files();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"in.xps", "out.xps"}));
  EXPECT_EQ(ReadZip(scratch / "out.xps").size(), ReadZip(in).size());
}

// A new output gets its own name at once and no other: a temporary beside it, even for
// the moment between a link and a rename, is what a SIGKILL then leaves behind.
TEST(PackageWriteTest, ANewOutputIsNeverNamedButAsItself) {
  Scratch scratch;
  std::filesystem::path in = scratch.Zip("in.xps", SmallPackage(2));
  const int probe = open(scratch.Dir().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (probe < 0) GTEST_SKIP() << "the scratch folder's file system has no unnamed files";
  close(probe);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0) << std::strerror(errno);
  ASSERT_GE(inotify_add_watch(watch, scratch.Dir().c_str(), IN_CREATE | IN_MOVED_TO), 0) << std::strerror(errno);
  std::unique_ptr<PackageJob> job = PackageJob::Open(in, scratch / "out.xps");
  ASSERT_EQ(Pump(*job), S_OK) << job->Error().value_or("");
  job->Commit();
  std::vector<std::string> named;
  alignas(inotify_event) char events[16 * 1024];
  for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len != 0) named.emplace_back(event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(watch);
  EXPECT_EQ(named, std::vector<std::string>{"out.xps"});
  EXPECT_EQ(ReadZip(scratch / "out.xps").size(), ReadZip(in).size());
}

// The package goes into the folder its target was found in: that folder renamed away and a
// link to another put in its place while the job runs (by whoever may write beside it)
// lead it nowhere else, as they cannot lead cp once it has opened its target.
TEST(PackageWriteTest, AFolderReplacedDuringTheJobDoesNotMoveTheOutput) {
  for (const bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "a file replaced" : "a new file");
    Scratch scratch;
    std::filesystem::path in = scratch.Zip("in.xps", SmallPackage(1));
    std::filesystem::create_directory(scratch / "job");
    std::filesystem::create_directory(scratch / "elsewhere");
    WriteText(scratch / "elsewhere" / "out.xps", "not the job's");
    if (replacing) WriteText(scratch / "job" / "out.xps", "the old output");
    std::unique_ptr<PackageJob> job = PackageJob::Open(in, scratch / "job" / "out.xps");
    ASSERT_EQ(Pump(*job), S_OK) << job->Error().value_or("");
    std::filesystem::rename(scratch / "job", scratch / "moved");
    std::filesystem::create_directory_symlink("elsewhere", scratch / "job");
    job->Commit();
    EXPECT_EQ(FileBytes(scratch / "elsewhere" / "out.xps"), "not the job's");
    EXPECT_EQ(ReadZip(scratch / "moved" / "out.xps").size(), ReadZip(in).size());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch / "moved"), {}), 1);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch / "elsewhere"), {}), 1);
  }
}

// A target whose name is as long as a name may be is replaced too: the temporary beside it
// cannot be its name and a suffix then. Before, the job ran to its end and failed there.
TEST(PackageWriteTest, AFileWithTheLongestNameIsReplaced) {
  Scratch scratch;
  std::filesystem::path in = scratch.Zip("in.xps", SmallPackage(1));
  const std::filesystem::path out = scratch / (std::string(NAME_MAX - 4, 'a') + ".xps");
  WriteText(out, "the old output");
  std::unique_ptr<PackageJob> job = PackageJob::Open(in, out);
  ASSERT_EQ(Pump(*job), S_OK) << job->Error().value_or("");
  job->Commit();
  EXPECT_EQ(ReadZip(out).size(), ReadZip(in).size());
  EXPECT_EQ(scratch.Files().size(), 2u);
}

// The file that replaces another keeps what its owner chose for it: cp writes over a file in
// place, and its mode and owner stay; a private file must not come back readable by all.
TEST(PackageWriteTest, AReplacedFileKeepsItsModeAndOwner) {
  Scratch scratch;
  std::filesystem::path in = scratch.Zip("in.xps", SmallPackage(1));
  const std::filesystem::path out = scratch / "out.xps";
  WriteText(out, "the old output");
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);
  // Root may give it to another owner, which the new file must then have too.
  const bool root = geteuid() == 0;
  constexpr uid_t kOther = 65534;
  if (root) {
    ASSERT_EQ(chown(out.c_str(), kOther, kOther), 0) << std::strerror(errno);
  }
  std::unique_ptr<PackageJob> job = PackageJob::Open(in, out);
  ASSERT_EQ(Pump(*job), S_OK) << job->Error().value_or("");
  job->Commit();
  struct stat status {};
  ASSERT_EQ(stat(out.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(status.st_uid, kOther);
    EXPECT_EQ(status.st_gid, kOther);
  }
  EXPECT_EQ(ReadZip(out).size(), ReadZip(in).size());
}

void WriteText(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Restores an environment variable as it was.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string ReadAll(int fd) {
  std::string bytes;
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      ADD_FAILURE() << std::strerror(errno);
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// An unnamed output, for a stream or a host that sends it on itself: made in TMPDIR, else in
// the fallback folder, never named in either, and handed back whole after Commit.
TEST(PackageWriteTest, AnUnnamedOutputIsHandedBackWholeAndNeverNamed) {
  Scratch scratch;
  std::filesystem::path in = scratch.Zip("in.xps", SmallPackage(2));
  std::string expected;
  {
    std::unique_ptr<PackageJob> job = PackageJob::Open(in, scratch / "reference.xps");
    ASSERT_EQ(Pump(*job), S_OK);
    job->Commit();
    expected = FileBytes(scratch / "reference.xps");
  }
  struct Row {
    const char* name;
    bool temporaryFolder;  // TMPDIR names a folder
    bool fallback;         // a fallback folder is given
  };
  const Row rows[] = {
      {"in the temporary folder", true, true},
      {"in the fallback folder when TMPDIR names none", false, true},
      {"nowhere", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::filesystem::path temporary = scratch / "tmp", fallback = scratch / "fallback";
    std::filesystem::create_directory(fallback);
    if (row.temporaryFolder) std::filesystem::create_directory(temporary);
    ScopedVariable variable("TMPDIR", temporary.string());
    const PackageOutput output = PackageOutput::Unnamed("the test's output", row.fallback ? fallback : "");
    if (!row.temporaryFolder && !row.fallback) {
      try {
        PackageJob::Open(in, output);
        ADD_FAILURE() << "opened";
      } catch (const PackageError& error) {
        EXPECT_NE(std::string(error.what()).find(temporary.string()), std::string::npos) << error.what();
      }
      continue;
    }
    std::unique_ptr<PackageJob> job = PackageJob::Open(in, output);
    ASSERT_EQ(Pump(*job), S_OK) << job->Error().value_or("");
    EXPECT_THROW(job->TakeOutput(), PackageError) << "before Commit";
    job->Commit();
    const UniqueFd finished = job->TakeOutput();
    ASSERT_TRUE(finished);
    const std::string bytes = ReadAll(finished.Get());
    EXPECT_EQ(bytes.size(), job->Stats().bytesOut);
    WriteText(scratch / "copy.xps", bytes);
    EXPECT_EQ(ReadZip(scratch / "copy.xps"), ReadZip(scratch / "reference.xps"));
    EXPECT_THROW(job->TakeOutput(), PackageError) << "once only";
    EXPECT_TRUE(std::filesystem::is_empty(fallback));
    if (row.temporaryFolder) {
      EXPECT_TRUE(std::filesystem::is_empty(temporary));
    }
    std::filesystem::remove_all(temporary);
    std::filesystem::remove_all(fallback);
    std::filesystem::remove(scratch / "copy.xps");
  }
}

// A pipe's end, closed on every way out.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() { Close(0); }
  void CloseWrite() { Close(1); }
  void Close(int end) {
    if (ends[end] >= 0) close(ends[end]);
    ends[end] = -1;
  }
  int ends[2] = {-1, -1};
};

// A job from a pipe is spooled and read as a file; neither a spool nor a copy out waits past
// its stop, and a stream's reader gone is the copy's error, not the end of the process.
TEST(PackageWriteTest, StreamsInAndOutWaitForNothingPastTheirStop) {
  Scratch scratch;
  const std::string package = FileBytes(scratch.Zip("in.xps", SmallPackage(2)));
  std::filesystem::remove(scratch / "in.xps");
  {
    SCOPED_TRACE("a package from a pipe");
    Pipe input;
    std::thread feed([&] {
      EXPECT_EQ(write(input.ends[1], package.data(), package.size()), static_cast<ssize_t>(package.size()));
      input.CloseWrite();
    });
    SpooledInput spool = SpoolInput(input.ends[0], -1, "the test's pipe");
    feed.join();
    ASSERT_FALSE(spool.stopped);
    std::unique_ptr<PackageJob> job = PackageJob::Open(spool.path, scratch / "out.xps");
    ASSERT_EQ(Pump(*job), S_OK) << job->Error().value_or("");
    job->Commit();
    EXPECT_EQ(job->Stats().bytesIn, package.size());
    EXPECT_EQ(scratch.Files(), std::vector<std::string>{"out.xps"}) << "the spool has no name";
  }
  Pipe stop;
  ASSERT_EQ(write(stop.ends[1], "!", 1), 1);
  {
    SCOPED_TRACE("a pipe that never ends, stopped");
    Pipe silent;
    EXPECT_TRUE(SpoolInput(silent.ends[0], stop.ends[0], "the test's pipe").stopped);
  }
  {
    SCOPED_TRACE("a FIFO nobody reads, stopped while it waits for a reader");
    ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(OpenStreamForWriting(scratch / "fifo", stop.ends[0]));
    std::filesystem::remove(scratch / "fifo");
  }
  // More than the pipes below take.
  WriteText(scratch / "noise", Noise(std::size_t{1} << 20));
  const UniqueFd source(open((scratch / "noise").c_str(), O_RDONLY | O_CLOEXEC));
  {
    SCOPED_TRACE("a full pipe nobody drains, stopped");
    Pipe full;
    ASSERT_EQ(fcntl(full.ends[1], F_SETPIPE_SZ, 4096), 4096);
    Pipe late;  // the stop comes once the copy waits on the full pipe
    std::thread stopper([&] {
      pollfd drained{full.ends[0], POLLIN, 0};
      poll(&drained, 1, -1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(write(late.ends[1], "!", 1), 1);
    });
    const StreamCopy copy = CopyStream(source.Get(), full.ends[1], late.ends[0], "the package", "the test's pipe");
    stopper.join();
    EXPECT_TRUE(copy.stopped);
    EXPECT_LE(copy.bytes, 4096u);
  }
  {
    SCOPED_TRACE("a reader gone");
    Pipe gone;
    gone.CloseRead();
    ASSERT_EQ(lseek(source.Get(), 0, SEEK_SET), 0);
    try {
      CopyStream(source.Get(), gone.ends[1], -1, "the package", "the test's pipe");
      ADD_FAILURE() << "copied";
    } catch (const PackageError& error) {
      EXPECT_EQ(std::string(error.what()), std::string("cannot write the test's pipe: ") + std::strerror(EPIPE));
    }
  }
}

}  // namespace
}  // namespace host::package::testing
