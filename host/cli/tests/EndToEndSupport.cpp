/*
 * Runs programs as child processes, reads and writes XPS packages, and turns rendered pages and
 * images into 8-bit RGB pictures that tests can compare. Programs are started by Spawn and reaped
 * by WaitFor: one path collects output in files under a scratch folder, while the pipe and
 * terminal paths drain a descriptor as the child runs. A Package is loaded whole into memory when
 * constructed; its content type, relationship and ticket lookups read from there, and
 * ReadStructure follows them from the start relationship down to the pages. The renderers and the
 * HD Photo decoder run external tools and load the files these leave behind.
 */
#include "EndToEndSupport.h"

#include <fcntl.h>
#include <png.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

// Handed to posix_spawn so that the child runs with the test's own environment.
extern char** environ;

namespace end_to_end {
namespace {

// Standard error goes to `err`, or to the descriptor `errDescriptor` when it is not -1;
// standard input and output likewise to `inDescriptor` and `outDescriptor`.
int Spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err, int errDescriptor = -1,
          const fs::path& in = "/dev/null", int inDescriptor = -1, int outDescriptor = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by adddup2 do not inherit close-on-exec, so a pipe end opened with O_CLOEXEC
  // reaches the child only as descriptor 0, 1 or 2. The caller's own descriptors stay open here,
  // and closing them is the caller's task.
  if (inDescriptor >= 0) {
    posix_spawn_file_actions_adddup2(&actions, inDescriptor, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  }
  if (outDescriptor >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outDescriptor, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (errDescriptor >= 0) {
    posix_spawn_file_actions_adddup2(&actions, errDescriptor, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // The pointers borrow from argv, which outlives the call, and the null entry ends the list.
  // argv[0] must be present and be a path: posix_spawn does not search PATH.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The child starts with default signal dispositions whatever the test runner has.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // A blocked signal stays blocked across exec, so the child gets an empty mask; otherwise a
  // signal sent to it could stay pending. Both sets take effect only through the flags set below.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno. The actions and attributes are
  // destroyed before the check, so the throw leaves neither behind.
  const int error = posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(error));
  return pid;
}

// Maps the way a child ended to one number as a shell does: exit code 3 gives 3, death by SIGKILL
// (9) gives 128 + 9 = 137. It reaps the child, so it may succeed only once for a pid; a second
// call finds no such child and throws.
int WaitFor(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal handled in the test process can interrupt the wait while the child still runs, so
    // EINTR means trying again.
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

fs::path NewScratchPath() {
  // mkdtemp writes the unique name over the six X in place, hence the mutable string. It also
  // creates the folder, and whoever receives the path has to remove it.
  std::string pattern = (fs::temp_directory_path() / "xpsfilter-e2e-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::string Lower(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // above 127 would be as a signed char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A part name from a ZIP entry name, with interleaved pieces named by their part.
std::optional<std::pair<std::string, int>> PieceOf(const std::string& entry) {
  // "Pages/1.fpage/[2].last.piece" gives {"Pages/1.fpage", 2}. The ".last" mark is accepted but
  // not reported, and the leading slash of a part name is left for the caller to add.
  static const std::regex piece(R"((.*)/\[(\d+)\](\.last)?\.piece)", std::regex::icase);
  std::smatch match;
  if (!std::regex_match(entry, match, piece)) return std::nullopt;
  return std::make_pair(match[1].str(), std::stoi(match[2].str()));
}

// Resolves a reference against the folder of the part that holds it. From
// "/Documents/1/Pages/1.fpage", "../../../Resources/a.wdp" starts in "/Documents/1/Pages/", the
// three ".." drop those segments, and "/Resources/a.wdp" remains. A target with a leading slash is
// returned unchanged.
std::string Resolve(const std::string& source, const std::string& target) {
  if (!target.empty() && target[0] == '/') return target;
  std::string base = source.substr(0, source.rfind('/') + 1);
  std::vector<std::string> segments;
  std::stringstream joined(base + target);
  std::string segment;
  while (std::getline(joined, segment, '/')) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." at the root has nothing left to remove and is dropped, so a name never climbs out
      // of the package.
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string name;
  for (const std::string& part : segments) name += "/" + part;
  return name.empty() ? "/" : name;
}

// Owns a libxml2 tree for its lifetime. Nodes returned by Elements point into that tree, so they
// must not be used after this object is gone. Text that yields no tree leaves doc null, which
// Elements answers with an empty list.
struct XmlDocument {
  explicit XmlDocument(const std::string& text) {
    std::string utf = text;
    // With no encoding given, libxml2 works it out from the byte order mark or the XML
    // declaration, so UTF-16 markup parses as well as UTF-8. XML_PARSE_NONET keeps the parser from
    // fetching anything over the network.
    doc = xmlReadMemory(utf.data(), static_cast<int>(utf.size()), nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  }
  ~XmlDocument() { xmlFreeDoc(doc); }
  xmlDocPtr doc = nullptr;
};

// A missing attribute and an empty one both come back as "". xmlGetProp returns an allocated copy,
// so the text is taken before xmlFree releases it.
std::string Attribute(xmlNodePtr node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  std::string text = value ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return text;
}

// Every element named `name` (any namespace) below the root, in document order.
std::vector<xmlNodePtr> Elements(const XmlDocument& xml, const char* name) {
  std::vector<xmlNodePtr> found;
  if (xml.doc == nullptr) return found;
  // The walk uses its own stack instead of recursion and examines the root as well as what is
  // below it.
  std::vector<xmlNodePtr> stack{xmlDocGetRootElement(xml.doc)};
  while (!stack.empty()) {
    xmlNodePtr node = stack.back();
    stack.pop_back();
    if (node == nullptr) continue;
    // libxml2 keeps the prefix out of node->name, so comparing it alone matches the element in
    // whatever namespace it stands.
    if (node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0) {
      found.push_back(node);
    }
    std::vector<xmlNodePtr> children;
    for (xmlNodePtr child = node->children; child; child = child->next) children.push_back(child);
    // Children go on in reverse so that the first is popped first: for children A and B the stack
    // holds B, A, and A's whole subtree is visited before B.
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return found;
}

// Lays straight (not premultiplied) RGBA over white, as a page would show it. Adding 127 before
// dividing rounds to nearest: value 0 at alpha 128 gives (0 + 255 * 127 + 127) / 255 = 127. The
// input must hold four bytes for each of the width * height pixels.
Picture Composite(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba) {
  Picture picture{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    const unsigned alpha = rgba[i * 4 + 3];
    for (int c = 0; c < 3; ++c) {
      picture.rgb[i * 3 + c] = static_cast<std::uint8_t>((rgba[i * 4 + c] * alpha + 255 * (255 - alpha) + 127) / 255);
    }
  }
  return picture;
}

}  // namespace

// A file that cannot be opened reads as an empty string, the same as an empty file, so callers
// that need to tell them apart check existence first.
std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const fs::path& input) {
  RunningProgram program(argv, input);
  return program.Wait();
}

ProgramResult RunProgramThroughPipes(const std::vector<std::string>& argv, const std::string& input) {
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's ends out of the child. If the child inherited the write end of
  // its own input, it would never see that input end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  ScratchFolder folder;
  const int pid = Spawn(argv, {}, folder / "err", -1, {}, in[0], out[1]);
  // The child has its copies by now. While out[1] stayed open here, the read loop below would
  // never reach end of file.
  close(in[0]);
  close(out[1]);
  // Fed from a thread of its own, so that neither side waits on the other's full pipe; a
  // program that stops reading early only makes the feed end (EPIPE, SIGPIPE held back).
  std::thread feed([&input, end = in[1]] {
    // The kernel sends SIGPIPE to the thread whose write failed, so blocking it in this thread is
    // enough and the rest of the test process keeps its mask.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    for (std::size_t sent = 0; sent < input.size();) {
      const ssize_t wrote = write(end, input.data() + sent, input.size() - sent);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) break;
      sent += static_cast<std::size_t>(wrote);
    }
    // Closing is what tells the program its input is complete; it also happens when the loop stops
    // early.
    close(end);
  });
  ProgramResult result;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got > 0) {
      result.out.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(out[0]);
  // The thread refers to the caller's input, so it must end before this function returns. The
  // output is drained before the wait, since a child stuck on a full pipe would never exit.
  feed.join();
  result.exitCode = WaitFor(pid);
  result.err = ReadFile(folder / "err");
  return result;
}

ProgramResult RunProgramOnTerminal(const std::vector<std::string>& argv) {
  int terminal = -1, side = -1;
  // Only standard error is the terminal: the child finds a terminal on descriptor 2, while its
  // output goes to a file and its input is /dev/null. Under default terminal settings a newline
  // written there arrives as carriage return and newline.
  if (openpty(&terminal, &side, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  ScratchFolder folder;
  const int pid = Spawn(argv, folder / "out", folder / "err", side);
  // The read below fails only when no one holds this side any more, so the parent's copy has to be
  // closed.
  close(side);
  ProgramResult result;
  char buffer[4096];
  // Read as it comes, so that the program never blocks on a full terminal; the read
  // fails (EIO) once the program has closed its side.
  for (;;) {
    const ssize_t got = read(terminal, buffer, sizeof buffer);
    if (got > 0) {
      result.err.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(terminal);
  result.exitCode = WaitFor(pid);
  result.out = ReadFile(folder / "out");
  return result;
}

// Starts the program and returns at once. Its output goes to files, so it cannot block on a reader
// however late Wait is called. The folder itself is not stored; the destructor finds it as the
// parent of outFile_.
RunningProgram::RunningProgram(const std::vector<std::string>& argv, const fs::path& input) {
  const fs::path folder = NewScratchPath();
  outFile_ = folder / "out";
  errFile_ = folder / "err";
  pid_ = Spawn(argv, outFile_, errFile_, -1, input);
}

RunningProgram::~RunningProgram() {
  // A program never waited for, for example after a failed assertion, is killed and reaped here
  // before its folder goes, so that no process outlives the object.
  if (!waited_) {
    kill(pid_, SIGKILL);
    WaitFor(pid_);
  }
  // The error_code overload reports failure without throwing, as a destructor needs.
  std::error_code ignored;
  fs::remove_all(outFile_.parent_path(), ignored);
}

// Meant for use before Wait: once the child is reaped, its pid may be given to another process.
void RunningProgram::Signal(int number) { kill(pid_, number); }

ProgramResult RunningProgram::Wait() {
  ProgramResult result;
  // The files are read only after the child has ended, so they hold all it wrote. waited_ is set
  // right after the reaping, which keeps the destructor from signalling or waiting on a pid that
  // is no longer ours.
  result.exitCode = WaitFor(pid_);
  waited_ = true;
  result.out = ReadFile(outFile_);
  result.err = ReadFile(errFile_);
  return result;
}

ScratchFolder::ScratchFolder() : path_(NewScratchPath()) {}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::vector<std::string> ScratchFolder::EntriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order; sorting makes two listings comparable. Only direct
  // entries are listed, not the contents of subfolders.
  std::sort(names.begin(), names.end());
  return names;
}

// Rows and columns beyond the picture are left out of rgb while w and h stay as asked, so a crop
// meant for comparison should lie wholly inside. x must not exceed width, because width - x is
// unsigned.
Picture Picture::Crop(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) const {
  Picture part{w, h, {}};
  part.rgb.reserve(std::size_t{w} * h * 3);
  for (std::uint32_t row = y; row < y + h && row < height; ++row) {
    const std::uint8_t* start = At(x, row);
    part.rgb.insert(part.rgb.end(), start, start + std::size_t{std::min(w, width - x)} * 3);
  }
  return part;
}

Picture ReadPng(const fs::path& path) {
  png_image image;
  // libpng's simplified interface requires the structure zeroed and the version set before the
  // first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    throw std::runtime_error("cannot read " + path.string() + ": " + image.message);
  }
  // Asking for RGBA makes libpng convert whatever the file holds to four 8-bit channels. It must
  // be set before PNG_IMAGE_SIZE, which computes the buffer size from it.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    throw std::runtime_error("cannot decode " + path.string() + ": " + image.message);
  }
  return Composite(image.width, image.height, rgba);
}

Picture DecodeHdPhoto(const fs::path& file, bool alpha, const fs::path& scratch) {
  // Each image in its own format (JxrDecApp's -c names the format, it does not convert):
  // BMP for 32bppBGRA, which keeps alpha; PNM for gray and RGB, 8 or 16 bits.
  const fs::path decoded = scratch / (file.stem().string() + (alpha ? ".bmp" : ".pnm"));
  std::vector<std::string> command{"/usr/bin/JxrDecApp", "-i", file.string(), "-o", decoded.string()};
  if (alpha) command.insert(command.end(), {"-c", "22"});
  const ProgramResult run = RunProgram(command);
  if (run.exitCode != 0 || !fs::exists(decoded)) {
    throw std::runtime_error("JxrDecApp could not decode " + file.string() + ": " + run.out + run.err);
  }
  const std::string bytes = ReadFile(decoded);
  // at() turns a truncated file into an exception instead of a read past the end.
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes.at(at)); };
  if (alpha) {
    const auto word = [&](std::size_t at) {
      return std::uint32_t(byte(at)) | byte(at + 1) << 8 | byte(at + 2) << 16 | std::uint32_t(byte(at + 3)) << 24;
    };
    // BMP header fields are little-endian: the offset of the pixel data at byte 10, the width at
    // 18 and a signed height at 22.
    const std::uint32_t offset = word(10), width = word(18);
    const std::int32_t height = static_cast<std::int32_t>(word(22));
    const std::uint32_t rows = static_cast<std::uint32_t>(std::abs(height));
    std::vector<std::uint8_t> rgba(std::size_t{width} * rows * 4);
    for (std::uint32_t y = 0; y < rows; ++y) {
      const std::uint32_t source = height > 0 ? rows - 1 - y : y;  // bottom-up unless the height is negative
      for (std::uint32_t x = 0; x < width; ++x) {
        // Four-byte pixels always fill BMP's four-byte row alignment, so rows have no padding: at
        // width 4, source row 2 and x 1, the pixel starts at offset + (2 * 4 + 1) * 4 = offset +
        // 36.
        const std::size_t at = offset + (std::size_t{source} * width + x) * 4;
        std::uint8_t* pixel = &rgba[(std::size_t{y} * width + x) * 4];
        // BMP stores blue first and Composite expects red first, so the outer two channels swap
        // places.
        pixel[0] = byte(at + 2);
        pixel[1] = byte(at + 1);
        pixel[2] = byte(at);
        pixel[3] = byte(at + 3);
      }
    }
    return Composite(width, rows, rgba);
  }
  std::istringstream header(bytes);
  std::string magic;
  std::uint32_t width = 0, height = 0, maximum = 0;
  header >> magic >> width >> height >> maximum;
  // P5 is binary gray with one sample a pixel and P6 binary RGB with three; another kind yields 0
  // and is refused.
  const int samples = magic == "P5" ? 1 : magic == "P6" ? 3 : 0;
  if (samples == 0 || (maximum != 255 && maximum != 65535)) throw std::runtime_error("unexpected PNM from JxrDecApp");
  // Exactly one whitespace byte separates the maximum from the samples. For "P6\n75 50\n255\n" the
  // stream stands at 12 after reading 255, and the samples start at 13.
  std::size_t at = static_cast<std::size_t>(header.tellg()) + 1;
  Picture picture{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  for (std::size_t pixel = 0; pixel < std::size_t{width} * height; ++pixel) {
    for (int c = 0; c < samples; ++c) {
      std::uint8_t value;
      if (maximum == 255) {
        value = byte(at++);
      } else {
        // 16-bit samples hold linear light (48bppRGB), written in the machine's byte order
        // whatever PNM says; the page shows them sRGB-encoded.
        const double linear = (byte(at) | byte(at + 1) << 8) / 65535.0;
        at += 2;
        // The sRGB transfer curve, linear near black and a power above it. A sample of 32768 is
        // about 0.5 linear, encodes to about 0.735 and is stored as 188.
        const double encoded = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
        value = static_cast<std::uint8_t>(std::lround(255 * std::clamp(encoded, 0.0, 1.0)));
      }
      // A gray sample steps by 1 and fills all three channels; an RGB sample steps by 3 and so
      // writes only its own.
      for (int channel = c; channel < 3; channel += samples == 1 ? 1 : 3) picture.rgb[pixel * 3 + channel] = value;
    }
  }
  return picture;
}

// The mean absolute difference over all channel values, from 0 to 255: one pixel (10, 20, 30)
// against (13, 20, 30) gives 3 / 3 = 1.0. Pictures of different size, or an empty one, give the
// largest value, so that an upper-bound check fails instead of passing on nothing.
double MeanDifference(const Picture& a, const Picture& b) {
  if (a.width != b.width || a.height != b.height || a.rgb.empty()) return 255.0;
  double sum = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) sum += std::abs(int(a.rgb[i]) - int(b.rgb[i]));
  return sum / double(a.rgb.size());
}

std::optional<Picture> RenderWithMupdf(const fs::path& xps, int page, const fs::path& scratch, std::string* error) {
  const fs::path png = scratch / ("mupdf-" + xps.stem().string() + "-" + std::to_string(page) + ".png");
  // The resolution has to stay equal to kRenderDpi, since expected pixel positions rest on it: 48
  // page units at 96 to the inch become 48 * 150 / 96 = 75 pixels. The page number, from 1, runs
  // through the whole file, so no document is passed.
  const ProgramResult run =
      RunProgram({"/usr/bin/mutool", "draw", "-q", "-r", "150", "-o", png.string(), xps.string(), std::to_string(page)});
  // A tool that fails or leaves no file is reported through `error`, which must therefore not be
  // null; a file that exists but cannot be read still throws from ReadPng.
  if (run.exitCode != 0 || !fs::exists(png)) {
    *error = "mutool exit " + std::to_string(run.exitCode) + ": " + run.err;
    return std::nullopt;
  }
  return ReadPng(png);
}

std::optional<Picture> RenderWithGxps(const fs::path& xps, int document, int page, const fs::path& scratch,
                                      std::string* error) {
  const std::string prefix =
      (scratch / ("gxps-" + xps.stem().string() + "-" + std::to_string(document) + "-" + std::to_string(page))).string();
  const std::string number = std::to_string(page);
  // Here the page is counted within its document, unlike in RenderWithMupdf. First and last page
  // are the same number, so one page is drawn.
  const ProgramResult run = RunProgram({"/usr/bin/xpstopng", "-d", std::to_string(document), "-f", number, "-l",
                                        number, "-r", "150", xps.string(), prefix});
  // The tool appends the page number to the prefix itself: for out.xps, document 1, page 2, the
  // prefix ends in "gxps-out-1-2" and the file in "gxps-out-1-2-2.png".
  const fs::path png = prefix + "-" + number + ".png";
  if (run.exitCode != 0 || !fs::exists(png)) {
    *error = "xpstopng exit " + std::to_string(run.exitCode) + ": " + run.err;
    return std::nullopt;
  }
  return ReadPng(png);
}

Package::Package(const fs::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) throw std::runtime_error("cannot open " + path.string() + " as a ZIP");
  // Pieces are gathered by part name and then by number, because pieces of several parts may
  // alternate in the archive and a part can be joined only after the last entry is read.
  std::map<std::string, std::map<int, std::string>> pieces;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat);
    std::string content(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
    if (file == nullptr) continue;
    zip_fread(file, content.data(), stat.size);
    zip_fclose(file);
    const std::string entry = stat.name;
    if (auto piece = PieceOf(entry)) {
      pieces["/" + piece->first][piece->second] = std::move(content);
    } else {
      parts_["/" + entry] = std::move(content);
    }
  }
  zip_close(archive);
  for (auto& [name, numbered] : pieces) {
    std::string joined;
    // The map is ordered by integer, so piece 10 follows piece 9; ordering by entry name would put
    // it before piece 2.
    for (auto& [number, bytes] : numbered) joined += bytes;
    parts_[name] = std::move(joined);
  }
}

// Tries the exact name, then compares without regard to case, as package part names are equivalent
// in that way. The reference points into this Package and is valid only while it lives.
const std::string& Package::Part(const std::string& part) const {
  if (auto found = parts_.find(part); found != parts_.end()) return found->second;
  for (const auto& [name, content] : parts_) {
    if (Lower(name) == Lower(part)) return content;
  }
  throw std::runtime_error("no part " + part);
}

std::vector<std::string> Package::PartNames() const {
  std::vector<std::string> names;
  for (const auto& [name, content] : parts_) names.push_back(name);
  return names;
}

std::string Package::ContentType(const std::string& part) const {
  const XmlDocument types(Part("/[Content_Types].xml"));
  // An Override names one part and takes precedence over the Default for its extension, so it is
  // searched first. A part covered by neither yields "".
  for (xmlNodePtr node : Elements(types, "Override")) {
    if (Lower(Attribute(node, "PartName")) == Lower(part)) return Attribute(node, "ContentType");
  }
  const std::string extension = Lower(part.substr(part.rfind('.') + 1));
  for (xmlNodePtr node : Elements(types, "Default")) {
    if (Lower(Attribute(node, "Extension")) == extension) return Attribute(node, "ContentType");
  }
  return "";
}

std::vector<Package::Relationship> Package::Relationships(const std::string& source) const {
  const std::string folder = source.substr(0, source.rfind('/') + 1);
  const std::string name = source.substr(source.rfind('/') + 1);
  // "/Pages/1.fpage" has its relationships in "/Pages/_rels/1.fpage.rels"; the source "/" gives
  // "/_rels/.rels", those of the package itself.
  const std::string relsPart = folder + "_rels/" + name + ".rels";
  std::vector<Relationship> relationships;
  // Having no relationships is normal for a part and gives an empty list, whereas Part would
  // throw. The scan ignores case so that it agrees with what Part can find.
  if (!Has(relsPart)) {
    bool any = false;
    for (const auto& [part, content] : parts_) any = any || Lower(part) == Lower(relsPart);
    if (!any) return relationships;
  }
  const XmlDocument xml(Part(relsPart));
  for (xmlNodePtr node : Elements(xml, "Relationship")) {
    // Targets are relative to the source part, not to the .rels part that lists them.
    relationships.push_back({Attribute(node, "Type"), Resolve(source, Attribute(node, "Target"))});
  }
  return relationships;
}

std::string Package::TicketOf(const std::string& source) const {
  for (const Relationship& relationship : Relationships(source)) {
    // Only the last 12 characters, "/printticket", are compared, so the schema in front of them
    // may vary. The first match wins, and a part without a ticket gives "".
    if (relationship.type.size() >= 12 && relationship.type.substr(relationship.type.size() - 12) == "/printticket") {
      return relationship.target;
    }
  }
  return "";
}

// Builds two parallel lists: pages[i] holds the pages of documents[i], both in the order of the
// markup. Each Source is resolved against the part that contains it, the sequence for documents
// and the document for pages.
Structure ReadStructure(const Package& package) {
  Structure structure;
  for (const Package::Relationship& relationship : package.Relationships("/")) {
    if (relationship.type.find("fixedrepresentation") != std::string::npos) structure.sequence = relationship.target;
  }
  if (structure.sequence.empty()) throw std::runtime_error("no fixed document sequence");
  const XmlDocument sequence(package.Part(structure.sequence));
  for (xmlNodePtr reference : Elements(sequence, "DocumentReference")) {
    const std::string document = Resolve(structure.sequence, Attribute(reference, "Source"));
    structure.documents.push_back(document);
    // Added before the document is read, so that a document without pages still has its own empty
    // list and the indexes stay aligned.
    structure.pages.emplace_back();
    const XmlDocument fdoc(package.Part(document));
    for (xmlNodePtr content : Elements(fdoc, "PageContent")) {
      structure.pages.back().push_back(Resolve(document, Attribute(content, "Source")));
    }
  }
  return structure;
}

// `more` is inserted as markup before the closing tag, so it has to be complete Default or
// Override elements.
std::string FixedContentTypes(const std::string& more) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"fdseq\" ContentType=\"application/vnd.ms-package.xps-fixeddocumentsequence+xml\"/>"
         "<Default Extension=\"fdoc\" ContentType=\"application/vnd.ms-package.xps-fixeddocument+xml\"/>"
         "<Default Extension=\"fpage\" ContentType=\"application/vnd.ms-package.xps-fixedpage+xml\"/>" +
         more + "</Types>";
}

std::string StartRelationships(const std::string& sequence) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"R0\" "
         "Type=\"http://schemas.microsoft.com/xps/2005/06/fixedrepresentation\" Target=\"" +
         sequence + "\"/></Relationships>";
}

Parts DocumentFrame(const std::vector<std::string>& pages, const std::string& moreTypes,
                    const std::string& startTarget) {
  // Pages are referenced in the order given, but their parts are not made here: the caller appends
  // them under the same names. startTarget changes only the start relationship; the sequence is
  // still written as "/Seq.fdseq".
  std::string document = "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">";
  for (const std::string& page : pages) document += "<PageContent Source=\"" + page + "\"/>";
  return {
      {"/[Content_Types].xml", FixedContentTypes(moreTypes)},
      {"/_rels/.rels", StartRelationships(startTarget)},
      {"/Seq.fdseq",
       "<FixedDocumentSequence xmlns=\"http://schemas.microsoft.com/xps/2005/06\"><DocumentReference "
       "Source=\"/Doc.fdoc\"/></FixedDocumentSequence>"},
      {"/Doc.fdoc", document + "</FixedDocument>"},
  };
}

void WriteZip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& parts) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("cannot create " + path.string());
  for (const auto& [name, content] : parts) {
    // With 0 as the last argument libzip neither copies nor frees the bytes, and it reads them
    // only in zip_close, so `parts` must stay unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    // ZIP entry names carry no leading slash, while part names do.
    const std::string entry = name[0] == '/' ? name.substr(1) : name;
    if (source == nullptr || zip_file_add(archive, entry.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
      // zip_file_add takes over the source only when it succeeds; after a failure it is still ours
      // to free.
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("cannot add " + name);
    }
  }
  if (zip_close(archive) != 0) {
    // A failed zip_close leaves the archive open, so it must be discarded to release it.
    zip_discard(archive);
    throw std::runtime_error("cannot write " + path.string());
  }
}

}  // namespace end_to_end
