// The decoding worker: where it is found, how its ending is reported, stalls, and data cut short.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "../imaging/ImagingFrameInfo.h"
#include "ImagingTestProfiles.h"
#include "ImagingTestSupport.h"
#include <sched.h>
// After the platform's headers: it defines LOCK_WRITE, which names a constant there.
#include <fcntl.h>

extern char** environ;

namespace imaging_test {
namespace {

using platform::imaging::GetDecodingWorkerStallLimit;
using platform::imaging::SetDecodingWorkerPath;
using platform::imaging::SetDecodingWorkerStallLimit;

constexpr std::uint16_t kTagImageOffset = 0xBCC0;
constexpr std::uint16_t kTagImageByteCount = 0xBCC1;
// Set in the copy of this program that the working-directory test starts.
constexpr const char* kPlantedFolderVariable = "XPS_TEST_PLANTED_WORKER_DIR";

std::string ProgramFolder() {
  char self[4096] = {};
  EXPECT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string path = self;
  return path.substr(0, path.rfind('/'));
}

// A folder of test programs beside this one rather than in /tmp, which may forbid running
// programs; removed with what it holds.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = ProgramFolder() + "/worker-test-XXXXXX";
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~ScratchFolder() {
    if (DIR* dir = opendir(path_.c_str())) {
      while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = path_ + "/" + name;
        if (rmdir(full.c_str()) != 0) unlink(full.c_str());
      }
      closedir(dir);
    }
    rmdir(path_.c_str());
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& Path() const { return path_; }
  std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755) const {
    const std::string path = path_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), mode);
    return path;
  }

 private:
  std::string path_;
};

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// No worker left running or unreaped: this process has no child at all.
bool NoChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Whether the process is gone; a zombie that no one reaps counts as gone.
bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool WaitForEnd(pid_t pid) {
  for (int i = 0; i < 200 && !ProcessEnded(pid); ++i) usleep(10'000);
  return ProcessEnded(pid);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ImagingWorkerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetDecodingWorkerPath(nullptr);
    SetDecodingWorkerStallLimit(0);
  }

  // Initialize, GetFrame and a whole-frame CopyPixels (of whole bytes per pixel); the
  // first failure's code.
  HRESULT DecodeAll(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>* pixels = nullptr,
                    int bitsPerPixel = 24) {
    ComRef<IWICBitmapFrameDecode> frame;
    const HRESULT hr = OpenFrame(file, frame);
    if (FAILED(hr)) return hr;
    UINT width = 0, height = 0;
    EXPECT_EQ(frame->GetSize(&width, &height), S_OK);
    const UINT stride = width * static_cast<UINT>(bitsPerPixel) / 8;
    std::vector<std::uint8_t> bytes(std::size_t{stride} * height);
    const HRESULT copied = frame->CopyPixels(nullptr, stride, static_cast<UINT>(bytes.size()), bytes.data());
    if (pixels != nullptr) *pixels = std::move(bytes);
    return copied;
  }

  // The frame's JPEG rows in blue-green-red, whole; the first failure's code.
  HRESULT JpegRows(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>& pixels) {
    ComRef<IWICBitmapFrameDecode> frame;
    ComRef<platform::imaging::IImagingJpegRows> rows;
    UINT width = 0, height = 0;
    BOOL carry = FALSE;
    HRESULT hr = OpenFrame(file, frame);
    if (SUCCEEDED(hr)) hr = frame->GetSize(&width, &height);
    if (SUCCEEDED(hr))
      hr = frame->QueryInterface(platform::imaging::IID_IImagingJpegRows, reinterpret_cast<void**>(rows.Put()));
    if (SUCCEEDED(hr)) hr = rows->PrepareJpegRows(platform::imaging::JpegLayout::Bgr, &carry);
    pixels.assign(std::size_t{width} * 3 * height, 0);
    if (SUCCEEDED(hr)) hr = rows->CopyJpegRows(nullptr, width * 3, static_cast<UINT>(pixels.size()), pixels.data());
    return hr;
  }

  HRESULT OpenFrame(const std::vector<std::uint8_t>& file, ComRef<IWICBitmapFrameDecode>& frame) {
    ComRef<IWICBitmapDecoder> decoder;
    HRESULT hr = factory_->CreateDecoder(GUID_ContainerFormatWmp, nullptr, decoder.Put());
    if (SUCCEEDED(hr)) hr = decoder->Initialize(StreamOf(file).Get(), WICDecodeMetadataCacheOnDemand);
    if (SUCCEEDED(hr)) hr = decoder->GetFrame(0, frame.Put());
    return hr;
  }

  ApartmentScope apartment_;
  ComRef<IWICImagingFactory> factory_ = MakeFactory();
};

std::vector<std::uint8_t> EncodeRgb(std::uint32_t width, std::uint32_t height) {
  const TestFormat& format = TestFormatNamed("24bppRGB");
  return EncodeSource(format, MakeSourceImage(format, width, height), AlphaStorage::None);
}

std::uint32_t TagValue(const std::vector<std::uint8_t>& file, std::uint16_t tag) {
  for (const TagEntry& entry : ReadTags(file))
    if (entry.tag == tag) return entry.value;
  ADD_FAILURE() << "no tag " << tag;
  return 0;
}

// A 40 × 40 RGB image is three bands of rows of 128 bytes (120, rounded up for jxrlib).
constexpr const char* kBandOfZeros = "printf '\\000\\000\\000\\000'; head -c 2048 /dev/zero";

TEST_F(ImagingWorkerTest, HowTheWorkerEndsSaysWhatFailedAndNothingIsLeftBehind) {
  const std::vector<std::uint8_t> file = EncodeRgb(40, 40);
  ScratchFolder folder;
  mkdir((folder.Path() + "/folder").c_str(), 0755);
  const struct {
    const char* name;
    std::string path;
    HRESULT expected;
  } rows[] = {
      {"missing", folder.Path() + "/absent", WINCODEC_ERR_COMPONENTNOTFOUND},
      {"not executable", folder.Script("plain", "exit 0", 0644), WINCODEC_ERR_COMPONENTNOTFOUND},
      {"a folder", folder.Path() + "/folder", WINCODEC_ERR_COMPONENTNOTFOUND},
      {"exits 0 without output", folder.Script("quits", "exit 0"), WINCODEC_ERR_COMPONENTNOTFOUND},
      {"exits 0 after a band", folder.Script("short", kBandOfZeros), WINCODEC_ERR_COMPONENTNOTFOUND},
      {"its program cannot be run (126)", folder.Script("denied", "exit 126"), WINCODEC_ERR_COMPONENTNOTFOUND},
      {"its program or a shared library is missing (127)",
       folder.Script("unloadable", "exec " + folder.Path() + "/no-such-program"), WINCODEC_ERR_COMPONENTNOTFOUND},
      {"a status it does not know", folder.Script("garbled", "printf '\\007\\000\\000\\000'; exit 0"),
       WINCODEC_ERR_COMPONENTNOTFOUND},
      {"reports the data bad", folder.Script("refuses", "printf '\\001\\000\\000\\000'; exit 1"),
       WINCODEC_ERR_BADIMAGE},
      {"dies of a signal in the middle of a band",
       folder.Script("dies", "printf '\\000\\000\\000\\000'; head -c 100 /dev/zero; kill -SEGV $$"),
       WINCODEC_ERR_BADIMAGE},
  };
  const int descriptors = OpenDescriptors();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(SetDecodingWorkerPath(row.path.c_str()), S_OK);
    EXPECT_EQ(DecodeAll(file), row.expected);
    EXPECT_TRUE(NoChildLeft());
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
  SetDecodingWorkerPath(nullptr);
  {
    SCOPED_TRACE("abandoned after its first band");
    ComRef<IWICBitmapFrameDecode> frame;
    ASSERT_EQ(OpenFrame(file, frame), S_OK);
    std::vector<std::uint8_t> band(120 * 16);
    const WICRect first{0, 0, 40, 16};
    ASSERT_EQ(frame->CopyPixels(&first, 120, static_cast<UINT>(band.size()), band.data()), S_OK);
    frame.Reset();
    EXPECT_TRUE(NoChildLeft());
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
  EXPECT_EQ(DecodeAll(file), S_OK);
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(ImagingWorkerTest, AStalledWorkerIsEndedWithWhatItStartedAndSlowProgressIsNoStall) {
  EXPECT_EQ(GetDecodingWorkerStallLimit(), 10'000u);
  const std::vector<std::uint8_t> file = EncodeRgb(40, 40);
  ScratchFolder folder;
  const std::string started = folder.Path() + "/started";
  // Each writes the number of a process it started in the background, which must not
  // outlive the decode.
  const std::string background = "sleep 60 & echo $! > " + started + "; ";
  const struct {
    const char* name;
    std::string body;
    HRESULT expected;
  } rows[] = {
      {"stalls before its first band", background + "wait", WINCODEC_ERR_BADIMAGE},
      {"sends a band a byte at a time",
       background + "printf '\\000\\000\\000\\000'; while :; do printf '\\000'; sleep 0.1; done", WINCODEC_ERR_BADIMAGE},
      {"sends every band in time, but all of them take longer than the limit",
       background + "for band in 1 2 3; do sleep 0.4; " + kBandOfZeros + "; done; wait", S_OK},
  };
  SetDecodingWorkerStallLimit(1000);
  EXPECT_EQ(GetDecodingWorkerStallLimit(), 1000u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    unlink(started.c_str());
    ASSERT_EQ(SetDecodingWorkerPath(folder.Script("worker", row.body).c_str()), S_OK);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(DecodeAll(file), row.expected);
    // The limit is the setting's, far from the default's 10 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(6));
    EXPECT_TRUE(NoChildLeft());
    const pid_t child = static_cast<pid_t>(std::atoi(ReadFile(started).c_str()));
    ASSERT_GT(child, 0);
    EXPECT_TRUE(WaitForEnd(child)) << "process " << child << " outlived the decode";
  }
  SetDecodingWorkerStallLimit(0);
  EXPECT_EQ(GetDecodingWorkerStallLimit(), 10'000u);
}

TEST_F(ImagingWorkerTest, TheWorkerBesideTheLibraryIsFoundWhateverTheWorkingDirectory) {
  if (const char* planted = std::getenv(kPlantedFolderVariable)) {
    // The copy this test starts: the library was loaded through a relative path, and a
    // program named as the worker lies in the working directory; the real worker decodes
    // all the same.
    Dl_info loaded{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&SetDecodingWorkerPath), &loaded), 0);
    ASSERT_NE(loaded.dli_fname, nullptr);
    ASSERT_NE(loaded.dli_fname[0], '/') << "the library was not loaded through a relative path";
    ASSERT_EQ(chdir(planted), 0);
    EXPECT_EQ(DecodeAll(EncodeRgb(40, 40)), S_OK);
    EXPECT_NE(access("ran", F_OK), 0) << "the program in the working directory ran as the worker";
    return;
  }
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&SetDecodingWorkerPath), &info), 0);
  const std::string library = info.dli_fname;
  ASSERT_EQ(library[0], '/');
  const std::string libraryFolder = library.substr(0, library.rfind('/'));
  const std::string parent = libraryFolder.substr(0, libraryFolder.rfind('/'));
  const std::string folderName = libraryFolder.substr(libraryFolder.rfind('/') + 1);

  ScratchFolder planted;
  planted.Script("xps-jxr-worker", ": > ran; exit 0");
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const struct {
    const char* name;
    std::string workingDirectory;
    std::string libraryPath;
  } rows[] = {
      {"a relative entry", parent, folderName},
      {"an empty entry", libraryFolder, ":"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> variables = {"LD_LIBRARY_PATH=" + row.libraryPath,
                                          std::string(kPlantedFolderVariable) + "=" + planted.Path()};
    for (char** variable = environ; *variable != nullptr; ++variable)
      if (std::strncmp(*variable, "LD_LIBRARY_PATH=", 16) != 0) variables.push_back(*variable);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=ImagingWorkerTest.TheWorkerBesideTheLibraryIsFoundWhateverTheWorkingDirectory";
    char* argv[] = {self, filter.data(), nullptr};
    const std::string log = planted.Path() + "/log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, row.workingDirectory.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(log);
    EXPECT_NE(access((planted.Path() + "/ran").c_str(), F_OK), 0);
  }
}

TEST_F(ImagingWorkerTest, AWorkerPathThatIsNotAbsoluteIsRefused) {
  ScratchFolder folder;
  const std::string quits = folder.Script("quits", "exit 0");
  ASSERT_EQ(SetDecodingWorkerPath(quits.c_str()), S_OK);
  for (const char* path : {"xps-jxr-worker", "./xps-jxr-worker", "worker/xps-jxr-worker"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(SetDecodingWorkerPath(path), E_INVALIDARG);
  }
  // The setting is the one made before.
  EXPECT_EQ(DecodeAll(EncodeRgb(20, 20)), WINCODEC_ERR_COMPONENTNOTFOUND);
  EXPECT_EQ(SetDecodingWorkerPath(""), S_OK);
  EXPECT_EQ(DecodeAll(EncodeRgb(20, 20)), S_OK);
}

// The codestream cut to `share` of its length, with the container's byte count saying
// so, so that only the decoding can tell.
std::vector<std::uint8_t> CutTo(const std::vector<std::uint8_t>& file, double share) {
  const std::uint32_t offset = TagValue(file, kTagImageOffset);
  const auto length = static_cast<std::uint32_t>(TagValue(file, kTagImageByteCount) * share);
  std::vector<std::uint8_t> cut(file.begin(), file.begin() + offset + length);
  SetTag(cut, kTagImageByteCount, 4, 1, length);
  return cut;
}

TEST_F(ImagingWorkerTest, ACodestreamCutShortFailsInsteadOfDecodingZeros) {
  // Lossless 256 × 256 pictures, codestreams of 55 to 120 KB: each cut leaves out far more
  // than jxrlib reads ahead.
  for (const char* name : {"24bppRGB", "96bppRGBFloat"}) {
    SCOPED_TRACE(name);
    const TestFormat& format = TestFormatNamed(name);
    const SourceImage source = MakeSourceImage(format, 256, 256);
    const std::vector<std::uint8_t> file = EncodeSource(format, source, AlphaStorage::None);
    ASSERT_GT(TagValue(file, kTagImageByteCount), 50'000u);
    // Whole, it decodes (and 8-bit samples come back exactly, as lossless coding keeps them).
    std::vector<std::uint8_t> pixels;
    ASSERT_EQ(DecodeAll(CutTo(file, 1.0), &pixels, format.bitsPerPixel), S_OK);
    if (format.kind == Kind::U8) {
      EXPECT_TRUE(pixels == source.pixels);
    }
    for (const double share : {0.3, 0.5, 0.9}) {
      SCOPED_TRACE(share);
      EXPECT_EQ(DecodeAll(CutTo(file, share), nullptr, format.bitsPerPixel), WINCODEC_ERR_BADIMAGE);
      HRESULT transcoded = S_OK;
      EXPECT_TRUE(TranscodeBytes(CutTo(file, share), &transcoded).empty());
      EXPECT_EQ(transcoded, WINCODEC_ERR_BADIMAGE);
    }
  }
}

TEST_F(ImagingWorkerTest, AHeaderThatClaimsMorePixelsThanTheDataHoldsFailsAtOnce) {
  for (const char* name : {"24bppRGB", "96bppRGBFloat"}) {
    SCOPED_TRACE(name);
    const TestFormat& format = TestFormatNamed(name);
    std::vector<std::uint8_t> file = EncodeSource(format, MakeSourceImage(format, 16, 16), AlphaStorage::None);
    ASSERT_LT(file.size(), 2500u);
    // A short header: width - 1 and height - 1 in 16 bits each, after 12 bytes.
    const std::uint32_t codestream = TagValue(file, kTagImageOffset);
    ASSERT_NE(file[codestream + 10] & 0x80, 0);
    for (const std::uint32_t at : {codestream + 12, codestream + 14}) file[at] = 0x3F, file[at + 1] = 0xFE;

    ComRef<IWICBitmapFrameDecode> frame;
    ASSERT_EQ(OpenFrame(file, frame), S_OK);
    UINT width = 0, height = 0;
    ASSERT_EQ(frame->GetSize(&width, &height), S_OK);
    ASSERT_EQ(width, 16383u);
    ASSERT_EQ(height, 16383u);
    // Band by band: the decode stops within the first few of its 1,024 bands.
    const UINT stride = width * static_cast<UINT>(format.bitsPerPixel) / 8;
    std::vector<std::uint8_t> band(std::size_t{stride} * 16);
    HRESULT hr = S_OK;
    UINT bands = 0;
    for (INT top = 0; top < static_cast<INT>(height) && hr == S_OK; top += 16, ++bands) {
      const WICRect rect{0, top, static_cast<INT>(width), std::min(16, static_cast<INT>(height) - top)};
      hr = frame->CopyPixels(&rect, stride, static_cast<UINT>(band.size()), band.data());
    }
    EXPECT_EQ(hr, WINCODEC_ERR_BADIMAGE);
    EXPECT_LT(bands, 64u);
  }
}

// The worker's process: this process's child running `name`, or -1.
pid_t ChildNamed(const std::string& name) {
  pid_t found = -1;
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* entry = readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      // pid (comm) state ppid ...
      const std::string line = ReadFile("/proc/" + std::to_string(pid) + "/stat");
      const std::size_t open = line.find('('), close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == getpid() && line.substr(open + 1, close - open - 1) == name) found = pid;
    }
    closedir(proc);
  }
  return found;
}

// The soft limits of /proc/PID/limits by their names there ("Max open files": "3").
std::map<std::string, std::string> LimitsOf(pid_t pid) {
  std::map<std::string, std::string> limits;
  std::istringstream lines(ReadFile("/proc/" + std::to_string(pid) + "/limits"));
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    if (line.size() < 26) continue;
    std::string name = line.substr(0, 26);
    name.erase(name.find_last_not_of(' ') + 1);
    std::istringstream values(line.substr(26));
    std::string soft, hard;
    values >> soft >> hard;
    limits[name] = soft == hard ? soft : soft + "/" + hard;
  }
  return limits;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

TEST_F(ImagingWorkerTest, TheWorkerDecodesWithNoEnvironmentNoOtherDescriptorAndItsLimits) {
  // Far more than the pipe holds, so that the worker waits, confined, with the rest.
  const std::vector<std::uint8_t> file = EncodeRgb(1024, 1024);
  ASSERT_EQ(setenv("XPS_TEST_NOT_FOR_THE_WORKER", "1", 1), 0);
  ComRef<IWICBitmapFrameDecode> frame;
  ASSERT_EQ(OpenFrame(file, frame), S_OK);
  std::vector<std::uint8_t> band(3072 * 16);
  const WICRect first{0, 0, 1024, 16};
  ASSERT_EQ(frame->CopyPixels(&first, 3072, static_cast<UINT>(band.size()), band.data()), S_OK);
  unsetenv("XPS_TEST_NOT_FOR_THE_WORKER");
  const pid_t worker = ChildNamed("xps-jxr-worker");
  ASSERT_GT(worker, 0);
  const std::string proc = "/proc/" + std::to_string(worker);

  // Its environment as it started: nothing, or in a sanitized build the runtimes' options.
  const std::string environment = ReadFile(proc + "/environ");
  std::istringstream variables(environment);
  for (std::string variable; std::getline(variables, variable, '\0');) {
    const std::string name = variable.substr(0, variable.find('='));
    EXPECT_TRUE(kSanitized && (name == "ASAN_OPTIONS" || name == "UBSAN_OPTIONS" || name == "TSAN_OPTIONS"))
        << variable;
  }
  if (!kSanitized) {
    EXPECT_EQ(environment, "");
  }

  std::set<std::string> descriptors;
  if (DIR* dir = opendir((proc + "/fd").c_str())) {
    while (const dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') descriptors.insert(entry->d_name);
    closedir(dir);
  }
  EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"}));

  const std::string status = ReadFile(proc + "/status");
  EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos);
  EXPECT_NE(status.find("\nSeccomp:\t2\n"), std::string::npos);  // a filter

  std::map<std::string, std::string> limits = LimitsOf(worker);
  // A floor of a minute, and more for the samples this row size may have within the limits.
  const long cpuSeconds = std::strtol(limits["Max cpu time"].c_str(), nullptr, 10);
  EXPECT_GT(cpuSeconds, 60);
  EXPECT_LE(cpuSeconds, 3600);
  EXPECT_EQ(limits["Max file size"], "0");
  EXPECT_EQ(limits["Max core file size"], "0");
  // Processes are the system-call filter's to refuse (the probe's test): the limit, which
  // counts the user's every task, is left as it was, so that the worker's threads can start.
  rlimit processes{};
  ASSERT_EQ(getrlimit(RLIMIT_NPROC, &processes), 0);
  const auto shown = [](rlim_t value) { return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value); };
  EXPECT_EQ(limits["Max processes"], processes.rlim_cur == processes.rlim_max
                                         ? shown(processes.rlim_cur)
                                         : shown(processes.rlim_cur) + "/" + shown(processes.rlim_max));
  EXPECT_EQ(limits["Max open files"], "3");
  if (kSanitized) {
    EXPECT_EQ(limits["Max address space"], "unlimited");
  } else {
    // A floor and room for this image's rows, far below a ceiling of 4 GiB.
    const std::uint64_t bytes = std::strtoull(limits["Max address space"].c_str(), nullptr, 10);
    EXPECT_GE(bytes, 64u << 20);
    EXPECT_LT(bytes, 256u << 20);
  }
  frame.Reset();
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(ImagingWorkerTest, WhatADecodeDoesNotNeedEndsTheConfinedWorkerAsABadImage) {
  const std::vector<std::uint8_t> file = EncodeRgb(40, 40);
  ScratchFolder folder;
  const struct {
    const char* attempt;
    HRESULT expected;
  } rows[] = {
      // The probe's own decode, confined as the worker is: the rows below differ only in
      // what they attempt.
      {"none", S_OK},
      {"open", WINCODEC_ERR_BADIMAGE},
      {"socket", WINCODEC_ERR_BADIMAGE},
      {"exec", WINCODEC_ERR_BADIMAGE},
      {"fork", WINCODEC_ERR_BADIMAGE},
      {"vfork", WINCODEC_ERR_BADIMAGE},
      {"clone a process", WINCODEC_ERR_BADIMAGE},
      {"clone a process sharing memory", WINCODEC_ERR_BADIMAGE},
      {"clone a thread of other flags", WINCODEC_ERR_BADIMAGE},
      // Refused as a kernel without it refuses it, and no process made: the decode goes on.
      {"clone3", S_OK},
      // Threads of its own are the worker's to start.
      {"threads", S_OK},
      {"ptrace", WINCODEC_ERR_BADIMAGE},
      {"executable memory", WINCODEC_ERR_BADIMAGE},
      {"memory made executable", WINCODEC_ERR_BADIMAGE},
      {"read another descriptor", WINCODEC_ERR_BADIMAGE},
      {"write the input", WINCODEC_ERR_BADIMAGE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.attempt);
    const std::string probe =
        folder.Script("probe", std::string("exec '") + XPS_JXR_WORKER_PROBE + "' '" + row.attempt + "' \"$@\"");
    ASSERT_EQ(SetDecodingWorkerPath(probe.c_str()), S_OK);
    EXPECT_EQ(DecodeAll(file), row.expected);
    EXPECT_TRUE(NoChildLeft());
  }
}

// In a process of its own (the filter below cannot be taken back), the system refuses
// one step of the worker's confinement; the worker must then decode nothing, and say so
// as a worker that cannot run here.
TEST_F(ImagingWorkerTest, AWorkerThatCannotConfineItselfDecodesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::uint8_t> file = EncodeRgb(40, 40);
  const struct {
    const char* name;
    int call;
    std::vector<scmp_arg_cmp> arguments;
  } rows[] = {
      {"no new privileges", SCMP_SYS(prctl), {{0, SCMP_CMP_EQ, PR_SET_NO_NEW_PRIVS, 0}}},
      {"a limit", SCMP_SYS(prlimit64), {{1, SCMP_CMP_EQ, RLIMIT_NOFILE, 0}, {2, SCMP_CMP_NE, 0, 0}}},
      {"the system-call filter", SCMP_SYS(seccomp), {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto refuseThenDecode = [&] {
      scmp_filter_ctx refusals = seccomp_init(SCMP_ACT_ALLOW);
      bool made = refusals != nullptr &&
                  seccomp_rule_add_array(refusals, SCMP_ACT_ERRNO(EPERM), row.call,
                                         static_cast<unsigned>(row.arguments.size()), row.arguments.data()) == 0;
      // The older way to load a filter, which libseccomp falls back on.
      if (row.call == SCMP_SYS(seccomp))
        made = made && seccomp_rule_add(refusals, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(prctl), 1,
                                        scmp_arg_cmp{0, SCMP_CMP_EQ, PR_SET_SECCOMP, 0}) == 0;
      if (!made || seccomp_load(refusals) != 0) {
        std::fprintf(stderr, "refusals not loaded\n");
        std::_Exit(1);
      }
      std::fprintf(stderr, "decode: 0x%08" PRIx32 "\n", static_cast<std::uint32_t>(DecodeAll(file)));
      std::_Exit(0);
    };
    char expected[32];
    std::snprintf(expected, sizeof expected, "decode: 0x%08" PRIx32, static_cast<std::uint32_t>(WINCODEC_ERR_COMPONENTNOTFOUND));
    EXPECT_EXIT(refuseThenDecode(), ::testing::ExitedWithCode(0), expected);
  }
}

// Where the system lets the worker start no thread (a user's limit on processes, which its
// threads count against), it converts on the one it has: the same rows, only slower. In a
// process of its own, as above, whose filter the worker inherits.
TEST_F(ImagingWorkerTest, AWorkerThatCanStartNoThreadConvertsTheSameRowsOnItsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Six inks through their profile: converted on several threads while the next band decodes.
  const TestFormat& format = TestFormatNamed("48bpp6Channels");
  const std::vector<std::uint8_t> file =
      EncodeSource(format, MakeSourceImage(format, 40, 75), AlphaStorage::None, MakeInkProfile(6));
  std::vector<std::uint8_t> threaded;
  ASSERT_EQ(JpegRows(file, threaded), S_OK);
  const auto refuseThreadsThenConvert = [&] {
    scmp_filter_ctx refusals = seccomp_init(SCMP_ACT_ALLOW);
    const bool made =
        refusals != nullptr && seccomp_rule_add(refusals, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0 &&
        seccomp_rule_add(refusals, SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(clone), 1,
                         scmp_arg_cmp{0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD}) == 0;
    if (!made || seccomp_load(refusals) != 0) {
      std::fprintf(stderr, "refusals not loaded\n");
      std::_Exit(1);
    }
    std::vector<std::uint8_t> alone;
    const HRESULT hr = JpegRows(file, alone);
    std::fprintf(stderr, "converted: 0x%08" PRIx32 ", %s\n", static_cast<std::uint32_t>(hr),
                 alone == threaded ? "the same rows" : "other rows");
    std::_Exit(0);
  };
  EXPECT_EXIT(refuseThreadsThenConvert(), ::testing::ExitedWithCode(0), "converted: 0x00000000, the same rows");
}

}  // namespace
}  // namespace imaging_test
