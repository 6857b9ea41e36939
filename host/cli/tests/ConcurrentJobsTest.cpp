// Many jobs at once in one process through one loaded module, as a print service runs them:
// each output exactly what the same job makes alone (a job that fails alone fails the same
// way), and nothing left behind by a round of jobs (memory, descriptors, worker processes,
// pipeline objects, module locks, temporary files).
#include <gtest/gtest.h>
#include <malloc.h>
#include <pwd.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <latch>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EndToEndSupport.h"
#include "ImagingTestJpeg.h"
#include "ImagingTestPng.h"
#include "SamplePackage.h"
#include "host/cli/FilterModule.h"
#include "host/cli/PackageRun.h"
#include "host/memory/Job.h"
#include "host/memory/LiveObjects.h"

// GCC says which sanitizer a build has with these macros, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LOAD_TEST_SANITIZED 1
#endif
#if defined(__SANITIZE_THREAD__)
#define LOAD_TEST_THREAD_SANITIZER 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LOAD_TEST_SANITIZED 1
#endif
#if __has_feature(thread_sanitizer)
#define LOAD_TEST_THREAD_SANITIZER 1
#endif
#endif

#if defined(LOAD_TEST_THREAD_SANITIZER)
// libzip turns each entry's DOS time into a time_t with mktime, which reloads the time
// zone in glibc under glibc's own lock; ThreadSanitizer does not see that lock, and
// takes jobs opening packages at once for a race on the zone's name.
extern "C" const char* __tsan_default_suppressions() { return "race:tzset_internal\n"; }
#endif

namespace host::cli {
namespace {

namespace fs = std::filesystem;
using end_to_end::ScratchFolder;
using sample::SampleImage;
using sample::SamplePage;
using sample::TicketKind;

constexpr int kJobsAtOnce = 64;
constexpr int kRepetitions = 10;
constexpr char kTicketType[] = "application/vnd.ms-printing.printticket+xml";

PrinterChoice TestPrinter() {
  PrinterChoice choice;
  choice.printer = "Test Printer A";
  choice.printerDirectory = std::string(XPS_PLATFORM_TEST_DATA) + "/printers";
  choice.userTicket = std::string(XPS_PLATFORM_TEST_DATA) + "/printticket/user-job.xml";
  return choice;
}

// The sample's pages with images of `width` x `height` pixels: a few KB of HD Photo each,
// so that many jobs at once stay quick while every image still goes through the worker
// in several bands.
std::vector<SamplePage> Shrunk(std::vector<SamplePage> pages, std::uint32_t width, std::uint32_t height) {
  for (SamplePage& page : pages) {
    for (SampleImage& image : page.images) {
      image.width = width;
      image.height = height;
    }
  }
  return pages;
}

// The inputs that the jobs of a round share out: the sample job (a job ticket, a document
// ticket, shared, distinct, short and no page tickets, four pixel formats, UTF-16 pages),
// the plain job (no ticket anywhere) for the built-in printer with its default ticket as
// the user's, the sample's second document alone with tickets, and the sample job with the
// image of its third page cut short, which fails there after the first two pages' images
// went through the worker.
struct LoadInput {
  std::string name;
  std::vector<SamplePage> pages;
  bool tickets = false;
  PrinterChoice printer;
  std::string cutImage;  // an image part cut to half its size
  fs::path file;
};

void CutImage(const fs::path& package, const std::string& image);

std::vector<LoadInput> MakeInputs(const fs::path& folder) {
  std::vector<LoadInput> inputs;
  inputs.push_back({"sample", Shrunk(sample::SamplePages(), 50, 50), true, TestPrinter(), "", {}});
  inputs.push_back({"plain", Shrunk(sample::PlainPages(), 75, 50), false, PrinterChoice{}, "", {}});
  std::vector<SamplePage> second(sample::SamplePages().begin() + 3, sample::SamplePages().end());
  for (SamplePage& page : second) {
    page.document = 1;
    page.part = "/Documents/1/Pages/" + std::to_string(page.number) + ".fpage";
  }
  inputs.push_back({"second-document", Shrunk(second, 50, 25), true, TestPrinter(), "", {}});
  inputs.push_back({"cut-image", inputs.front().pages, true, TestPrinter(), sample::SamplePages()[2].images[0].part, {}});
  for (LoadInput& input : inputs) {
    input.file = folder / (input.name + ".xps");
    sample::WriteJobPackage(input.file, input.pages, input.tickets);
    if (!input.cutImage.empty()) CutImage(input.file, input.cutImage);
  }
  return inputs;
}

// One entry of a written package, in the order the archive holds them.
struct Entry {
  std::string name;  // with a leading slash
  std::string bytes;
  std::string stored;  // as the archive holds them (deflated or not)
  zip_uint16_t method = 0;
};

std::vector<Entry> ReadEntries(const fs::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) throw std::runtime_error("cannot open " + path.string() + " as a ZIP");
  std::vector<Entry> entries;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_stat_t stat;
    if (zip_stat_index(archive, index, 0, &stat) != 0) throw std::runtime_error("unreadable entry");
    Entry entry{std::string("/") + stat.name, std::string(stat.size, '\0'), std::string(stat.comp_size, '\0'),
                stat.comp_method};
    for (const auto& [flags, into] : {std::pair<zip_flags_t, std::string*>{0, &entry.bytes},
                                      std::pair<zip_flags_t, std::string*>{ZIP_FL_COMPRESSED, &entry.stored}}) {
      zip_file_t* file = zip_fopen_index(archive, index, flags);
      const bool read = file != nullptr && zip_fread(file, into->data(), into->size()) ==
                                               static_cast<zip_int64_t>(into->size());
      if (file != nullptr) zip_fclose(file);
      if (!read) throw std::runtime_error("cannot read " + entry.name + " of " + path.string());
    }
    entries.push_back(std::move(entry));
  }
  zip_discard(archive);
  return entries;
}

// Its header stays whole and says where the lost half was: the imaging component refuses
// the image as cut short.
void CutImage(const fs::path& package, const std::string& image) {
  std::vector<std::pair<std::string, std::string>> parts;
  for (Entry& entry : ReadEntries(package)) {
    if (entry.name == image) entry.bytes.resize(entry.bytes.size() / 2);
    parts.emplace_back(entry.name, std::move(entry.bytes));
  }
  end_to_end::WriteZip(package, parts);
}

std::string Utf16Le(const std::string& ascii) {
  std::string wide;
  for (char c : ascii) {
    wide += c;
    wide += '\0';
  }
  return wide;
}

std::size_t ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  std::size_t count = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++count;
  }
  return count;
}

// The filter names its new parts with GUIDs drawn for each job: its ticket parts
// "/!VPT/NNN_<GUID>.xml" (upper-case hexadecimal) and its image parts "<old name><guid>.jpg"
// or ".png" (lower-case). Those GUIDs, and only those, become "{GUID n}" (n in the order of the
// parts that carry them) wherever they stand: in names, and in the markup, relationships
// and content types that name the parts, as UTF-8 or UTF-16. The stored bytes of an entry
// that held one cannot be compared, and are dropped.
std::vector<Entry> Normalised(std::vector<Entry> entries) {
  static const std::regex kNewPart(
      "^/!VPT/[0-9]{3}_([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})\\.xml$|"
      "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\\.(jpg|png)$");
  std::vector<std::string> guids;
  for (const Entry& entry : entries) {
    std::smatch match;
    if (std::regex_search(entry.name, match, kNewPart)) guids.push_back(match[1].matched ? match[1] : match[2]);
  }
  for (Entry& entry : entries) {
    std::size_t replaced = 0;
    for (std::size_t n = 0; n < guids.size(); ++n) {
      const std::string placeholder = "{GUID " + std::to_string(n + 1) + "}";
      ReplaceAll(entry.name, guids[n], placeholder);
      replaced += ReplaceAll(entry.bytes, guids[n], placeholder);
      replaced += ReplaceAll(entry.bytes, Utf16Le(guids[n]), Utf16Le(placeholder));
    }
    if (replaced != 0) entry.stored.clear();
  }
  return entries;
}

std::string Describe(const std::vector<Entry>& entries) {
  std::string names;
  for (const Entry& entry : entries) names += "  " + entry.name + " (" + std::to_string(entry.bytes.size()) + ")\n";
  return names;
}

// Says where two outputs first differ.
testing::AssertionResult SameOutput(const std::vector<Entry>& expected, const std::vector<Entry>& actual) {
  if (expected.size() != actual.size()) {
    return testing::AssertionFailure() << "expected the parts\n" << Describe(expected) << "got\n" << Describe(actual);
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Entry& e = expected[i];
    const Entry& a = actual[i];
    if (e.name != a.name) return testing::AssertionFailure() << "entry " << i << " is " << a.name << ", not " << e.name;
    if (e.bytes != a.bytes) return testing::AssertionFailure() << a.name << " differs in its bytes";
    if (e.method != a.method || e.stored != a.stored)
      return testing::AssertionFailure() << a.name << " is stored otherwise";
  }
  return testing::AssertionSuccess();
}

// What the host counted of a job: its own pages, images and tickets, not another's. Not
// the output's size, which moves by a few bytes with how well the GUIDs deflate.
testing::AssertionResult SameStats(const package::PackageStats& expected, const package::PackageStats& actual) {
  const auto fields = [](const package::PackageStats& stats) {
    return std::vector<std::uint64_t>{stats.pagesTotal, stats.pagesSent, stats.imagesReplaced, stats.ticketsWritten,
                                      stats.bytesIn};
  };
  if (fields(expected) == fields(actual)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "pages, pages sent, images, tickets, bytes in: expected "
                                     << testing::PrintToString(fields(expected)) << ", got "
                                     << testing::PrintToString(fields(actual));
}

// What the filter must have made of the input, checked on the job run alone.
void ExpectFiltered(const LoadInput& input, const fs::path& output) {
  const end_to_end::Package package(output);
  const end_to_end::Structure structure = end_to_end::ReadStructure(package);
  std::vector<std::string> pages;
  for (const auto& document : structure.pages) pages.insert(pages.end(), document.begin(), document.end());
  std::vector<std::string> expectedPages;
  for (const SamplePage& page : input.pages) expectedPages.push_back(page.part);
  EXPECT_EQ(pages, expectedPages);

  // The sequence leaves with a validated ticket whatever it came with.
  EXPECT_EQ(package.TicketOf(structure.sequence).rfind("/!VPT/", 0), 0u) << structure.sequence;
  if (input.tickets) {
    EXPECT_EQ(package.TicketOf(structure.documents.front()).rfind("/!VPT/", 0), 0u);
  }
  std::set<std::string> sharedTickets;
  for (const SamplePage& page : input.pages) {
    SCOPED_TRACE(page.part);
    const std::string ticket = package.TicketOf(page.part);
    if (page.ticket == TicketKind::Shared) sharedTickets.insert(ticket);
    switch (page.ticket) {
      case TicketKind::None: EXPECT_EQ(ticket, ""); break;
      case TicketKind::Short: EXPECT_EQ(ticket, page.ticketPart); break;
      case TicketKind::Shared:
      case TicketKind::Distinct:
        EXPECT_EQ(ticket.rfind("/!VPT/", 0), 0u) << ticket;
        EXPECT_EQ(package.ContentType(ticket), kTicketType);
        break;
    }
    std::set<std::string> targets;
    for (const auto& relationship : package.Relationships(page.part)) targets.insert(relationship.target);
    for (const SampleImage& image : page.images) {
      SCOPED_TRACE(image.part);
      // A JPEG, or a PNG for an image with alpha.
      const std::string stem = image.part.substr(0, image.part.size() - 4);
      const std::string ending = image.alpha ? ".png" : ".jpg";
      const auto made = std::find_if(targets.begin(), targets.end(), [&](const std::string& target) {
        return target.rfind(stem, 0) == 0 && target.size() == stem.size() + 40 && target.ends_with(ending);
      });
      ASSERT_NE(made, targets.end()) << "no " << ending << " part in place of the image";
      EXPECT_EQ(package.ContentType(*made), image.alpha ? "image/png" : "image/jpeg");
      const std::string& bytes = package.Part(*made);
      const std::vector<std::uint8_t> file(bytes.begin(), bytes.end());
      std::uint32_t width = 0, height = 0;
      if (image.alpha) {
        const auto decoded = imaging_test::DecodePng(file);
        ASSERT_TRUE(decoded) << *made << " is no PNG";
        width = decoded->width, height = decoded->height;
      } else {
        const auto decoded = imaging_test::DecodeJpeg(file);
        ASSERT_TRUE(decoded) << *made << " is no JPEG";
        width = decoded->width, height = decoded->height;
      }
      EXPECT_EQ(width, image.width);
      EXPECT_EQ(height, image.height);
      EXPECT_FALSE(package.Has(image.part)) << "the HD Photo image is still there";
    }
  }
  EXPECT_LE(sharedTickets.size(), 1u) << "pages of one ticket part share one validated ticket";
}

#if defined(LOAD_TEST_SANITIZED)
constexpr bool kSanitized = true;
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
constexpr bool kSanitized = false;
#endif

// Bytes the program holds allocated from the heap.
std::size_t HeapInUse() {
#if defined(LOAD_TEST_SANITIZED)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// Resident memory, once the allocator has handed back to the system what it holds free.
std::size_t ResidentBytes() {
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The processes whose parent this one is, zombies included: a worker not yet reaped is
// left over as much as one still running.
std::vector<pid_t> ChildProcesses() {
  std::vector<pid_t> children;
  const pid_t self = getpid();
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read through stdio: a process that ends meanwhile fails the read (ESRCH), which a
    // C++ stream would throw for.
    std::FILE* file = std::fopen((entry.path() / "stat").c_str(), "re");
    if (file == nullptr) continue;
    char buffer[512];
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    if (got == 0) continue;
    const std::string stat(buffer, got);
    // pid (command) state ppid ...: the command may hold spaces and parentheses.
    const std::size_t command = stat.rfind(')');
    if (command == std::string::npos) continue;
    std::istringstream fields(stat.substr(command + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == self) children.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return children;
}

// The bounds on growth from the second round's end to the last's, with 8 rounds of 64
// jobs between them. The first round is not the measure: it brings the printer cache,
// libxml2's and libzip's tables and the allocator's arenas to their working size.
//
// What the heap holds allocated may grow by 1 MiB, 2 KiB a job: less than any part of a
// job (a page's markup, a ticket, a read buffer) that a job would leak. What does grow is
// the Print Ticket service's record of its last 4096 calls, kept for tests: 64 KiB once
// full, which these rounds reach.
constexpr std::size_t kHeapGrowthBound = std::size_t{1} << 20;
// Resident memory may grow by 8 MiB, 16 KiB a job (a job's leaked thread stack, memory
// file or image buffer is more), with the allocator held to two arenas. Left to itself it
// opens arenas as threads contend, up to eight per core, each keeping pages of its own:
// with 128 threads at once on this machine's 15 cores resident memory grew by 12 to 21 MiB
// over those rounds while the heap grew by 100 KiB. With two it moved by -1.7 to +2.4 MiB
// (48 runs, six at once on two cores); with eight, by up to 4.6 MiB.
// Not checked under the sanitizers, whose allocators keep freed memory aside on purpose
// (ASan's quarantine fills up to 256 MiB) and whose shadow memory follows it.
constexpr std::size_t kResidentGrowthBound = std::size_t{8} << 20;
constexpr int kArenas = 2;

std::string Growth(std::size_t from, std::size_t to) {
  return std::to_string((static_cast<long long>(to) - static_cast<long long>(from)) / 1024) + " KiB";
}

TEST(ConcurrentJobs, SixtyFourJobsAtOnceThroughOneModuleMakeWhatEachMakesAlone) {
  if (!kSanitized) {
    ASSERT_EQ(mallopt(M_ARENA_MAX, kArenas), 1);
  }
  ScratchFolder scratch;
  const std::vector<LoadInput> inputs = MakeInputs(scratch.Path());
  FilterModule module(XPS_FILTER_MODULE_PATH);
  const auto run = [&](const LoadInput& input, const fs::path& output) {
    PackageRunRequest request;
    request.input = input.file;
    request.output = output;
    request.printer = input.printer;
    return RunPackage(module, request, nullptr);
  };

  // Each input alone first: what every job of it must make under load.
  std::vector<std::vector<Entry>> expected;
  std::vector<PackageRunResult> alone;
  for (const LoadInput& input : inputs) {
    SCOPED_TRACE(input.name);
    const fs::path output = scratch / (input.name + "-alone.xps");
    alone.push_back(run(input, output));
    if (!input.cutImage.empty()) {
      ASSERT_FALSE(alone.back().succeeded);
      EXPECT_NE(alone.back().failure.find("WINCODEC_ERR_BADIMAGE"), std::string::npos) << alone.back().failure;
      EXPECT_FALSE(fs::exists(output));
      expected.emplace_back();
      continue;
    }
    ASSERT_TRUE(alone.back().succeeded) << alone.back().failure;
    ExpectFiltered(input, output);
    expected.push_back(Normalised(ReadEntries(output)));
    fs::remove(output);
  }
  ASSERT_EQ(module.CanUnloadNow(), S_OK);
  const std::size_t descriptors = OpenDescriptors();
  const long liveObjects = memory::LiveObjects();
  const std::set<std::string> scratchEntries = [&] {
    const std::vector<std::string> names = scratch.Entries();
    return std::set<std::string>(names.begin(), names.end());
  }();

  std::vector<std::size_t> resident, heap;
  for (int round = 1; round <= kRepetitions; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto started = std::chrono::steady_clock::now();
    std::vector<PackageRunResult> results(kJobsAtOnce);
    {
      std::latch ready(kJobsAtOnce);
      std::vector<std::jthread> jobs;
      for (int slot = 0; slot < kJobsAtOnce; ++slot) {
        jobs.emplace_back([&, slot] {
          ready.arrive_and_wait();
          results[slot] = run(inputs[slot % inputs.size()], scratch / ("job-" + std::to_string(slot) + ".xps"));
        });
      }
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    for (int slot = 0; slot < kJobsAtOnce; ++slot) {
      const std::size_t input = slot % inputs.size();
      SCOPED_TRACE("job " + std::to_string(slot) + " of " + inputs[input].name);
      const fs::path output = scratch / ("job-" + std::to_string(slot) + ".xps");
      ASSERT_TRUE(SameStats(alone[input].stats, results[slot].stats));
      if (!alone[input].succeeded) {
        // It fails as it does alone, at the same part, and leaves no output.
        ASSERT_FALSE(results[slot].succeeded);
        ASSERT_EQ(results[slot].failure, alone[input].failure);
        ASSERT_FALSE(fs::exists(output));
        continue;
      }
      ASSERT_TRUE(results[slot].succeeded) << results[slot].failure;
      ASSERT_TRUE(SameOutput(expected[input], Normalised(ReadEntries(output))));
      fs::remove(output);
    }
    // Everything a round made is gone once its jobs have returned.
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(ChildProcesses(), std::vector<pid_t>{});
    EXPECT_EQ(memory::LiveObjects(), liveObjects);
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
    const std::vector<std::string> left = scratch.Entries();
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), scratchEntries) << "temporary files left over";
    heap.push_back(HeapInUse());
    resident.push_back(ResidentBytes());
    std::cout << "round " << round << ": " << kJobsAtOnce << " jobs in " << took.count() << " ms, heap in use "
              << heap.back() / 1024 << " KiB, resident " << resident.back() / 1024 << " KiB" << std::endl;
    if (HasFailure()) return;
  }
  EXPECT_LE(heap.back(), heap[1] + kHeapGrowthBound)
      << "the heap grew by " << Growth(heap[1], heap.back()) << " from round 2 to round " << kRepetitions;
  if (!kSanitized) {
    EXPECT_LE(resident.back(), resident[1] + kResidentGrowthBound)
        << "resident memory grew by " << Growth(resident[1], resident.back()) << " from round 2 to round "
        << kRepetitions;
  }
  EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

// Each job's session names the user running the host when the spooler gives none; made
// on many threads at once, each must still read its own answer.
TEST(ConcurrentJobs, SessionsSetUpAtOnceEachNameTheUser) {
  const passwd* user = getpwuid(geteuid());
  ASSERT_NE(user, nullptr);
  const std::string expected = user->pw_name;
  std::vector<std::string> names(kJobsAtOnce);
  {
    std::latch ready(kJobsAtOnce);
    std::vector<std::jthread> threads;
    for (int slot = 0; slot < kJobsAtOnce; ++slot) {
      threads.emplace_back([&, slot] {
        memory::Job job;
        ready.arrive_and_wait();
        const JobSession session(PrinterChoice{}, job.reader(), job.writer());
        names[slot] = session.UserName();
      });
    }
  }
  EXPECT_EQ(names, std::vector<std::string>(kJobsAtOnce, expected));
}

}  // namespace
}  // namespace host::cli
