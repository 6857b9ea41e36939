// A document of 24 HD Photo images of 6, 7 and 8 inks through the whole xpsfilter command,
// with three embedded profiles that the images share and with the profiles left out: on one
// page, and on 8 pages of 3 images each. Each command given is timed on the four jobs (wall,
// and CPU with its decoding workers), so that a build of before and one of now can be set
// side by side.
//   ink_document_bench [--rounds N] [--size WxH] [--flat] [--fixtures DIR] XPSFILTER...
// The platform's headers first: glibc's <fcntl.h> defines LOCK_WRITE as a macro, which
// would then spell over the stream lock types they declare.
#include "../platform/tests/ImagingTestProfiles.h"
#include "../platform/tests/ImagingTestSupport.h"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr char kXpsNamespace[] = "http://schemas.microsoft.com/xps/2005/06";
constexpr char kRelationshipsNamespace[] = "http://schemas.openxmlformats.org/package/2006/relationships";

// Ends the run through std::exit, so callers' locals are not destroyed. A job being written then
// stays under its partial name at most, and the next run truncates that file.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "ink_document_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Part {
  std::string name;  // without the leading /
  std::string bytes;
  // True for the XML parts; the .wdp parts hold already compressed pixels and are stored as they
  // are.
  bool deflate;
};

// Written beside the target and renamed, so that an interrupted run leaves no job that a
// later run would take for a whole one.
void WriteArchive(const fs::path& path, const std::vector<Part>& parts) {
  const fs::path partial = path.string() + ".partial";
  int error = 0;
  zip_t* archive = zip_open(partial.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) Fail("cannot create " + partial.string());
  for (const Part& part : parts) {
    // The last argument 0 leaves the bytes owned by the caller, and libzip reads them only in
    // zip_close. The parts must therefore stay alive and unmoved until then.
    zip_source_t* source = zip_source_buffer(archive, part.bytes.data(), part.bytes.size(), 0);
    const zip_int64_t index = source == nullptr ? -1 : zip_file_add(archive, part.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0 ||
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), part.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0) {
      // A successful zip_file_add takes the source over and the archive frees it later; only after
      // a failed add is it still ours to free.
      if (index < 0 && source != nullptr) zip_source_free(source);
      Fail("cannot add " + part.name + ": " + zip_strerror(archive));
    }
  }
  // Compression and writing happen here, so a full disk shows up now and not in the loop. A failed
  // close leaves the archive open, which keeps it valid for zip_strerror.
  if (zip_close(archive) != 0) Fail("cannot write " + partial.string() + ": " + zip_strerror(archive));
  fs::rename(partial, path);
}

// Builds one .rels part from pairs of type and target. Ids run R0, R1 and so on, unique within the
// part. The strings go into the XML unescaped, so they must hold no markup characters.
std::string Relationships(const std::vector<std::pair<std::string, std::string>>& typeTargets) {
  std::string xml = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships xmlns=\"") +
                    kRelationshipsNamespace + "\">\n";
  int id = 0;
  for (const auto& [type, target] : typeTargets)
    xml += "  <Relationship Id=\"R" + std::to_string(id++) + "\" Type=\"" + type + "\" Target=\"" + target + "\"/>\n";
  return xml + "</Relationships>\n";
}

// `images` (their .wdp bytes, in turn) over `pages` pages, each image a part of its own,
// drawn in a cell of a 3-column grid on its page.
void WriteJob(const fs::path& path, const std::vector<std::string>& images, int count, int pages, std::uint32_t width,
              std::uint32_t height) {
  std::vector<Part> parts;
  parts.push_back({"[Content_Types].xml",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
                   "  <Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
                   "  <Default Extension=\"fdseq\" ContentType=\"application/vnd.ms-package.xps-fixeddocumentsequence+xml\"/>\n"
                   "  <Default Extension=\"fdoc\" ContentType=\"application/vnd.ms-package.xps-fixeddocument+xml\"/>\n"
                   "  <Default Extension=\"fpage\" ContentType=\"application/vnd.ms-package.xps-fixedpage+xml\"/>\n"
                   "  <Default Extension=\"wdp\" ContentType=\"image/vnd.ms-photo\"/>\n"
                   "</Types>\n",
                   true});
  parts.push_back({"_rels/.rels",
                   Relationships({{"http://schemas.microsoft.com/xps/2005/06/fixedrepresentation", "/FixedDocumentSequence.fdseq"}}),
                   true});
  parts.push_back({"FixedDocumentSequence.fdseq",
                   std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FixedDocumentSequence xmlns=\"") + kXpsNamespace +
                       "\">\n  <DocumentReference Source=\"/Documents/1/FixedDocument.fdoc\"/>\n</FixedDocumentSequence>\n",
                   true});
  std::string fdoc = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FixedDocument xmlns=\"") + kXpsNamespace + "\">\n";
  for (int page = 1; page <= pages; ++page) fdoc += "  <PageContent Source=\"Pages/" + std::to_string(page) + ".fpage\"/>\n";
  parts.push_back({"Documents/1/FixedDocument.fdoc", fdoc + "</FixedDocument>\n", true});
  // Rounded up, so that no image is left over: 24 images on 8 pages give (24 + 7) / 8 = 3, and 25
  // would give 4, with the last pages short or empty.
  const int perPage = (count + pages - 1) / pages;
  // `next` runs on across the pages and numbers the image parts of the whole document, while
  // `cell` starts again on each page.
  for (int page = 1, next = 0; page <= pages; ++page) {
    std::vector<std::pair<std::string, std::string>> required;
    std::string body;
    for (int cell = 0; cell < perPage && next < count; ++cell, ++next) {
      // The leading slash makes the name absolute for the relationship and the ImageSource; the
      // zip entry is named without it, hence substr(1).
      const std::string part = "/Resources/Images/ink" + std::to_string(next) + ".wdp";
      // Images are taken in turn: with three of them, page 2 of the 8-page job gets next = 3, 4,
      // 5, so images 0, 1, 2. Equal bytes still become separate parts.
      parts.push_back({part.substr(1), images[next % images.size()], false});
      required.push_back({"http://schemas.microsoft.com/xps/2005/06/required-resource", part});
      // Cells are 240 by 120 apart and 232 by 112 large, which leaves gaps of 8. The last of 24,
      // cell 23, lies at x = 528, y = 888 and ends at 760, 1000, inside the 816 by 1056 page.
      const int x = 48 + (cell % 3) * 240, y = 48 + (cell / 3) * 120;
      const std::string rect = std::to_string(x) + "," + std::to_string(y) + ",232,112";
      body += "  <Path Data=\"M " + std::to_string(x) + "," + std::to_string(y) + " l 232,0 0,112 -232,0 Z\">\n"
              "    <Path.Fill>\n      <ImageBrush ImageSource=\"" + part + "\" Viewbox=\"0,0," + std::to_string(width) + "," +
              std::to_string(height) + "\" ViewboxUnits=\"Absolute\" Viewport=\"" + rect +
              "\" ViewportUnits=\"Absolute\" TileMode=\"None\"/>\n    </Path.Fill>\n  </Path>\n";
    }
    const std::string pageName = "Documents/1/Pages/" + std::to_string(page) + ".fpage";
    parts.push_back({"Documents/1/Pages/_rels/" + std::to_string(page) + ".fpage.rels", Relationships(required), true});
    parts.push_back({pageName,
                     std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FixedPage xmlns=\"") + kXpsNamespace +
                         "\" Width=\"816\" Height=\"1056\" xml:lang=\"en-US\">\n" + body + "</FixedPage>\n",
                     true});
  }
  WriteArchive(path, parts);
}

struct Cost {
  double wall = 0, cpu = 0;  // milliseconds; CPU user + system, the reaped workers' included
};

double Milliseconds(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

// Runs the command once in a child process and waits for it. The wall time covers fork, exec and
// process start as well as the conversion; a run that does not exit with 0 ends the whole
// benchmark.
Cost Run(const std::string& xpsfilter, const fs::path& in, const fs::path& out) {
  const auto begin = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) Fail("fork failed");
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0) _exit(126);
    // Both output streams of the command are discarded, which keeps its messages out of the
    // results table on our stdout.
    dup2(null, 1);
    dup2(null, 2);
    // execl does not search PATH, so the command has to be given as a path to the program.
    execl(xpsfilter.c_str(), xpsfilter.c_str(), "-q", in.c_str(), out.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the stdio flush, which would otherwise print the
    // table rows still buffered from the parent a second time.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // The usage belongs to this one child, whereas RUSAGE_CHILDREN would add up all the runs so far.
  if (wait4(pid, &status, 0, &usage) != pid) Fail("wait4 failed");
  Cost cost;
  cost.wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  // The message shows the raw wait status, not the exit code: a child that ended with 127 appears
  // as 32512, which is 127 * 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Fail(xpsfilter + " failed on " + in.string() + " (status " + std::to_string(status) + ")");
  // wait4 gives the process's own time and that of the children it waited for: the workers.
  cost.cpu = Milliseconds(usage.ru_utime) + Milliseconds(usage.ru_stime);
  return cost;
}

// Sorts its own copy. For an even count it takes the upper of the two middle values, the third
// smallest of four. The list must not be empty, which the minimum of one round ensures.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::uint32_t width = 640, height = 480;
  bool flat = false;
  fs::path fixtures = fs::temp_directory_path() / "ink_document_bench";
  std::vector<std::string> commands;
  for (int i = 1; i < argc; ++i) {
    // An option without its value, or a size that does not parse, falls through to the last
    // branch. That one drops the commands and ends the loop, so the usage text follows.
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc && std::sscanf(argv[i + 1], "%ux%u", &width, &height) == 2) ++i;
    else if (std::strcmp(argv[i], "--flat") == 0) flat = true;
    else if (std::strcmp(argv[i], "--fixtures") == 0 && i + 1 < argc) fixtures = argv[++i];
    else if (argv[i][0] != '-') commands.push_back(argv[i]);
    else commands.clear(), i = argc;
  }
  if (commands.empty() || width == 0 || height == 0) {
    std::fprintf(stderr, "usage: ink_document_bench [--rounds N] [--size WxH] [--flat] [--fixtures DIR] XPSFILTER...\n");
    return 2;
  }
  fs::create_directories(fixtures);

  // Three images, one an ink count, each with the profile of its ink count.
  const char* formats[3] = {"48bpp6Channels", "56bpp7Channels", "64bpp8Channels"};
  // The index is `with` throughout main: 0 for no profile, 1 for the profile. The jobs and timings
  // below use the same order.
  std::vector<std::string> images[2];  // without, with profiles
  for (const char* name : formats) {
    const imaging_test::TestFormat& format = imaging_test::TestFormatNamed(name);
    // Made once for both variants, so that the two encodings differ in the profile alone.
    imaging_test::SourceImage image = imaging_test::MakeSourceImage(format, width, height);
    // Reduces every sample to one of four levels, 0, 85, 170 or 255: 130 / 64 is 2, which gives
    // 170.
    if (flat)
      for (std::uint8_t& sample : image.pixels) sample = static_cast<std::uint8_t>(sample / 64 * 85);
    const std::vector<std::uint8_t> profile = imaging_test::MakeInkProfile(format.ColorSamples());
    for (int with = 0; with < 2; ++with) {
      const std::vector<std::uint8_t> bytes =
          imaging_test::EncodeSource(format, image, imaging_test::AlphaStorage::None, with ? profile : std::vector<std::uint8_t>{});
      images[with].emplace_back(bytes.begin(), bytes.end());
    }
  }
  const int count = 24;
  const struct {
    const char* name;
    int pages;
  } layouts[] = {{"one page of 24", 1}, {"8 pages of 3", 8}};
  const std::string size = std::to_string(width) + "x" + std::to_string(height) + (flat ? "-flat" : "");
  fs::path jobs[2][2];
  for (int l = 0; l < 2; ++l)
    for (int with = 0; with < 2; ++with) {
      // Size, flatness, page count and profiles are all in the name, as in
      // ink-640x480-8p-profiles.xps, so that runs with other options do not overwrite these jobs.
      jobs[l][with] = fixtures / ("ink-" + size + "-" + std::to_string(layouts[l].pages) + "p-" + (with ? "profiles" : "none") + ".xps");
      WriteJob(jobs[l][with], images[with], count, layouts[l].pages, width, height);
    }
  const fs::path out = fixtures / "out.xps";

  std::printf("## 24 images of 6, 7 and 8 inks, %ux%u %s, three shared profiles or none, through xpsfilter "
              "(%d rounds, medians)\n\n",
              width, height, flat ? "flat" : "photo-like", rounds);
  std::printf("| command | job | profiles | wall ms | CPU ms (workers incl.) | wall ratio | CPU ratio |\n"
              "|---|---|---|---:|---:|---:|---:|\n");
  for (const std::string& command : commands)
    for (int l = 0; l < 2; ++l) {
      std::vector<double> wall[2], cpu[2];
      for (int round = 0; round < rounds; ++round)
        for (int with = 0; with < 2; ++with) {  // alternated, so that a change of load falls on both
          const Cost cost = Run(command, jobs[l][with], out);
          wall[with].push_back(cost.wall);
          cpu[with].push_back(cost.cpu);
        }
      // Wall and CPU medians are taken separately and may come from different rounds. The ratios
      // below divide medians; they are not medians of per-round ratios.
      const double w0 = Median(wall[0]), c0 = Median(cpu[0]), w1 = Median(wall[1]), c1 = Median(cpu[1]);
      // The row without profiles is the base of the one after it, within the same command and
      // layout. A ratio thus shows what profiles cost; builds are compared by their milliseconds.
      std::printf("| %s | %s | none | %.0f | %.0f | 1.00 | 1.00 |\n", command.c_str(), layouts[l].name, w0, c0);
      std::printf("| %s | %s | three shared | %.0f | %.0f | %.2f | %.2f |\n", command.c_str(), layouts[l].name, w1, c1, w1 / w0,
                  c1 / c0);
    }
  // Only the converted output goes; the four jobs stay in the fixtures folder.
  fs::remove(out);
  return 0;
}
