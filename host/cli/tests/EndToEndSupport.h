// What the end-to-end checks of the xpsfilter command share: running programs, scratch
// folders, rendered pages as pixels, and the parts and relationships of a written package.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace end_to_end {

namespace fs = std::filesystem;

struct ProgramResult {
  int exitCode = -1;  // 128 + the signal for a program that a signal ended
  std::string out;
  std::string err;
};

// A whole file's bytes (empty when it cannot be read), and a file written with `content`.
std::string ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const std::string& content);

// Runs `argv` (argv[0] a path) to its end, with standard input from `input`.
ProgramResult RunProgram(const std::vector<std::string>& argv, const fs::path& input = "/dev/null");

// The same with standard input and output pipes: `input` is written to the one while `out`
// is read from the other, both to their ends.
ProgramResult RunProgramThroughPipes(const std::vector<std::string>& argv, const std::string& input);

// The same with standard error on a pseudo-terminal; `err` is what it wrote there.
ProgramResult RunProgramOnTerminal(const std::vector<std::string>& argv);

// A running program, for tests that signal it mid-way.
class RunningProgram {
 public:
  explicit RunningProgram(const std::vector<std::string>& argv, const fs::path& input = "/dev/null");
  ~RunningProgram();  // kills it if it still runs
  void Signal(int number);
  int Pid() const { return pid_; }
  ProgramResult Wait();

 private:
  int pid_ = -1;
  fs::path outFile_, errFile_;
  bool waited_ = false;
};

// A new empty folder, removed with what it holds at the end.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  const fs::path& Path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  // The names of what it holds, sorted.
  std::vector<std::string> Entries() const { return EntriesOf(path_); }
  static std::vector<std::string> EntriesOf(const fs::path& folder);

 private:
  fs::path path_;
};

// 8-bit RGB pixels, rows top to bottom.
struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;

  const std::uint8_t* At(std::uint32_t x, std::uint32_t y) const { return &rgb[(std::size_t{y} * width + x) * 3]; }
  // The rectangle's pixels as their own picture.
  Picture Crop(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) const;
};

// A PNG file, composited over white where it has alpha. Throws std::runtime_error.
Picture ReadPng(const fs::path& path);
// JxrDecApp's decode of an HD Photo file, composited over white where it has alpha.
Picture DecodeHdPhoto(const fs::path& file, bool alpha, const fs::path& scratch);

// The mean of the absolute differences of two pictures' samples (255 when their sizes differ).
double MeanDifference(const Picture& a, const Picture& b);

// Page `page` (from 1, across the documents) drawn by MuPDF at 150 dpi; nullopt when mutool
// fails, with its messages in *error.
std::optional<Picture> RenderWithMupdf(const fs::path& xps, int page, const fs::path& scratch, std::string* error);
// Page `page` of document `document` (both from 1) drawn by libgxps at 150 dpi.
std::optional<Picture> RenderWithGxps(const fs::path& xps, int document, int page, const fs::path& scratch,
                                      std::string* error);

// A written package read back: its parts (piece names joined) by part name with a leading
// slash, as written, and the content types of its extensions and overrides.
class Package {
 public:
  explicit Package(const fs::path& path);
  bool Has(const std::string& part) const { return parts_.count(part) != 0; }
  const std::string& Part(const std::string& part) const;
  std::vector<std::string> PartNames() const;
  std::string ContentType(const std::string& part) const;

  struct Relationship {
    std::string type;
    std::string target;  // resolved to an absolute part name
  };
  // The relationships of `source` ("/" for the package's own), empty when it has none.
  std::vector<Relationship> Relationships(const std::string& source) const;
  // The target of the source's print ticket relationship, or empty.
  std::string TicketOf(const std::string& source) const;

 private:
  std::map<std::string, std::string> parts_;
};

// The fixed document sequence, document and page part names of a package, in print order.
struct Structure {
  std::string sequence;
  std::vector<std::string> documents;
  std::vector<std::vector<std::string>> pages;  // per document
};
Structure ReadStructure(const Package& package);

// The parts of a package: their names (leading slash) and content, in archive order.
using Parts = std::vector<std::pair<std::string, std::string>>;

// The content types of a package's relationships, fixed document sequences, documents and
// pages, then `more` (further Default and Override elements).
std::string FixedContentTypes(const std::string& more = {});
// The package relationships that start the job at `sequence`.
std::string StartRelationships(const std::string& sequence = "/Seq.fdseq");
// A one-document package up to its pages: the content types (with `moreTypes`), the start
// relationship, /Seq.fdseq and /Doc.fdoc naming `pages`, which the caller adds.
Parts DocumentFrame(const std::vector<std::string>& pages, const std::string& moreTypes = {},
                    const std::string& startTarget = "/Seq.fdseq");

// Writes a package from parts given by name (leading slash), in the given order, deflated.
void WriteZip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& parts);

}  // namespace end_to_end
