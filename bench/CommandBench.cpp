// The whole xpsfilter command against its floor and its alternatives: transcode, tickets,
// package copy, memory and many jobs at once. Every figure is a median of rounds in which
// the variants take turns, and every ratio is taken within a round, so that a machine busy
// with other work still gives a stable ratio; the spread of the rounds' ratios is printed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchJobs.h"

namespace {

namespace fs = std::filesystem;

// The first three are files named on the command line, and work is the scratch directory that main
// creates under the fixtures and removes at the end.
struct Paths {
  fs::path xpsfilter, floor, probe, work;
};

// What one command (with everything it started) cost.
struct Cost {
  double wall = 0;     // seconds
  double cpu = 0;      // user + system seconds, its children's included
  double peakMiB = 0;  // the command's own peak plus its children's (the decoding workers)
  double ownMiB = 0, childMiB = 0;
  // The value -1 means not measured: an unprobed run leaves it, and so cannot be mistaken for a
  // run that made 0 calls.
  long pageMerges = -1, documentMerges = -1, jobMerges = -1;  // Print Ticket calls, where probed
};

// Ends the benchmark with status 1 through exit, which does not unwind the stack or reach the
// clean-up in main, so the work directory stays as the failing command left it. Only the parent
// calls it; a forked child leaves by _exit.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "command_bench: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

// Starts `argv` with its output to `out` (or nowhere); `probed` preloads the probe library
// into it and whatever it starts, each process reporting into `probeDir`.
pid_t Start(const Paths& paths, const std::vector<std::string>& argv, bool probed, const fs::path& probeDir,
            const std::string& out = "/dev/null") {
  // The directory is emptied before each probed run, or ReadProbes would add the reports of an
  // earlier run to this one's peak. For the same reason two probed runs must not overlap in one
  // directory.
  if (probed) {
    fs::remove_all(probeDir);
    fs::create_directories(probeDir);
  }
  const pid_t pid = fork();
  if (pid < 0) Fail("fork failed");
  if (pid == 0) {
    // The output file is truncated, so each round starts it afresh.
    const int sink = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_WRONLY);
    // The child leaves by _exit here and after a failed exec, because exit would flush its copy of
    // the parent's buffered output a second time. Both codes are non-zero, so Finish takes either
    // as a failed command.
    if (sink < 0 || null < 0) _exit(126);
    dup2(sink, 1);
    // What the command writes to stderr is dropped, so a failure is reported only by its status
    // and command line.
    dup2(null, 2);
    if (probed) {
      // Set after the fork, in the child alone, so the benchmark itself and its later unprobed
      // children keep their own environment. A value inherited for LD_PRELOAD is replaced.
      setenv("LD_PRELOAD", paths.probe.c_str(), 1);
      setenv("XPSBENCH_PROBE_DIR", probeDir.c_str(), 1);
    }
    std::vector<char*> args;
    // execvp wants pointers to mutable characters but does not write to them. They point into the
    // strings of argv, which live until the exec replaces the process.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Looks a bare name such as cp or unzip up in PATH, and returns only when the program cannot
    // be started.
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// The peak of a probed run: the started process's own, plus the peaks of what it started
// (for the command, its decoding workers, which run beside it and, for a tiled image,
// beside each other).
void ReadProbes(pid_t pid, const fs::path& probeDir, Cost& cost) {
  bool found = false;
  for (const auto& entry : fs::directory_iterator(probeDir)) {
    std::ifstream report(entry.path());
    long peakKb = 0, page = 0, document = 0, job = 0;
    // A report that does not hold all four numbers is left out of the sums.
    if (!(report >> peakKb >> page >> document >> job)) continue;
    // An exec keeps the pid, so when a command is started through env, the report under this name
    // is rewritten by the program that env turns into, and the own peak is that program's.
    if (entry.path().filename() == std::to_string(pid)) {
      found = true;
      cost.ownMiB = peakKb / 1024.0;
      cost.pageMerges = page;
      cost.documentMerges = document;
      cost.jobMerges = job;
    } else {
      // Adding separate peaks gives an upper estimate, since the processes need not reach them at
      // the same moment: a command at 20 MiB with two workers at 10 MiB each counts as 40 MiB.
      cost.childMiB += peakKb / 1024.0;
    }
  }
  // Without a report the figures would read as zero, so the run stops instead. This also happens
  // for a statically linked command, which ignores LD_PRELOAD.
  if (!found) Fail("no probe report from process " + std::to_string(pid));
  cost.peakMiB = cost.ownMiB + cost.childMiB;
  fs::remove_all(probeDir);
}

// Waits for one process that Start returned and turns its exit into a Cost. With probed false the
// memory figures stay 0 and the merge counts -1.
Cost Finish(pid_t pid, const std::vector<std::string>& argv, bool probed, const fs::path& probeDir,
            std::chrono::steady_clock::time_point begin) {
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child together with the descendants it has waited for,
  // where getrusage would mix in the children of earlier runs.
  if (wait4(pid, &status, 0, &usage) != pid) Fail("wait4 failed");
  Cost cost;
  // The clock is read straight after the wait, so that checking the status and reading the probe
  // reports do not count as the command's time.
  cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // A death by signal counts as a failure too. The message shows the raw wait status, in which
  // exit code 127 appears as 127 x 256 = 32512.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const std::string& a : argv) command += a + " ";
    Fail("failed (status " + std::to_string(status) + "): " + command);
  }
  cost.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  if (probed) ReadProbes(pid, probeDir, cost);
  return cost;
}

Cost Run(const Paths& paths, const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
  const fs::path probeDir = paths.work / "probe";
  // Taken before Start, so the wall time includes emptying the probe directory, the fork and the
  // exec.
  const auto begin = std::chrono::steady_clock::now();
  const pid_t pid = Start(paths, argv, true, probeDir, out);
  return Finish(pid, argv, true, probeDir, begin);
}

// Commands run one after the other, passing files: times add, the peak is the larger.
Cost Then(const Cost& a, const Cost& b) {
  // Starting from a copy of the first cost keeps its own and child peaks and its merge counts;
  // only wall, CPU and the total peak describe both commands. Peaks of 70 and 9 MiB give 70, and
  // walls of 0.4 and 0.3 s give 0.7.
  Cost c = a;
  c.wall += b.wall;
  c.cpu += b.cpu;
  c.peakMiB = std::max(a.peakMiB, b.peakMiB);
  return c;
}

Cost Filter(const Paths& paths, const fs::path& in, const fs::path& out) {
  return Run(paths, {paths.xpsfilter.string(), "-q", in.string(), out.string()});
}

// Takes its values by copy because it sorts them, and needs at least one. {3, 1, 2} gives 2, and
// {1, 2, 4, 10} gives (2 + 4) / 2 = 3.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One row of a table. The run functions mostly hold references to locals of the section that
// builds them, so they must be called before that section returns.
struct Variant {
  std::string name;
  std::function<Cost()> run;
};

// Each round runs every variant once, in turn; rounds[r][v].
std::vector<std::vector<Cost>> Alternate(const std::vector<Variant>& variants, int rounds) {
  // The inner index follows the order of the variants, and the sections pick their figures by that
  // number: inserting a variant shifts every index used after it.
  std::vector<std::vector<Cost>> costs(rounds);
  for (int r = 0; r < rounds; ++r)
    for (const Variant& v : variants) costs[r].push_back(v.run());
  return costs;
}

// Takes the median over the rounds of one figure of variant v, where field picks the figure out of
// a Cost.
template <typename Field>
double MedianOf(const std::vector<std::vector<Cost>>& costs, std::size_t v, Field field) {
  std::vector<double> values;
  for (const auto& round : costs) values.push_back(field(round[v]));
  return Median(values);
}

// The ratio of variant `v` to `base` within each round: median, lowest and highest.
struct Ratio {
  double median, low, high;
};
// Divides within a round before taking the median, so a slowdown that hits both variants cancels
// out: 2 s against 1 s and, in a busy round, 6 s against 3 s both give 2. The base's figure must
// not be zero.
template <typename Field>
Ratio RatioOf(const std::vector<std::vector<Cost>>& costs, std::size_t v, std::size_t base, Field field) {
  std::vector<double> values;
  for (const auto& round : costs) values.push_back(field(round[v]) / field(round[base]));
  return {Median(values), *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end())};
}

std::string Format(const Ratio& r) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2fx (%.2f-%.2f)", r.median, r.low, r.high);
  return text;
}

// Selectors handed as the field to MedianOf and RatioOf.
const auto kWall = [](const Cost& c) { return c.wall; };
const auto kCpu = [](const Cost& c) { return c.cpu; };
const auto kPeak = [](const Cost& c) { return c.peakMiB; };

// The goals, each with what was measured, for the summary at the end.
struct Goal {
  std::string section, goal, measured;
  bool holds;
};
// Filled by Record in each section that runs, and read by main for the closing summary.
std::vector<Goal> goals;
void Record(std::string section, std::string goal, std::string measured, bool holds) {
  // Printed before the strings are moved into the list, since they are no longer usable
  // afterwards.
  std::printf("  goal: %-58s %s  [%s]\n", goal.c_str(), measured.c_str(), holds ? "holds" : "MISSED");
  goals.push_back({std::move(section), std::move(goal), std::move(measured), holds});
}

// All arguments are doubles, so the format may use only floating-point conversions. It may use
// fewer than three, as surplus arguments are ignored, and text beyond 159 characters is cut.
std::string Printf(const char* format, double a, double b = 0, double c = 0) {
  char text[160];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

// The ratio columns are medians of the rounds' own ratios, so they need not equal the quotient of
// the medians shown beside them. The base's row reads 1.00x throughout.
void PrintTable(const std::vector<Variant>& variants, const std::vector<std::vector<Cost>>& costs, std::size_t base) {
  std::printf("  %-30s %9s %9s %10s  %-22s %-22s %-22s\n", "", "wall s", "CPU s", "peak MiB", "wall ratio", "CPU ratio",
              "peak ratio");
  for (std::size_t v = 0; v < variants.size(); ++v) {
    std::printf("  %-30s %9.3f %9.3f %10.1f  %-22s %-22s %-22s\n", variants[v].name.c_str(), MedianOf(costs, v, kWall),
                MedianOf(costs, v, kCpu), MedianOf(costs, v, kPeak), Format(RatioOf(costs, v, base, kWall)).c_str(),
                Format(RatioOf(costs, v, base, kCpu)).c_str(), Format(RatioOf(costs, v, base, kPeak)).c_str());
  }
}

// ImageMagick itself, not whatever else answers to `convert`.
std::optional<std::string> ImageMagick() {
  // The first name that the shell can find is used. With none of them the sections drop the
  // ImageMagick variant and whatever depends on it.
  for (const char* name : {"magick", "convert-im6.q16", "convert-im7.q16"}) {
    const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return std::string(name);
  }
  return std::nullopt;
}

void TranscodeSection(const Paths& paths, const fs::path& fixtures, int rounds) {
  std::printf("\n1. Transcode: one page holding a 6000x4000 HD Photo, 24bppBGR\n");
  const bench::TranscodeFixture fixture = bench::MakeTranscodeJob(fixtures, 6000, 4000);
  const fs::path out = paths.work / "transcode-out.xps", bmp = paths.work / "transcode.bmp",
                 jpg = paths.work / "transcode.jpg";
  // The code below relies on these positions: 0 is the floor, 1 the filter, 2 the two-step chain
  // and 3, where installed, ImageMagick.
  std::vector<Variant> variants = {
      {"codec floor (jxrlib, banded)", [&] { return Run(paths, {paths.floor.string(), fixture.image.string()}); }},
      {"xpsfilter (command + worker)", [&] { return Filter(paths, fixture.job, out); }},
      {"JxrDecApp + cjpeg", [&] {
         // Kept in a variable of its own so that the decoder has finished the bitmap before cjpeg
         // reads it; as two arguments of Then, the runs could happen in either order.
         const Cost decode = Run(paths, {"JxrDecApp", "-i", fixture.image.string(), "-o", bmp.string()});
         return Then(decode, Run(paths, {"cjpeg", "-quality", "90", "-outfile", jpg.string(), bmp.string()}));
       }},
  };
  // Has to outlive the variants, because the lambda that runs it refers to this variable.
  const std::optional<std::string> magick = ImageMagick();
  if (magick)
    variants.push_back({"ImageMagick " + *magick, [&] {
                          return Run(paths, {*magick, fixture.image.string(), "-quality", "90", jpg.string()});
                        }});
  const auto costs = Alternate(variants, rounds);
  std::printf("  input %.2f MiB, %d rounds, ratios to the codec floor (median, lowest-highest of the rounds)%s\n",
              fixture.imageBytes / 1048576.0, rounds, magick ? "" : "; ImageMagick not installed");
  PrintTable(variants, costs, 0);
  const double filterPeak = MedianOf(costs, 1, kPeak);
  std::printf("  xpsfilter's peak: %.1f MiB in the command, %.1f MiB in the worker\n",
              MedianOf(costs, 1, [](const Cost& c) { return c.ownMiB; }),
              MedianOf(costs, 1, [](const Cost& c) { return c.childMiB; }));
  const Ratio wall = RatioOf(costs, 1, 0, kWall), cpu = RatioOf(costs, 1, 0, kCpu);
  Record("transcode", "wall within 1.10x the codec floor", Format(wall), wall.median <= 1.10);
  Record("transcode", "CPU within 1.25x the codec floor", Format(cpu), cpu.median <= 1.25);
  if (magick) {
    // ImageMagick's time over the filter's, so here a larger ratio is better and the goal is a
    // lower limit.
    const Ratio faster = RatioOf(costs, 3, 1, kWall);
    Record("transcode", "at least 2.5x faster than ImageMagick", Format(faster), faster.median >= 2.5);
  }
  // The output size is that of the last round's file. With 5 MiB in and 3 MiB out the bound is 24
  // MiB, while the decoded picture alone would take 6000 x 4000 x 3 bytes, about 68.7 MiB.
  const double bound = (fixture.imageBytes + fs::file_size(out)) / 1048576.0 + 16;
  Record("transcode", "peak <= input + output + 16 MiB (24 MP)", Printf("%.1f MiB, bound %.1f MiB", filterPeak, bound),
         filterPeak <= bound);
}

// The bytes of the package's image parts, in the order of its entries: the parts' names
// are made afresh by every run, the images they hold are not.
std::string ImageBytes(const fs::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) Fail("cannot open " + path.string());
  std::string images;
  const zip_int64_t entries = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const std::string name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    // Parts are chosen by the end of their name, in lower case only, so pages, fonts and
    // relationships do not enter the comparison.
    if (!name.ends_with(".jpg") && !name.ends_with(".png")) continue;
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr) Fail("cannot read " + name + " in " + path.string());
    char buffer[1 << 16];
    for (zip_int64_t got; (got = zip_fread(file, buffer, sizeof buffer)) > 0;) images.append(buffer, static_cast<std::size_t>(got));
    zip_fclose(file);
  }
  zip_close(archive);
  return images;
}

// Sets the worker count for this one run through env, which then becomes the filter in the same
// process, so ReadProbes still finds the command under the pid that was started.
Cost FilterWithWorkers(const Paths& paths, int workers, const fs::path& in, const fs::path& out) {
  return Run(paths, {"env", "XPSFILTER_DECODING_WORKERS=" + std::to_string(workers), paths.xpsfilter.string(), "-q",
                     in.string(), out.string()});
}

void TiledSection(const Paths& paths, const fs::path& fixtures, int rounds) {
  std::printf("\n1b. Tiled transcode: one page holding a 6000x4000 HD Photo in 4 tile rows, 24bppBGR\n");
  const bench::TranscodeFixture fixture = bench::MakeTranscodeJob(fixtures, 6000, 4000, 4);
  const fs::path jpg = paths.work / "tiled.jpg";
  // Variant i + 1 runs with counts[i] workers, so 4 workers are variant 3. After these four come
  // the one-tile floor at 5, the one-tile filter at 6 and, where installed, ImageMagick at 7.
  const int counts[] = {1, 2, 4, 8};
  std::vector<Variant> variants = {
      {"codec floor (jxrlib, banded)", [&] { return Run(paths, {paths.floor.string(), fixture.image.string()}); }},
  };
  // The count is captured by value, as the loop variable is gone when the variant runs. Each count
  // writes a file of its own, because the images are compared after all the rounds.
  for (const int n : counts)
    variants.push_back({"xpsfilter, " + std::to_string(n) + " worker" + (n > 1 ? "s" : ""), [&paths, &fixture, n] {
                          return FilterWithWorkers(paths, n, fixture.job, paths.work / ("tiled-" + std::to_string(n) + ".xps"));
                        }});
  // The same picture in one tile, which stays on one worker, against its own floor.
  const bench::TranscodeFixture untiled = bench::MakeTranscodeJob(fixtures, 6000, 4000);
  variants.push_back({"codec floor, one tile", [&] { return Run(paths, {paths.floor.string(), untiled.image.string()}); }});
  variants.push_back({"xpsfilter, one tile", [&] { return Filter(paths, untiled.job, paths.work / "untiled.xps"); }});
  const std::optional<std::string> magick = ImageMagick();
  if (magick)
    variants.push_back({"ImageMagick " + *magick, [&] {
                          return Run(paths, {*magick, fixture.image.string(), "-quality", "90", jpg.string()});
                        }});
  const auto costs = Alternate(variants, rounds);
  std::printf("  input %.2f MiB, %d rounds, ratios to the codec floor (median, lowest-highest of the rounds)%s\n",
              fixture.imageBytes / 1048576.0, rounds, magick ? "" : "; ImageMagick not installed");
  PrintTable(variants, costs, 0);
  const std::string one = ImageBytes(paths.work / "tiled-1.xps");
  // Packages in which no image was found would all compare equal, so an empty result counts as a
  // difference.
  bool same = !one.empty();
  for (const int n : counts) same = same && ImageBytes(paths.work / ("tiled-" + std::to_string(n) + ".xps")) == one;
  // Wall: the floor over the command with 4 workers; CPU: the command's over the floor's.
  std::vector<double> faster;
  // The floor's time over the command's, the reverse of the table's ratio: 1.0 s against 0.4 s
  // gives 2.5, which just meets the goal.
  for (const auto& round : costs) faster.push_back(round[0].wall / round[3].wall);
  const double fasterMedian = Median(faster);
  const Ratio cpu = RatioOf(costs, 3, 0, kCpu);
  Record("tiled", "4 workers at least 2.5x faster than the codec floor",
         Printf("%.2fx (%.2f-%.2f)", fasterMedian, *std::min_element(faster.begin(), faster.end()),
                *std::max_element(faster.begin(), faster.end())),
         fasterMedian >= 2.5);
  Record("tiled", "4 workers' CPU within 1.15x the codec floor", Format(cpu), cpu.median <= 1.15);
  Record("tiled", "image byte-identical with 1, 2, 4 and 8 workers", same ? "identical" : "differs", same);
  // Compared with variant 5, the floor for the same untiled picture, and not with the tiled floor
  // that the table uses as its base.
  const Ratio untiledWall = RatioOf(costs, 6, 5, kWall);
  Record("tiled", "one tile: wall within 1.05x its codec floor", Format(untiledWall), untiledWall.median <= 1.05);
  if (magick) {
    const Ratio vsMagick = RatioOf(costs, 7, 3, kWall);
    std::printf("  ImageMagick takes %s the time of 4 workers\n", Format(vsMagick).c_str());
  }
}

void PagesSection(const Paths& paths, const fs::path& fixtures, int rounds, int count) {
  std::printf("\n1c. Many small images: one page drawing %d HD Photo images of 256x256\n", count);
  const bench::TranscodeFixture fixture = bench::MakeManyImagesJob(fixtures, count, 256);
  // The loop program is expected in the same directory as the codec floor.
  const fs::path loop = paths.floor.parent_path() / "in_process_loop", out = paths.work / "images-out.xps";
  const std::vector<Variant> variants = {
      {"decode + encode loop, one process", [&] {
         return Run(paths, {loop.string(), fixture.image.string(), std::to_string(count)});
       }},
      {"xpsfilter (command + workers)", [&] { return Filter(paths, fixture.job, out); }},
  };
  const auto costs = Alternate(variants, rounds);
  std::printf("  %d rounds, ratios to the in-process loop (median, lowest-highest of the rounds)\n", rounds);
  PrintTable(variants, costs, 0);
  // The whole wall time is spread over the images, start-up included: 2.5 s for 1000 images is 2.5
  // ms each.
  std::printf("  per image: %.2f ms in the loop, %.2f ms through the command\n", 1000 * MedianOf(costs, 0, kWall) / count,
              1000 * MedianOf(costs, 1, kWall) / count);
  const Ratio wall = RatioOf(costs, 1, 0, kWall);
  Record("pages", "1,000 small images within 1.5x the in-process loop (wall)", Format(wall), wall.median <= 1.5);
}

void TicketSection(const Paths& paths, const fs::path& fixtures, int rounds, int pages) {
  std::printf("\n2. Tickets: %d text pages with no page tickets, sharing 10, or each its own; and bare pages\n"
              "   that have a relationships part only for their ticket\n", pages);
  using bench::PageTickets;
  const fs::path none = bench::MakeTicketJob(fixtures, pages, PageTickets::None);
  const fs::path shared = bench::MakeTicketJob(fixtures, pages, PageTickets::Shared);
  const fs::path distinct = bench::MakeTicketJob(fixtures, pages, PageTickets::Distinct);
  // The same jobs with bare pages, made by the last argument; 10 is the number of tickets to
  // share.
  const fs::path bareNone = bench::MakeTicketJob(fixtures, pages, PageTickets::None, 10, false);
  const fs::path bareShared = bench::MakeTicketJob(fixtures, pages, PageTickets::Shared, 10, false);
  const fs::path out = paths.work / "tickets-out.xps";
  // All five write the same output file, each replacing the one before, since only their costs are
  // looked at.
  const std::vector<Variant> variants = {
      {"no page tickets", [&] { return Filter(paths, none, out); }},
      {"10 shared page tickets", [&] { return Filter(paths, shared, out); }},
      {"distinct page tickets", [&] { return Filter(paths, distinct, out); }},
      {"bare pages, no tickets", [&] { return Filter(paths, bareNone, out); }},
      {"bare pages, 10 shared tickets", [&] { return Filter(paths, bareShared, out); }},
  };
  const auto costs = Alternate(variants, rounds);
  std::printf("  %d rounds, ratios to the job with no page tickets\n", rounds);
  PrintTable(variants, costs, 0);
  for (std::size_t v = 0; v < variants.size(); ++v) {
    // The merge counts come from the last round alone, and only from the command's own process, as
    // ReadProbes ignores the counts its children report.
    const Cost& last = costs.back()[v];
    std::printf("  %-30s %9.0f pages/s, Print Ticket merges: %ld page, %ld document, %ld job\n", variants[v].name.c_str(),
                pages / MedianOf(costs, v, kWall), last.pageMerges, last.documentMerges, last.jobMerges);
  }
  const long sharedCalls = costs.back()[1].pageMerges, distinctCalls = costs.back()[2].pageMerges;
  // Ten calls mean one for each distinct ticket, whatever the number of pages; a merge for each
  // page would show the page count instead.
  Record("tickets", "shared tickets: 10 page-scope Print Ticket calls", std::to_string(sharedCalls), sharedCalls == 10);
  Record("tickets", "distinct tickets: one page-scope call per page", std::to_string(distinctCalls), distinctCalls == pages);
  const Ratio sharedRatio = RatioOf(costs, 1, 0, kWall);
  Record("tickets", "shared tickets within 1.2x of no tickets (wall)", Format(sharedRatio), sharedRatio.median <= 1.2);
  // Variant 4 against variant 3, so the bare pages are measured against bare pages without
  // tickets. This is printed for information and is no goal.
  std::printf("  bare pages: 10 shared tickets against none %s (wall), where each ticket brings its page a\n"
              "  relationships part to read and write\n",
              Format(RatioOf(costs, 4, 3, kWall)).c_str());
}

void PackageSection(const Paths& paths, const fs::path& fixtures, int rounds) {
  std::printf("\n3. Package: JPEG images and fonts, nothing for the filter to change\n");
  const fs::path job = bench::MakeCopyJob(fixtures, 200);
  const fs::path small = bench::MakeCopyJob(fixtures, 50);
  const fs::path out = paths.work / "copy-out.xps", copied = paths.work / "copy-cp.xps", unpacked = paths.work / "copy-unzip",
                 rezipped = paths.work / "copy-rezip.xps";
  // The old results are removed first because unzip would ask before overwriting files and zip
  // would update an existing archive. That happens outside Run, so its time is not counted.
  auto unzipZip = [&](const fs::path& in) {
    fs::remove_all(unpacked);
    fs::remove(rezipped);
    const Cost unzip = Run(paths, {"unzip", "-q", in.string(), "-d", unpacked.string()});
    // The shell changes directory so that the entries are stored relative to the unpacked package,
    // which is why the archive's path has to be absolute.
    return Then(unzip, Run(paths, {"sh", "-c", "cd '" + unpacked.string() + "' && zip -q -r -X '" + rezipped.string() + "' ."}));
  };
  const std::vector<Variant> variants = {
      {"cp", [&] { return Run(paths, {"cp", job.string(), copied.string()}); }},
      {"xpsfilter", [&] { return Filter(paths, job, out); }},
      {"unzip + zip", [&] { return unzipZip(job); }},
      {"xpsfilter, 50 MiB job", [&] { return Filter(paths, small, out); }},
  };
  const auto costs = Alternate(variants, rounds);
  std::printf("  %.1f MiB job (and a %.1f MiB one), %d rounds, ratios to cp\n", fs::file_size(job) / 1048576.0,
              fs::file_size(small) / 1048576.0, rounds);
  PrintTable(variants, costs, 0);
  const Ratio wall = RatioOf(costs, 1, 0, kWall);
  Record("package", "written within 2x the time of cp", Format(wall), wall.median <= 2.0);
  // The larger job may take a quarter more plus 2 MiB, which leaves room for noise: with 24 MiB
  // for the small job the limit is 24 x 1.25 + 2 = 32 MiB.
  const double big = MedianOf(costs, 1, kPeak), little = MedianOf(costs, 3, kPeak);
  Record("package", "memory does not grow with the package (200 vs 50 MiB)",
         Printf("%.1f vs %.1f MiB", big, little), big <= little * 1.25 + 2);
}

// Each job runs once, without rounds, so these figures are single measurements and not medians.
void MemorySection(const Paths& paths, const fs::path& fixtures, int pages) {
  std::printf("\n4. Memory: peak resident memory of the command and its worker\n");
  std::printf("  %-30s %10s %10s %10s %10s %12s %9s\n", "", "input MiB", "output MiB", "command", "worker", "peak MiB",
              "wall s");
  struct Size {
    std::uint32_t width, height;
  };
  // About 24, 100 and 200 megapixels: 12000 x 8334 is 100,008,000 pixels and is labelled 100 MP.
  // The same fixed allowance of 16 MiB applies to each, so memory that grows with the picture
  // shows up at the larger sizes.
  for (const Size& size : {Size{6000, 4000}, Size{12000, 8334}, Size{16000, 12500}}) {
    const bench::TranscodeFixture fixture = bench::MakeTranscodeJob(fixtures, size.width, size.height);
    const fs::path out = paths.work / "memory-out.xps";
    const Cost cost = Filter(paths, fixture.job, out);
    const double in = fixture.imageBytes / 1048576.0, written = fs::file_size(out) / 1048576.0;
    char name[64];
    std::snprintf(name, sizeof name, "%.0f MP transcode", size.width * double(size.height) / 1e6);
    std::printf("  %-30s %10.1f %10.1f %10.1f %10.1f %12.1f %9.2f\n", name, in, written, cost.ownMiB, cost.childMiB,
                cost.peakMiB, cost.wall);
    Record("memory", std::string(name) + ": peak <= input + output + 16 MiB",
           Printf("%.1f MiB, bound %.1f MiB", cost.peakMiB, in + written + 16), cost.peakMiB <= in + written + 16);
  }
  // A job with many pages, for which the figures are printed but no goal is recorded.
  const fs::path job = bench::MakeTicketJob(fixtures, pages, bench::PageTickets::Shared);
  const Cost cost = Filter(paths, job, paths.work / "memory-out.xps");
  std::printf("  %-30s %10.1f %10.1f %10.1f %10s %12.1f %9.2f\n", (std::to_string(pages) + "-page job").c_str(),
              fs::file_size(job) / 1048576.0, fs::file_size(paths.work / "memory-out.xps") / 1048576.0, cost.ownMiB, "-",
              cost.peakMiB, cost.wall);
}

void JobsSection(const Paths& paths, const fs::path& fixtures, int rounds, int cores) {
  std::printf("\n5. Many jobs: N xpsfilter processes at once, each the 24 MP transcode; beside them N codec\n"
              "   floors at once, which shows how far the machine itself (its other load, its shared caches\n"
              "   and memory) lets N processes scale\n");
  const bench::TranscodeFixture fixture = bench::MakeTranscodeJob(fixtures, 6000, 4000);
  std::vector<int> counts;
  // Powers of two below the core count, then the core count itself, so none appears twice: 12
  // cores give 1, 2, 4, 8, 12, and 8 cores give 1, 2, 4, 8.
  for (int n = 1; n < cores; n *= 2) counts.push_back(n);
  counts.push_back(cores);
  // Starts n processes before waiting for the first, and returns the batch as one Cost: the wall
  // time until the last has ended and the sum of their CPU times.
  auto together = [&](int n, bool floor) {
    std::vector<pid_t> pids;
    std::vector<std::vector<std::string>> commands;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      if (floor)
        commands.push_back({paths.floor.string(), fixture.image.string()});
      else
        commands.push_back({paths.xpsfilter.string(), "-q", fixture.job.string(),
                            (paths.work / ("jobs-out-" + std::to_string(i) + ".xps")).string()});
      // Started without the probe, because each probed start would empty the report directory
      // under the processes already running. The peak therefore stays 0 in this section.
      pids.push_back(Start(paths, commands.back(), false, {}));
    }
    Cost all;
    for (int i = 0; i < n; ++i) {
      // Waiting in start order can overstate the time of a process that ended early, but not the
      // maximum: if job 0 ends at 3 s and job 1 at 2 s, both read about 3 s, and so does the
      // batch.
      const Cost one = Finish(pids[i], commands[i], false, {}, begin);
      all.wall = std::max(all.wall, one.wall);
      all.cpu += one.cpu;
    }
    return all;
  };
  // Variant 2k is N = counts[k] jobs, 2k + 1 as many floors.
  std::vector<Variant> variants;
  for (int n : counts) {
    // The count is captured by value, since the loop variable ends before the variants run.
    variants.push_back({"jobs " + std::to_string(n), [&, n] { return together(n, false); }});
    variants.push_back({"floors " + std::to_string(n), [&, n] { return together(n, true); }});
  }
  const auto costs = Alternate(variants, rounds);
  std::printf("  %d rounds; scaling = throughput at N / (N x throughput at 1), within each round\n", rounds);
  std::printf("  %6s %9s %12s %14s %22s %22s\n", "N", "wall s", "jobs/s", "CPU s per job", "scaling",
              "floor's own scaling");
  // N cancels out, leaving the wall time of one process over that of N: 2.0 s alone and 2.5 s for
  // the batch give 0.8, and perfect scaling gives 1.
  auto scalingOf = [&](std::size_t v, std::size_t one) {
    std::vector<double> scaling;
    for (const auto& round : costs) scaling.push_back(round[one].wall / round[v].wall);  // (N/wall_N) / (N/wall_1)
    return Ratio{Median(scaling), *std::min_element(scaling.begin(), scaling.end()),
                 *std::max_element(scaling.begin(), scaling.end())};
  };
  bool holds = true;
  std::string worst;
  for (std::size_t k = 0; k < counts.size(); ++k) {
    // The jobs are measured against variant 0 and the floors against variant 1, each its own run
    // with N = 1, so the first row reads 1.00x.
    const Ratio r = scalingOf(2 * k, 0), floor = scalingOf(2 * k + 1, 1);
    std::printf("  %6d %9.3f %12.2f %14.3f %22s %22s\n", counts[k], MedianOf(costs, 2 * k, kWall),
                counts[k] / MedianOf(costs, 2 * k, kWall), MedianOf(costs, 2 * k, kCpu) / counts[k], Format(r).c_str(),
                Format(floor).c_str());
    // Keeps the first count whose median is below 0.8, which is the smallest such N because the
    // counts ascend.
    if (r.median < 0.8 && holds) {
      holds = false;
      worst = "N=" + std::to_string(counts[k]) + ": " + Format(r);
    }
  }
  Record("jobs", "throughput >= 0.8 x N up to the cores (" + std::to_string(cores) + ")", holds ? "all N" : worst, holds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: command_bench XPSFILTER JXR_DECODE_FLOOR PROBE_LIBRARY [--fixtures DIR] [--rounds N] [--quick]\n"
                 "                     [transcode tiled pages tickets package memory jobs]\n");
    return 2;
  }
  // Made absolute so that they still hold in a child that changes directory: zip runs after a cd,
  // and a relative LD_PRELOAD would no longer be found there.
  Paths paths{fs::absolute(argv[1]), fs::absolute(argv[2]), fs::absolute(argv[3]), {}};
  fs::path fixtures = fs::temp_directory_path() / "xpsfilter-bench";
  int rounds = 5;
  bool quick = false;
  std::set<std::string> sections;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option needs its value behind it, and a round count that is no number becomes 1. Every
    // other word is taken as a section name; an unknown one starts nothing, yet still keeps the
    // default of all sections from applying.
    if (arg == "--fixtures" && i + 1 < argc) fixtures = argv[++i];
    else if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--quick") quick = true;
    else sections.insert(arg);
  }
  if (sections.empty()) sections = {"transcode", "tiled", "pages", "tickets", "package", "memory", "jobs"};
  fs::create_directories(fixtures);
  // The package section hands paths below this one to a shell that has changed directory, so they
  // must not be relative.
  fixtures = fs::absolute(fixtures);
  paths.work = fixtures / "run";
  fs::create_directories(paths.work);
  // The library returns 0 when the number of cores is unknown, which is counted as 1.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::printf("xpsfilter command benchmarks: %d cores, fixtures in %s%s\n", cores, fixtures.c_str(),
              quick ? " (quick: smaller jobs)" : "");
  try {
    // The sections run in this fixed order, whatever order they were named in.
    if (sections.count("transcode")) TranscodeSection(paths, fixtures, rounds);
    if (sections.count("tiled")) TiledSection(paths, fixtures, rounds);
    if (sections.count("pages")) PagesSection(paths, fixtures, rounds, quick ? 100 : 1000);
    if (sections.count("tickets")) TicketSection(paths, fixtures, rounds, quick ? 1000 : 10000);
    // The package and jobs sections take about half the rounds: 5 become 3, and 1 stays 1.
    if (sections.count("package")) PackageSection(paths, fixtures, std::max(1, rounds / 2 + 1));
    if (sections.count("memory")) MemorySection(paths, fixtures, quick ? 10000 : 100000);
    if (sections.count("jobs")) JobsSection(paths, fixtures, std::max(1, rounds / 2 + 1), cores);
  } catch (const std::exception& error) {
    // Ends the run at once, so neither the summary nor the clean-up below takes place.
    Fail(error.what());
  }
  std::printf("\nGoals\n");
  int missed = 0;
  for (const Goal& g : goals) {
    std::printf("  %-10s %-58s %-34s %s\n", g.section.c_str(), g.goal.c_str(), g.measured.c_str(), g.holds ? "holds" : "MISSED");
    missed += g.holds ? 0 : 1;
  }
  std::printf("%d of %zu goals missed\n", missed, goals.size());
  // Only the run directory goes; anything the fixture makers leave elsewhere in the fixtures
  // directory stays.
  fs::remove_all(paths.work);
  // Missed goals do not change the exit status: it is 0 when all the chosen sections ran, 1 after
  // a failure and 2 for wrong usage.
  return 0;
}
