// CommandReport: what the xpsfilter command tells its user: the progress line, the summary
// and the one line that says why a job failed.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/cli/FilterRun.h"
#include "host/package/PackageJob.h"

namespace host::cli {

// "1,234,567".
std::string GroupedNumber(std::uint64_t number);

// The lines printed after a job that succeeded.
std::string FormatSummary(const std::string& input, const std::string& output, const package::PackageStats& stats,
                          std::chrono::duration<double> elapsed);

// The line printed when the job failed. The package's own message wins when it has one:
// it says what is wrong with the file, where the filter's code would only say that a call
// failed. Otherwise the failing code and the part the filter was working on.
std::string FailureLine(const FilterRunResult& result, const std::vector<HRESULT>& shutdownReasons,
                        const std::optional<std::string>& packageError, const std::string& lastPart);

// "xpsfilter: warning: " and the text, for a fault in the input that the job went past: a
// byte below 0x20, 0x7F, a byte that is no part of well-formed UTF-8 and each byte of a C1
// control, a line or paragraph separator or a bidirectional mark, embedding, override or
// isolate written as "\xNN", as the CUPS filter's scheduler lines are, so that a part's name
// cannot break the line, drive a terminal or make the line read otherwise, and the whole cut to
// kMaxWarningLine bytes (at a character, ending in " [cut]"). With the newline.
inline constexpr std::size_t kMaxWarningLine = 1024;
std::string WarningLine(std::string_view text);
// "xpsfilter: " and the text, escaped and cut as a warning is: the line that says why the
// job failed, which names parts of the package as they are spelled there.
std::string ErrorLine(std::string_view text);

// A progress bar redrawn in place on a terminal: pages done of the total and images
// replaced. Thread-safe; redraws at most every 100 ms, except for the last page.
class ProgressBar {
 public:
  explicit ProgressBar(std::FILE* stream) : stream_(stream) {}
  void Update(const package::PackageStats& stats);
  // Clears the line, so that what comes next starts on a clean one.
  void Finish();
  // Writes `line` (ending in a newline) where the bar is, which the next update draws again below it.
  void Print(const std::string& line);
  // The text of the bar for these numbers, without the carriage return.
  static std::string Render(const package::PackageStats& stats, unsigned width = 30);

 private:
  std::FILE* stream_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point lastDraw_{};
  bool drawn_ = false;
};

}  // namespace host::cli
