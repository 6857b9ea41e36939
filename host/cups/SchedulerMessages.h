// SchedulerMessages: the one way the CUPS filter talks to the scheduler, a line at a time, escaped and bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "host/cli/LineEscaping.h"

namespace host::cups {

// The scheduler reads a filter's standard error a line at a time: a line that starts with
// "PPD:", "ATTR:" or "STATE:" changes the printer, and one longer than its buffer (2,047
// bytes) is cut there, the rest read as a line of its own. So no line we write may be long
// enough to be cut, and none may carry a line break of the text it quotes.
inline constexpr std::size_t kMaxSchedulerLine = 1024;  // bytes, prefix and newline included
inline constexpr std::string_view kCutMark = cli::kLineCutMark;

// "PREFIX: text\n": every byte below 0x20, 0x7F, every byte that is not part of a
// well-formed UTF-8 character and every byte of a C1 control (U+0080 to U+009F), of U+2028,
// U+2029 and of the bidirectional marks and controls (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069) written as "\xNN"; when that does not fit in
// kMaxSchedulerLine, cut at a character (never inside an escape) and ended by kCutMark.
// `prefix` is ours ("ERROR", "PAGE"), never the job's.
std::string SchedulerLine(std::string_view prefix, std::string_view text);

// While it lives, the process's standard error is no longer the scheduler's: descriptor 2
// (and so `stderr`, and every child that inherits it) is a pipe that a thread of ours
// reads, each line of it passed on as a DEBUG line, so that what a library or the module
// prints cannot start a line of its own either. The scheduler's stream is held here only,
// and Write is the only way to it. One at a time per process; when it goes, descriptor 2
// is /dev/null and what was written to it before is passed on.
class SchedulerMessages {
 public:
  // Throws std::runtime_error when the pipe or the thread cannot be made (standard error
  // is left as it was).
  SchedulerMessages();
  ~SchedulerMessages();
  SchedulerMessages(const SchedulerMessages&) = delete;
  SchedulerMessages& operator=(const SchedulerMessages&) = delete;

  // One line, written whole (lines from several threads never mix). Errors are ignored:
  // there is nowhere left to tell of them.
  void Write(std::string_view prefix, std::string_view text);

  // Waits, at most `limit`, until the scheduler has read all that is in its pipe (nothing
  // when it is not a pipe). A filter that fails must call it before it ends: the scheduler
  // may see the process end before it reads the last lines, and it then shows its own
  // "Filter failed" as the job's state in place of our ERROR line, which it reads later.
  void WaitUntilRead(std::chrono::milliseconds limit);

 private:
  void PassOn();  // the thread: descriptor 2's lines as DEBUG lines, until stopped

  int scheduler_ = -1;  // the standard error we were given
  int captured_ = -1;   // the read end of descriptor 2
  int stop_[2] = {-1, -1};
  std::mutex writing_;
  std::thread passer_;
};

}  // namespace host::cups
