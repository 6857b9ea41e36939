// A job's decoding workers: the pages of one job share them, and none outlives the job.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "FilterTestSupport.h"
#include "ImageTestSupport.h"
#include "platform/imaging/ImagingLimits.h"

namespace filter_tests {
namespace {

using host::memory::Utf8;

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The decoding worker, behind a script that notes each start of it in `log` and then
// becomes it; the setting is undone at the end of the scope.
class CountedWorker {
 public:
  CountedWorker() {
    Dl_info library{};
    EXPECT_NE(dladdr(reinterpret_cast<void*>(&platform::imaging::SetDecodingWorkerPath), &library), 0);
    char self[4096] = {};
    EXPECT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // Beside this program rather than in /tmp, which may forbid running programs.
    std::string pattern = FolderOf(self) + "/job-workers-XXXXXX";
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    script_ = folder_ + "/counted-worker";
    log_ = folder_ + "/started";
    std::ofstream(script_) << "#!/bin/sh\necho started >> '" << log_ << "'\nexec '"
                           << FolderOf(library.dli_fname) << "/xps-jxr-worker' \"$@\"\n";
    EXPECT_EQ(chmod(script_.c_str(), 0755), 0);
    EXPECT_EQ(platform::imaging::SetDecodingWorkerPath(script_.c_str()), S_OK);
  }
  ~CountedWorker() {
    platform::imaging::SetDecodingWorkerPath(nullptr);
    unlink(log_.c_str());
    unlink(script_.c_str());
    rmdir(folder_.c_str());
  }
  CountedWorker(const CountedWorker&) = delete;
  CountedWorker& operator=(const CountedWorker&) = delete;

  int Started() const {
    std::ifstream in(log_);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

 private:
  std::string folder_, script_, log_;
};

// The filter makes an imaging factory a page, and joins an apartment for the job: one worker
// serves the images of every page (and keeps the colour transforms it built), one a page
// before, and it ends with the job.
TEST(JobWorkersTest, OneWorkerServesEveryPageOfAJobAndEndsWithIt) {
  const CountedWorker worker;
  FilterJob job;
  job.AddXpsDocument();
  job.AddSequence();
  job.AddFixedDocument();
  constexpr int kPages = 4;
  const HdPhotoImage image = MakeHdPhoto("24bppRGB");
  for (int p = 1; p <= kPages; ++p) {
    const std::u16string uri = u"/Documents/1/Resources/" + host::memory::Utf16(std::to_string(p)) + u".wdp";
    const auto page = job.AddPage(u"/Documents/1/Pages/" + host::memory::Utf16(std::to_string(p)) + u".fpage",
                                  "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"96\" Height=\"96\">"
                                  "<Path Data=\"M 0,0 L 96,0 96,96 Z\"><Path.Fill><ImageBrush ImageSource=\"" +
                                      Utf8(uri) +
                                      "\" Viewbox=\"0,0,37,23\" ViewboxUnits=\"Absolute\" Viewport=\"0,0,96,96\" "
                                      "ViewportUnits=\"Absolute\"/></Path.Fill></Path></FixedPage>");
    job.AddImage(page, uri, host::memory::kHdPhotoContentType, image.bytes);
  }
  ASSERT_EQ(RunJob(job), S_OK) << job.journal()->Dump();

  int jpegs = 0;
  for (const host::memory::NewPart& part : job.writer()->NewParts()) {
    if (!IsEqualIID(part.kind, IID_IPartImage)) continue;
    ++jpegs;
    ExpectJpegShows(static_cast<const host::memory::ImagePart&>(*part.object).Content(), image);
  }
  EXPECT_EQ(jpegs, kPages);
  EXPECT_EQ(worker.Started(), 1);
  EXPECT_TRUE(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD) << "a worker outlived its job";
}

}  // namespace
}  // namespace filter_tests
