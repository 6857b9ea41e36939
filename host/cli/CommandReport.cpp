/*
 * Turns a job's counters, result codes and messages into the text shown to the user. The free
 * functions and Render only build strings, while Update, Print and Finish write to the bar's
 * stream. Those three hold the same mutex, so a redraw and a printed line cannot mix, and they
 * share drawn_, which tells whether there is a bar to erase first.
 */
#include "host/cli/CommandReport.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "host/cli/HResultNames.h"
#include "host/cli/LineEscaping.h"

namespace host::cli {

std::string GroupedNumber(std::uint64_t number) {
  std::string digits = std::to_string(number);
  // Works from the right, so an inserted comma never shifts the positions still to come: 1234567
  // gets one at 4, then at 1. The index is signed because a one-digit number starts at -2 and must
  // skip the loop.
  for (std::ptrdiff_t at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<std::size_t>(at), ",");
  }
  return digits;
}

std::string FormatSummary(const std::string& input, const std::string& output, const package::PackageStats& stats,
                          std::chrono::duration<double> elapsed) {
  char time[32];
  std::snprintf(time, sizeof time, "%.2f s", elapsed.count());
  return input + " -> " + output + "\n" +
         "  pages:             " + GroupedNumber(stats.pagesSent) + "\n" +
         "  tickets validated: " + GroupedNumber(stats.ticketsWritten) + "\n" +
         "  images replaced:   " + GroupedNumber(stats.imagesReplaced) + "\n" +
         "  bytes in:          " + GroupedNumber(stats.bytesIn) + "\n" +
         "  bytes out:         " + GroupedNumber(stats.bytesOut) + "\n" +
         "  time:              " + time + "\n";
}

std::string FailureLine(const FilterRunResult& result, const std::vector<HRESULT>& shutdownReasons,
                        const std::optional<std::string>& packageError, const std::string& lastPart) {
  // A failed initialisation takes precedence over the start code; the first shutdown reason counts
  // only when neither of them failed.
  HRESULT code = FAILED(result.initialize) ? result.initialize : result.start;
  if (SUCCEEDED(code) && !shutdownReasons.empty()) {
    code = shutdownReasons.front();
  }
  if (packageError) {
    return *packageError + (FAILED(code) ? " (" + DescribeHResult(code) + ")" : "");
  }
  std::string line = FAILED(result.initialize) ? "the filter could not be initialised: " : "the job failed: ";
  line += DescribeHResult(code);
  // RunFilter returns before StartOperation when initialisation fails, so no part is named then.
  if (!lastPart.empty() && SUCCEEDED(result.initialize)) {
    line += ", at " + lastPart;
  }
  return line;
}

std::string WarningLine(std::string_view text) { return EscapedLine("xpsfilter: warning: ", text, kMaxWarningLine); }

std::string ErrorLine(std::string_view text) { return EscapedLine("xpsfilter: ", text, kMaxWarningLine); }

std::string ProgressBar::Render(const package::PackageStats& stats, unsigned width) {
  const std::uint64_t total = stats.pagesTotal;
  // Capping at the total keeps filled within width; otherwise the unsigned width - filled below
  // would wrap. Sending 5 of 12 pages at width 30 gives 150 / 12 = 12 marks and 18 dots. A zero
  // total skips the division.
  const std::uint64_t done = total == 0 ? 0 : std::min(stats.pagesSent, total);
  const unsigned filled = total == 0 ? 0 : static_cast<unsigned>(done * width / total);
  std::string bar = "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
  bar += GroupedNumber(done) + "/" + GroupedNumber(total) + " pages, " + GroupedNumber(stats.imagesReplaced) +
         (stats.imagesReplaced == 1 ? " image" : " images") + " replaced";
  return bar;
}

void ProgressBar::Update(const package::PackageStats& stats) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  const bool last = stats.pagesTotal != 0 && stats.pagesSent >= stats.pagesTotal;
  // The last page skips the time limit so that the final count is shown.
  if (drawn_ && !last && now - lastDraw_ < std::chrono::milliseconds(100)) {
    return;
  }
  lastDraw_ = now;
  drawn_ = true;
  // The escape after the text erases what a longer earlier bar left to its right.
  std::fprintf(stream_, "\r%s\033[K", Render(stats).c_str());
  std::fflush(stream_);
}

void ProgressBar::Print(const std::string& line) {
  std::lock_guard lock(mutex_);
  if (drawn_) {
    std::fputs("\r\033[K", stream_);
    drawn_ = false;  // drawn again at the next update, whenever it comes
  }
  std::fputs(line.c_str(), stream_);
  std::fflush(stream_);
}

void ProgressBar::Finish() {
  std::lock_guard lock(mutex_);
  if (drawn_) {
    std::fprintf(stream_, "\r\033[K");
    std::fflush(stream_);
  }
}

}  // namespace host::cli
