#include "host/cli/CommandReport.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "host/cli/HResultNames.h"

namespace host::cli {

std::string GroupedNumber(std::uint64_t number) {
  std::string digits = std::to_string(number);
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
  HRESULT code = FAILED(result.initialize) ? result.initialize : result.start;
  if (SUCCEEDED(code) && !shutdownReasons.empty()) {
    code = shutdownReasons.front();
  }
  if (packageError) {
    return *packageError + (FAILED(code) ? " (" + DescribeHResult(code) + ")" : "");
  }
  std::string line = FAILED(result.initialize) ? "the filter could not be initialised: " : "the job failed: ";
  line += DescribeHResult(code);
  if (!lastPart.empty() && SUCCEEDED(result.initialize)) {
    line += ", at " + lastPart;
  }
  return line;
}

namespace {

// The length of the well-formed UTF-8 character at `at` (two to four bytes, no surrogate,
// none overlong, none beyond U+10FFFF), or 0.
std::size_t Utf8Length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

// Whether the well-formed character of `length` bytes at `at` changes how the rest of the
// line shows rather than showing itself: a C1 control (U+0080 to U+009F; a terminal takes
// U+009B for ESC [), the line and paragraph separators, and the bidirectional marks,
// embeddings, overrides and isolates (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069), with which a part's name could make the line read as other words.
bool ChangesTheLine(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  if (length == 2) {
    return (byte(0) == 0xC2 && byte(1) <= 0x9F) || (byte(0) == 0xD8 && byte(1) == 0x9C);
  }
  if (length != 3 || byte(0) != 0xE2) {
    return false;
  }
  if (byte(1) == 0x80) {
    return byte(2) == 0x8E || byte(2) == 0x8F || (byte(2) >= 0xA8 && byte(2) <= 0xAE);
  }
  return byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9;
}

// The line `prefix` + `text`, escaped and cut as WarningLine says.
std::string EscapedLine(std::string_view prefix, std::string_view text) {
  static constexpr std::string_view kCut = " [cut]";
  std::string escaped;
  std::vector<std::size_t> ends;  // where each character's form ends in `escaped`
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const std::size_t length = c >= 0x20 && c < 0x7F ? 1 : c >= 0x80 ? Utf8Length(text, at) : 0;
    if (length != 0 && !ChangesTheLine(text, at, length)) {
      escaped.append(text.substr(at, length));
      at += length;
      ends.push_back(escaped.size());
      continue;
    }
    // Each byte its own escape (a character that changes the line, all of its bytes), so
    // that a cut falls between escapes.
    for (const std::size_t end = at + std::max<std::size_t>(length, 1); at < end; ++at) {
      char form[5];
      std::snprintf(form, sizeof form, "\\x%02X", static_cast<unsigned char>(text[at]));
      escaped += form;
      ends.push_back(escaped.size());
    }
  }
  const std::size_t room = kMaxWarningLine - prefix.size() - 1;  // the newline
  if (escaped.size() > room) {
    std::size_t keep = 0;
    for (const std::size_t end : ends) {
      if (end + kCut.size() > room) break;
      keep = end;
    }
    escaped.resize(keep);
    escaped += kCut;
  }
  return std::string(prefix) + escaped + "\n";
}

}  // namespace

std::string WarningLine(std::string_view text) { return EscapedLine("xpsfilter: warning: ", text); }

std::string ErrorLine(std::string_view text) { return EscapedLine("xpsfilter: ", text); }

std::string ProgressBar::Render(const package::PackageStats& stats, unsigned width) {
  const std::uint64_t total = stats.pagesTotal;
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
  if (drawn_ && !last && now - lastDraw_ < std::chrono::milliseconds(100)) {
    return;
  }
  lastDraw_ = now;
  drawn_ = true;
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
