// Writing packages: what the filter changed, made and dropped, as relationships and content types say.
#include <gtest/gtest.h>

#include <functional>

#include "host/memory/PartObject.h"
#include "host/memory/Ref.h"
#include "host/memory/Text.h"
#include "host/package/InputPackage.h"
#include "host/package/XpsStructure.h"
#include "host/package/tests/PackageTestSupport.h"
#include "pipeline/DocumentFlow.h"

namespace host::package::testing {
namespace {

using host::memory::Ref;

void Write(IPrintWriteStream* stream, const std::string& content) {
  ULONG written = 0;
  ASSERT_EQ(stream->WriteBytes(content.data(), static_cast<ULONG>(content.size()), &written), S_OK);
  ASSERT_EQ(written, content.size());
  ASSERT_EQ(stream->Close(), S_OK);
}

template <typename I>
Ref<I> NewPart(IXpsDocumentConsumer* writer, const char16_t* uri, REFIID iid, const std::string& content) {
  Ref<I> part;
  Ref<IPrintWriteStream> stream;
  EXPECT_EQ(writer->GetNewEmptyPart(uri, iid, part.PutVoid(), stream.Put()), S_OK);
  if (stream) {
    Write(stream.Get(), content);
  }
  return part;
}

// A filter in a few lines: `onPage` may change each page before it is sent, every ticket is
// replaced by one new ticket, and everything is sent on.
HRESULT RunFilter(PackageJob& job, const std::function<void(IFixedPage*, int)>& onPage) {
  IXpsDocumentConsumer* writer = job.Writer();
  Ref<IPartPrintTicket> ticket =
      NewPart<IPartPrintTicket>(writer, u"/!VPT/001_ticket.xml", IID_IPartPrintTicket, "<psf:PrintTicket/>");
  int pages = 0;
  while (true) {
    Ref<IUnknown> part;
    HRESULT hr = job.Reader()->GetXpsPart(part.Put());
    if (FAILED(hr) || !part) {
      return FAILED(hr) ? hr : writer->CloseSender();
    }
    Ref<IFixedPage> page;
    Ref<IFixedDocument> document;
    Ref<IFixedDocumentSequence> sequence;
    Ref<IXpsDocument> xps;
    if (SUCCEEDED(part->QueryInterface(IID_IFixedPage, page.PutVoid()))) {
      EXPECT_EQ(page->SetPrintTicket(ticket.Get()), S_OK);
      onPage(page.Get(), ++pages);
      hr = writer->SendFixedPage(page.Get());
    } else if (SUCCEEDED(part->QueryInterface(IID_IFixedDocument, document.PutVoid()))) {
      EXPECT_EQ(document->SetPrintTicket(ticket.Get()), S_OK);
      hr = writer->SendFixedDocument(document.Get());
    } else if (SUCCEEDED(part->QueryInterface(IID_IFixedDocumentSequence, sequence.PutVoid()))) {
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
  ASSERT_EQ(page->DeleteResource(u"/Resources/shared.png"), S_OK);
  Ref<IPartImage> image = NewPart<IPartImage>(writer, name, IID_IPartImage, content);
  ASSERT_EQ(image->SetImageContent(u"image/jpeg"), S_OK);
  ASSERT_EQ(page->SetPagePart(image.Get()), S_OK);
  Ref<IPrintWriteStream> markup;
  ASSERT_EQ(page->GetWriteStream(markup.Put()), S_OK);
  Write(markup.Get(), "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"100\" Height=\"100\">"
                      "<Path Data=\"M 0,0 L 10,0 10,10 Z\"><Path.Fill><ImageBrush ImageSource=\"" +
                          host::memory::Utf8(name) +
                          "\" Viewbox=\"0,0,1,1\" Viewport=\"0,0,10,10\" ViewboxUnits=\"Absolute\" "
                          "ViewportUnits=\"Absolute\"/></Path.Fill></Path></FixedPage>");
}

// "kind target" of each relationship of `source` in the written package.
std::vector<std::string> RelationshipsOf(const InputPackage& package, const std::string& source) {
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
  zip_stat_init(&stat);
  EXPECT_EQ(zip_stat(archive, name.c_str(), 0, &stat), 0) << name;
  zip_discard(archive);
  return stat;
}

TEST(PackageWriteTest, AStopAskedForWhileThePackageIsWrittenLeavesNoOutput) {
  Scratch scratch;
  std::filesystem::path in = scratch.Zip("in.xps", SmallPackage(2));
  std::filesystem::path out = scratch / "out.xps";
  std::unique_ptr<PackageJob> job = PackageJob::Open(in, out);
  ASSERT_EQ(RunFilter(*job, [](IFixedPage*, int) {}), S_OK) << job->Error().value_or("");
  unsigned asked = 0;
  EXPECT_THROW(job->Commit([&] { return ++asked > 1; }), PackageStopped);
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
  job->OnProgress([&](const PackageStats& stats) { progress.push_back(stats); });
  ASSERT_EQ(RunFilter(*job,
                      [&](IFixedPage* page, int number) {
                        if (number == 1) ReplaceImage(page, job->Writer(), u"/Resources/new.jpg", "JPEG bytes");
                      }),
            S_OK)
      << job->Error().value_or("");
  job->Commit();
  EXPECT_EQ(job->Stats().imagesReplaced, 1u);
  EXPECT_EQ(job->Stats().ticketsWritten, 1u);
  EXPECT_EQ(job->Stats().pagesSent, 2u);
  ASSERT_EQ(progress.size(), 5u) << "document, sequence, fixed document, two pages";
  EXPECT_EQ(progress.back().pagesSent, 2u);

  std::shared_ptr<InputPackage> written = InputPackage::Open(out, PackageLimits{});
  EXPECT_EQ(RelationshipsOf(*written, "/Documents/1/Pages/1.fpage"),
            (std::vector<std::string>{"ticket /!VPT/001_ticket.xml", "resource /Resources/new.jpg"}));
  EXPECT_EQ(RelationshipsOf(*written, "/Documents/1/Pages/2.fpage"),
            (std::vector<std::string>{"ticket /!VPT/001_ticket.xml", "resource /Resources/shared.png"}));
  EXPECT_EQ(RelationshipsOf(*written, "/Documents/1/FixedDocument.fdoc"),
            (std::vector<std::string>{"ticket /!VPT/001_ticket.xml"}));
  EXPECT_EQ(RelationshipsOf(*written, "/FixedDocumentSequence.fdseq"), (std::vector<std::string>{"ticket /Job_PT.xml"}))
      << "a ticket nobody replaced stays";
  EXPECT_EQ(written->Find("/Resources/new.jpg")->contentType, "image/jpeg");
  EXPECT_EQ(written->Find("/!VPT/001_ticket.xml")->contentType, kPrintTicketContentType);
  for (const char* gone : {"/Documents/1/Page1_PT.xml", "/Documents/1/Page2_PT.xml", "/Documents/1/Doc_PT.xml"}) {
    EXPECT_EQ(written->Find(gone), nullptr) << gone << " is referred to by nothing any more";
  }
  EXPECT_NO_THROW(ReadStructure(*written));
  EXPECT_EQ(EntryContent(out, "Resources/new.jpg"), "JPEG bytes");

  // What the filter did not change is the input's compressed data, byte for byte.
  for (const char* same : {"Resources/shared.png", "Documents/1/Pages/2.fpage", "Job_PT.xml"}) {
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
  EXPECT_EQ(written->Find("/!VPT/001_ticket.xml")->contentType, kPrintTicketContentType);
  EXPECT_EQ(written->Find("/DiscardControl.xml")->contentType, "application/vnd.ms-package.xps-discard-control+xml");
  EXPECT_EQ(RelationshipsOf(*written, "/Documents/1/Pages/1.fpage").front(), "ticket /!VPT/001_ticket.xml");
}

TEST(PackageWriteTest, AnImageNoPageNamesAnyMoreIsNotWritten) {
  Scratch scratch;
  std::filesystem::path out = scratch / "out.xps";
  std::unique_ptr<PackageJob> job = PackageJob::Open(scratch.Zip("in.xps", SmallPackage(2)), out);
  ASSERT_EQ(RunFilter(*job,
                      [&](IFixedPage* page, int number) {
                        std::u16string name = u"/Resources/new" + host::memory::Utf16(std::to_string(number)) + u".jpg";
                        ReplaceImage(page, job->Writer(), name.c_str(), "JPEG " + std::to_string(number));
                      }),
            S_OK)
      << job->Error().value_or("");
  job->Commit();
  EXPECT_EQ(job->Stats().imagesReplaced, 2u);
  std::shared_ptr<InputPackage> written = InputPackage::Open(out, PackageLimits{});
  EXPECT_EQ(written->Find("/Resources/shared.png"), nullptr);
  EXPECT_NE(written->Find("/Resources/new2.jpg"), nullptr);
}

TEST(PackageWriteTest, TwoDifferentPartsUnderEquivalentNamesFailTheSend) {
  Scratch scratch;
  std::unique_ptr<PackageJob> job = PackageJob::Open(scratch.Zip("in.xps", SmallPackage(2)), scratch / "out.xps");
  HRESULT hr = RunFilter(*job, [&](IFixedPage* page, int number) {
    if (number == 1) ReplaceImage(page, job->Writer(), u"/RESOURCES/Shared.PNG", "another image");
  });
  EXPECT_TRUE(FAILED(hr));
  EXPECT_NE(job->Error().value_or("").find("two different parts are named /Resources/shared.png"), std::string::npos)
      << job->Error().value_or("");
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
      ASSERT_EQ(page->GetPagePart(u"/Resources/new.jpg", image.Put()), S_OK);
      dynamic_cast<host::memory::PartObject*>(image.Get())->SetReadOptions({3, end, 5});
    });
    if (end == host::memory::EndOfFile::Never) {
      EXPECT_TRUE(FAILED(hr));
      EXPECT_NE(job->Error().value_or("").find("/Resources/new.jpg"), std::string::npos) << job->Error().value_or("");
      continue;
    }
    ASSERT_EQ(hr, S_OK) << job->Error().value_or("");
    job->Commit();
    EXPECT_EQ(EntryContent(out, "Resources/new.jpg"), "JPEG bytes, read in pieces");
  }
}

TEST(PackageWriteTest, NoOutputUnlessCommittedAfterCloseSender) {
  Scratch scratch;
  std::filesystem::path in = scratch.Zip("in.xps", SmallPackage(1));
  {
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
  EXPECT_EQ(scratch.Files(), std::vector<std::string>{"in.xps"});

  std::unique_ptr<PackageJob> job = PackageJob::Open(in, scratch / "out.xps");
  ASSERT_EQ(Pump(*job), S_OK);
  EXPECT_EQ(job->Writer()->SendXpsUnknown(job->Writer()), E_UNEXPECTED) << "nothing is sent after CloseSender";
  job->Commit();
  EXPECT_THROW(job->Commit(), PackageError);
  std::vector<std::string> files = scratch.Files();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"in.xps", "out.xps"}));
}

TEST(PackageWriteTest, AnOutputThatCannotBeWrittenOrIsTheInput) {
  Scratch scratch;
  std::filesystem::path in = scratch.Zip("in.xps", SmallPackage(1));
  EXPECT_THROW(PackageJob::Open(in, in), PackageError);
  EXPECT_THROW(PackageJob::Open(in, scratch.Dir() / "." / "in.xps"), PackageError);
  EXPECT_THROW(PackageJob::Open(in, scratch / "no-such-folder" / "out.xps"), PackageError);
  EXPECT_THROW(PackageJob::Open(in, scratch.Dir()), PackageError);
  EXPECT_EQ(scratch.Files(), std::vector<std::string>{"in.xps"});
}

}  // namespace
}  // namespace host::package::testing
