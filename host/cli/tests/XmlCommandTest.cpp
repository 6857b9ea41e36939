// The command on markup that libxml2 has something to say about, and stopped while it reads
// a large page.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "EndToEndSupport.h"

namespace end_to_end {
namespace {

const fs::path kCommand = XPSFILTER_COMMAND;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define XML_COMMAND_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(XML_COMMAND_SANITIZED)
constexpr double kTimeFactor = 6.0;  // as the hostile-job table scales its bounds
#else
constexpr double kTimeFactor = 1.0;
#endif

const char kPageOpen[] =
    "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"96\" Height=\"96\" xml:lang=\"en\">";

// A one-page package whose page is `page`.
Parts OnePageJob(std::string page) {
  Parts parts = DocumentFrame({"/Pages/1.fpage"});
  parts.emplace_back("/Pages/1.fpage", std::move(page));
  return parts;
}

// UTF-16LE with its byte order mark, from ASCII.
std::string Utf16(const std::string& ascii) {
  std::string bytes = "\xFF\xFE";
  for (char c : ascii) {
    bytes += c;
    bytes += '\0';
  }
  return bytes;
}

// libxml2's UTF-16 decoder reported the lone surrogate on standard error by itself, two
// lines and an "I/O error" before the command's own.
TEST(XmlCommandTest, ALoneSurrogateInAUtf16PageGivesOurOneFailureLineAlone) {
  ScratchFolder scratch;
  std::string page = Utf16(std::string(kPageOpen) + "<Path Data=\"M 0,0 L 9,0 9,9 Z\" Fill=\"#FF000000\"/>@</FixedPage>");
  const std::string at = Utf16("@").substr(2);
  page.replace(page.find(at), at.size(), std::string("\x00\xD8", 2));
  const fs::path in = scratch / "in.xps";
  WriteZip(in, OnePageJob(page));
  const ProgramResult run = RunProgram({kCommand.string(), "--quiet", in.string(), (scratch / "out.xps").string()});
  EXPECT_EQ(run.exitCode, 1);
  const std::string line = "xpsfilter: " + in.string() +
                           ": part /Pages/1.fpage: a character cannot be decoded in the markup's encoding (";
  EXPECT_EQ(run.err.substr(0, line.size()), line) << run.err;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  EXPECT_FALSE(fs::exists(scratch / "out.xps"));
}

// A page of many attributes under the limit takes libxml2 seconds; a SIGTERM 0.3 s into
// its reading stops the job within a second, as between parts. The bound is a cancel's
// guarantee, generous for a loaded machine, and scaled as the hostile-job table's.
TEST(XmlCommandTest, ASigtermWhileAPageIsReadEndsTheJobSoon) {
  ScratchFolder scratch;
  std::string element = "<Canvas";
  for (int i = 0; i < 1000; ++i) element += " a" + std::to_string(i) + "=\"\"";
  element += "/>\n";
  std::string page = kPageOpen;
  page.reserve(std::size_t{72} << 20);
  while (page.size() < (std::size_t{64} << 20)) page += element;
  const fs::path in = scratch / "in.xps";
  WriteZip(in, OnePageJob(page + "</FixedPage>"));

  RunningProgram program({kCommand.string(), "--quiet", in.string(), (scratch / "out.xps").string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto signalled = std::chrono::steady_clock::now();
  program.Signal(SIGTERM);
  const ProgramResult run = program.Wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("SIGTERM"), std::string::npos) << run.err;
  EXPECT_LE(seconds, 2.0 * kTimeFactor);
  EXPECT_EQ(scratch.Entries(), std::vector<std::string>{"in.xps"});
}

}  // namespace
}  // namespace end_to_end
