// Lines for the scheduler: escaped, bounded and cut at a character; and everything written to
// descriptor 2 while the filter runs, by us, a library or a child, arrives as such lines.
#include <gtest/gtest.h>
#include <libxml/xmlstring.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/cups/SchedulerMessages.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace cups_test {
namespace {

using host::cups::kCutMark;
using host::cups::kMaxSchedulerLine;
using host::cups::SchedulerLine;

// What fits after "DEBUG: " with the newline.
constexpr std::size_t kRoom = kMaxSchedulerLine - 1 - 7;

TEST(SchedulerLineTest, EscapesAndCutsAtACharacter) {
  const std::string fits(kRoom, 'a');
  const std::string kept(kRoom - kCutMark.size(), 'a');
  const struct {
    const char* name;
    std::string text;
    std::string line;
  } rows[] = {
      {"plain", "hello", "DEBUG: hello\n"},
      {"line breaks and controls", "a\nPPD: x\rb\x7F\x01", "DEBUG: a\\x0APPD: x\\x0Db\\x7F\\x01\n"},
      // A cut-short character, a stray continuation byte, a surrogate, an overlong form and
      // a code point past U+10FFFF are not characters; é and 😀 are.
      {"bytes that are not UTF-8", "\xC3\xA9 \xC3( \x80 \xED\xA0\x80 \xC0\xAF \xF4\x90\x80\x80 \xF0\x9F\x98\x80",
       "DEBUG: \xC3\xA9 \\xC3( \\x80 \\xED\\xA0\\x80 \\xC0\\xAF \\xF4\\x90\\x80\\x80 \xF0\x9F\x98\x80\n"},
      // What would change how the rest is shown: a C1 control (CSI), the line separator, a
      // right-to-left override and isolate, a right-to-left mark; the characters around
      // them (U+00A0, U+2027, U+202F) are shown.
      {"characters that change the line", "\xC2\x9B" "2J \xE2\x80\xA8 \xE2\x80\xAEtxt \xE2\x81\xA7 \xE2\x80\x8F",
       "DEBUG: \\xC2\\x9B2J \\xE2\\x80\\xA8 \\xE2\\x80\\xAEtxt \\xE2\\x81\\xA7 \\xE2\\x80\\x8F\n"},
      {"characters beside them", "\xC2\xA0 \xE2\x80\xA7 \xE2\x80\xAF", "DEBUG: \xC2\xA0 \xE2\x80\xA7 \xE2\x80\xAF\n"},
      {"exactly the room", fits, "DEBUG: " + fits + "\n"},
      {"one byte more", fits + "b", "DEBUG: " + kept + std::string(kCutMark) + "\n"},
      // The last characters that fit before the mark are kept whole or not at all.
      {"a character across the cut", std::string(kRoom - kCutMark.size() - 2, 'a') + "\xE2\x82\xAC" + fits,
       "DEBUG: " + std::string(kRoom - kCutMark.size() - 2, 'a') + std::string(kCutMark) + "\n"},
      {"an escape across the cut", std::string(kRoom - kCutMark.size() - 3, 'a') + "\n" + fits,
       "DEBUG: " + std::string(kRoom - kCutMark.size() - 3, 'a') + std::string(kCutMark) + "\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SchedulerLine("DEBUG", row.text), row.line);
  }
}

// Whatever the text, one line within the bound that is well-formed UTF-8.
TEST(SchedulerLineTest, AnyTextIsOneBoundedLine) {
  std::string hostile;
  for (int i = 0; i < 6000; ++i) hostile.push_back(static_cast<char>((i * 37) % 256));
  for (std::size_t length : {std::size_t{0}, std::size_t{1000}, std::size_t{1016}, std::size_t{1017}, hostile.size()}) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      const std::string text = hostile.substr(offset, length);
      const std::string line = SchedulerLine("WARNING", text);
      SCOPED_TRACE(std::to_string(length) + " bytes from " + std::to_string(offset));
      EXPECT_LE(line.size(), kMaxSchedulerLine);
      EXPECT_EQ(line.rfind("WARNING: ", 0), 0u);
      EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 1);
      EXPECT_NE(xmlCheckUTF8(reinterpret_cast<const xmlChar*>(line.c_str())), 0);
    }
  }
}

// Descriptor 2 swapped for a pipe of the test's, read by a thread until it is closed.
class StandardErrorPipe {
 public:
  StandardErrorPipe() {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    saved_ = dup(STDERR_FILENO);
    dup2(ends[1], STDERR_FILENO);
    close(ends[1]);
    reader_ = std::thread([this, from = ends[0]] {
      char buffer[4096];
      for (ssize_t got; (got = read(from, buffer, sizeof buffer)) > 0;) read_.append(buffer, got);
      close(from);
    });
  }
  // Standard error back as it was; everything written to the pipe.
  std::string Restore() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    reader_.join();
    return read_;
  }

 private:
  int saved_ = -1;
  std::string read_;
  std::thread reader_;
};

TEST(SchedulerMessagesTest, WhateverWritesToStandardErrorArrivesAsBoundedDebugLines) {
  StandardErrorPipe pipe;
  {
    host::cups::SchedulerMessages messages;
    messages.Write("INFO", "ours\nPPD: a");
    std::fprintf(stderr, "a library says %s\nPPD: DefaultPageSize=Letter\n", std::string(3000, 'x').c_str());
    ASSERT_EQ(std::system("printf 'a child says\\nSTATE: +media-empty\\nand ends without a line break' >&2"), 0);
    std::fprintf(stderr, "written last");
  }
  std::fprintf(stderr, "after it\n");  // to /dev/null: what remains of the process says nothing raw either
  const std::string written = pipe.Restore();

  std::vector<std::string> lines;
  for (std::size_t at = 0; at < written.size();) {
    const std::size_t end = written.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "every line ends: " << written.substr(at);
    lines.push_back(written.substr(at, end - at));
    at = end + 1;
  }
  const std::string cut = "DEBUG: a library says " + std::string(kMaxSchedulerLine - 1 - 22 - kCutMark.size(), 'x') +
                          std::string(kCutMark);
  // The thread passes on descriptor 2 in its order; our own line may come before or among them.
  const std::vector<std::string> inOrder{cut,
                                         "DEBUG: PPD: DefaultPageSize=Letter",
                                         "DEBUG: a child says",
                                         "DEBUG: STATE: +media-empty",
                                         "DEBUG: and ends without a line breakwritten last"};
  std::vector<std::string> passedOn;
  for (const std::string& line : lines) {
    EXPECT_LE(line.size() + 1, kMaxSchedulerLine);
    if (line != "INFO: ours\\x0APPD: a") passedOn.push_back(line);
  }
  EXPECT_EQ(lines.size(), inOrder.size() + 1) << written;
  EXPECT_EQ(passedOn, inOrder) << written;
}

// The scheduler may see a failed filter end before it reads the filter's last lines, and
// then shows "Filter failed" instead of our ERROR line: a failing filter waits until its
// pipe is read, for a bounded time when no one reads it.
TEST(SchedulerMessagesTest, WaitsUntilTheSchedulerHasReadItsLines) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(ends[1], STDERR_FILENO);
  close(ends[1]);
  std::string read;
  {
    host::cups::SchedulerMessages messages;
    messages.Write("ERROR", "the job failed");
    std::thread scheduler([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      char buffer[4096];
      const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
      if (got > 0) read.assign(buffer, got);
    });
    messages.WaitUntilRead(std::chrono::seconds(30));
    int unread = -1;
    EXPECT_EQ(ioctl(ends[0], FIONREAD, &unread), 0);
    EXPECT_EQ(unread, 0) << "returned before the scheduler read the line";
    scheduler.join();
    EXPECT_EQ(read, "ERROR: the job failed\n");

    messages.Write("ERROR", "no one reads this");
    messages.WaitUntilRead(std::chrono::milliseconds(50));  // returns: the bound holds
    EXPECT_EQ(ioctl(ends[0], FIONREAD, &unread), 0);
    EXPECT_GT(unread, 0);
  }
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(ends[0]);
}

}  // namespace
}  // namespace cups_test
