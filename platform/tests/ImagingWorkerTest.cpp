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
#include <thread>
#include <atomic>

#include "../imaging/ImagingFrameInfo.h"
#include "ImagingTestProfiles.h"
#include "ImagingTestSupport.h"
#include <sched.h>
// After the platform's headers: it defines LOCK_WRITE, which names a constant there.
#include <fcntl.h>

// POSIX leaves this declaration to the program. It is read when the environment for the spawned
// copy is put together.
extern char** environ;

namespace imaging_test {
namespace {

using platform::imaging::GetDecodingWorkerStallLimit;
using platform::imaging::SetDecodingWorkerPath;
using platform::imaging::SetDecodingRowMemory;
using platform::imaging::SetDecodingWorkersPerImage;
using platform::imaging::SetDecodingWorkerStallLimit;

// Where the codestream starts, counted in bytes from the start of the file.
constexpr std::uint16_t kTagImageOffset = 0xBCC0;
constexpr std::uint16_t kTagImageByteCount = 0xBCC1;
// Set in the copy of this program that the working-directory test starts.
constexpr const char* kPlantedFolderVariable = "XPS_TEST_PLANTED_WORKER_DIR";

// The folder of the running program, without a trailing slash: /a/b/tests gives /a/b. readlink
// adds no terminator, so the zeroed buffer and the byte held back from its size are what end the
// string.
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
  // mkdtemp replaces the six X in place, so it needs a writable buffer, and pattern holds the real
  // name afterwards.
  ScratchFolder() {
    std::string pattern = ProgramFolder() + "/worker-test-XXXXXX";
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  // Goes one level deep: it can clear files and empty folders. A test that fills a subfolder has
  // to empty it first, or the last rmdir fails and the folder stays.
  ~ScratchFolder() {
    if (DIR* dir = opendir(path_.c_str())) {
      while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = path_ + "/" + name;
        // rmdir fails on anything but an empty folder, and a file is then taken by unlink.
        if (rmdir(full.c_str()) != 0) unlink(full.c_str());
      }
      closedir(dir);
    }
    rmdir(path_.c_str());
  }
  // A copy would remove the folder while the other object still uses it.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& Path() const { return path_; }
  // Writes a shell script and returns its absolute path; a name used before is overwritten.
  std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755) const {
    const std::string path = path_ + "/" + name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // Linux refuses to run a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // Sets the mode exactly, whatever the umask made of it when the file was created.
    chmod(path.c_str(), mode);
    return path;
  }

 private:
  std::string path_;
};

// The count includes the two dot entries and the descriptor opendir itself uses. These are the
// same in each call, so compare two counts with each other and do not read one as a number of open
// files.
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
  // No stat file means that the process has ended and been reaped.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The state letter follows the program name, which stands in parentheses and may itself hold
  // spaces or parentheses, hence the search from the end. In "123 (sleep) Z" the letter is two
  // places after the last parenthesis.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Polls for up to 200 × 10 ms, two seconds. waitpid is no help here, since the process was started
// by the worker and is not a child of this one.
bool WaitForEnd(pid_t pid) {
  for (int i = 0; i < 200 && !ProcessEnded(pid); ++i) usleep(10'000);
  return ProcessEnded(pid);
}

// A file that cannot be opened gives an empty string, which callers turning it into a number see
// as 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A factory whose apartment has ended, as one still held after its job: its workers are
// its own, and end with it and its last decoder. (The tests here run in no apartment, so
// that an apartment's workers are only where a test joins one.)
ComRef<IWICImagingFactory> OwnFactory() {
  ApartmentScope apartment;
  return MakeFactory();
}

class ImagingWorkerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetDecodingWorkerPath(nullptr);
    SetDecodingWorkerStallLimit(0);
    SetDecodingWorkersPerImage(0);
    SetDecodingRowMemory(0);
  }

  // Initialize, GetFrame and a whole-frame CopyPixels (of whole bytes per pixel); the
  // first failure's code.
  // Through `factory` when given, else one of its own.
  HRESULT DecodeAll(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>* pixels = nullptr,
                    int bitsPerPixel = 24, IWICImagingFactory* factory = nullptr) {
    ComRef<IWICBitmapFrameDecode> frame;
    const HRESULT hr = factory != nullptr ? OpenFrameFrom(*factory, file, frame) : OpenFrame(file, frame);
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
  HRESULT JpegRows(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>& pixels,
                   IWICImagingFactory* factory = nullptr) {
    ComRef<IWICBitmapFrameDecode> frame;
    ComRef<platform::imaging::IImagingJpegRows> rows;
    UINT width = 0, height = 0;
    BOOL carry = FALSE;
    HRESULT hr = factory != nullptr ? OpenFrameFrom(*factory, file, frame) : OpenFrame(file, frame);
    if (SUCCEEDED(hr)) hr = frame->GetSize(&width, &height);
    if (SUCCEEDED(hr))
      hr = frame->QueryInterface(platform::imaging::IID_IImagingJpegRows, reinterpret_cast<void**>(rows.Put()));
    if (SUCCEEDED(hr)) hr = rows->PrepareJpegRows(platform::imaging::JpegLayout::Bgr, &carry);
    pixels.assign(std::size_t{width} * 3 * height, 0);
    if (SUCCEEDED(hr)) hr = rows->CopyJpegRows(nullptr, width * 3, static_cast<UINT>(pixels.size()), pixels.data());
    return hr;
  }

  // Through a factory of its own, whose workers end with the frame.
  HRESULT OpenFrame(const std::vector<std::uint8_t>& file, ComRef<IWICBitmapFrameDecode>& frame) {
    return OpenFrameFrom(*OwnFactory().Get(), file, frame);
  }

  static HRESULT OpenFrameFrom(IWICImagingFactory& factory, const std::vector<std::uint8_t>& file,
                               ComRef<IWICBitmapFrameDecode>& frame) {
    ComRef<IWICBitmapDecoder> decoder;
    HRESULT hr = factory.CreateDecoder(GUID_ContainerFormatWmp, nullptr, decoder.Put());
    if (SUCCEEDED(hr)) hr = decoder->Initialize(StreamOf(file).Get(), WICDecodeMetadataCacheOnDemand);
    if (SUCCEEDED(hr)) hr = decoder->GetFrame(0, frame.Put());
    return hr;
  }
};

std::vector<std::uint8_t> EncodeRgb(std::uint32_t width, std::uint32_t height) {
  const TestFormat& format = TestFormatNamed("24bppRGB");
  return EncodeSource(format, MakeSourceImage(format, width, height), AlphaStorage::None);
}

// An absent tag records a test failure and returns 0, and the caller runs on with that 0.
std::uint32_t TagValue(const std::vector<std::uint8_t>& file, std::uint16_t tag) {
  for (const TagEntry& entry : ReadTags(file))
    if (entry.tag == tag) return entry.value;
  ADD_FAILURE() << "no tag " << tag;
  return 0;
}

// A 40 × 40 RGB image is three bands of rows of 128 bytes (120, rounded up for jxrlib).
constexpr const char* kBandOfZeros = "printf '\\000\\000\\000\\000'; head -c 2048 /dev/zero";

// Scripts stand in for the worker and write its output by hand: a four-byte status, then 16 rows ×
// 128 = 2048 bytes for a band. Status 0 announces a band and 1 reports bad data. A worker that
// cannot start, or ends in a way that says nothing about the picture, gives "component not found";
// reported bad data or death by a signal gives "bad image".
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
  // Taken before the first decode, as the level that every decode has to return to, failed ones
  // included.
  const int descriptors = OpenDescriptors();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(SetDecodingWorkerPath(row.path.c_str()), S_OK);
    EXPECT_EQ(DecodeAll(file), row.expected);
    // DecodeAll has released its frame by now, so the worker must have been ended and reaped by
    // that release or earlier.
    EXPECT_TRUE(NoChildLeft());
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
  // Back to the real worker for the rest of the test.
  SetDecodingWorkerPath(nullptr);
  {
    SCOPED_TRACE("abandoned after its first band");
    ComRef<IWICBitmapFrameDecode> frame;
    ASSERT_EQ(OpenFrame(file, frame), S_OK);
    // One band of 16 packed rows, 1,920 bytes. The picture has 40 rows, so the worker still has
    // two bands to deliver when the frame is dropped.
    std::vector<std::uint8_t> band(120 * 16);
    const WICRect first{0, 0, 40, 16};
    ASSERT_EQ(frame->CopyPixels(&first, 120, static_cast<UINT>(band.size()), band.data()), S_OK);
    // Releasing the last reference has to end and reap the worker at once, since the checks follow
    // without any wait.
    frame.Reset();
    EXPECT_TRUE(NoChildLeft());
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
  // After all these endings a normal decode still works, so none of them left a lasting state
  // behind.
  EXPECT_EQ(DecodeAll(file), S_OK);
  EXPECT_TRUE(NoChildLeft());
}

// The limit applies to each band, not to each byte and not to the whole decode. Every row also
// leaves a background process behind, to show that ending the worker ends what it started too.
TEST_F(ImagingWorkerTest, AStalledWorkerIsEndedWithWhatItStartedAndSlowProgressIsNoStall) {
  EXPECT_EQ(GetDecodingWorkerStallLimit(), 10'000u);
  const std::vector<std::uint8_t> file = EncodeRgb(40, 40);
  ScratchFolder folder;
  const std::string started = folder.Path() + "/started";
  // Each writes the number of a process it started in the background, which must not
  // outlive the decode.
  const std::string background = "sleep 60 & echo $! > " + started + "; ";
  // At a byte every 0.1 seconds a band would take over 200 seconds, so trickling bytes must not
  // restart the clock. Three bands at 0.4 seconds each need 1.2 seconds, more than the 1-second
  // limit, yet each is in time. That last script then waits on its sleep, so the decode must
  // finish without waiting for the worker to exit.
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
    // Otherwise a script that failed to write its number would leave the one from the row before
    // to be checked.
    unlink(started.c_str());
    ASSERT_EQ(SetDecodingWorkerPath(folder.Script("worker", row.body).c_str()), S_OK);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(DecodeAll(file), row.expected);
    // The limit is the setting's, far from the default's 10 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(6));
    EXPECT_TRUE(NoChildLeft());
    const pid_t child = static_cast<pid_t>(std::atoi(ReadFile(started).c_str()));
    // An unreadable number comes out as 0, and as there is no /proc/0, ProcessEnded would take
    // that for a process that has ended.
    ASSERT_GT(child, 0);
    // The sleep lasts 60 seconds and the wait two, so it cannot pass because the sleep ran out.
    EXPECT_TRUE(WaitForEnd(child)) << "process " << child << " outlived the decode";
  }
  SetDecodingWorkerStallLimit(0);
  EXPECT_EQ(GetDecodingWorkerStallLimit(), 10'000u);
}

// This test plays two parts. Started normally, it plants a false worker and runs a copy of this
// program for each library path; the copy finds the folder variable set and does the decoding.
// Separate processes are needed because the loader settles the library's path at program start.
TEST_F(ImagingWorkerTest, TheWorkerBesideTheLibraryIsFoundWhateverTheWorkingDirectory) {
  if (const char* planted = std::getenv(kPlantedFolderVariable)) {
    // The copy this test starts: the library was loaded through a relative path, and a
    // program named as the worker lies in the working directory; the real worker decodes
    // all the same.
    Dl_info loaded{};
    // dladdr reports the name the library was loaded under, which shows whether the setup had its
    // effect.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&SetDecodingWorkerPath), &loaded), 0);
    ASSERT_NE(loaded.dli_fname, nullptr);
    ASSERT_NE(loaded.dli_fname[0], '/') << "the library was not loaded through a relative path";
    // Done after loading, so the relative library path no longer leads to the library from here.
    ASSERT_EQ(chdir(planted), 0);
    EXPECT_EQ(DecodeAll(EncodeRgb(40, 40)), S_OK);
    // The planted script creates "ran" in its working directory, so the file's existence shows
    // that the script was run.
    EXPECT_NE(access("ran", F_OK), 0) << "the program in the working directory ran as the worker";
    // The copy must stop here, or it would start copies of its own.
    return;
  }
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&SetDecodingWorkerPath), &info), 0);
  const std::string library = info.dli_fname;
  // The folders below are cut out of this path. For /a/build/lib/x.so they are /a/build/lib, its
  // parent /a/build and the bare name lib.
  ASSERT_EQ(library[0], '/');
  const std::string libraryFolder = library.substr(0, library.rfind('/'));
  const std::string parent = libraryFolder.substr(0, libraryFolder.rfind('/'));
  const std::string folderName = libraryFolder.substr(libraryFolder.rfind('/') + 1);

  ScratchFolder planted;
  planted.Script("xps-jxr-worker", ": > ran; exit 0");
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // From the parent folder the entry "lib" finds the library as a relative path. An empty entry,
  // which a lone colon makes, stands for the working directory, so there the copy starts in the
  // library's own folder.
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
    // The inherited library path is dropped, as two entries of one name would leave it open which
    // one counts. 16 is the length of the name with its equals sign.
    for (char** variable = environ; *variable != nullptr; ++variable)
      if (std::strncmp(*variable, "LD_LIBRARY_PATH=", 16) != 0) variables.push_back(*variable);
    std::vector<char*> envp;
    // The pointers lead into the strings, so they are taken only once the list is complete; adding
    // to it could move them.
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    // Limits the copy to this one test. The name has to be kept in step if the test is renamed.
    std::string filter = "--gtest_filter=ImagingWorkerTest.TheWorkerBesideTheLibraryIsFoundWhateverTheWorkingDirectory";
    char* argv[] = {self, filter.data(), nullptr};
    const std::string log = planted.Path() + "/log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in this order in the new process. The program and the log are given by
    // absolute paths, so changing the folder first does not affect them.
    posix_spawn_file_actions_addchdir_np(&actions, row.workingDirectory.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Errors join the output in the log, which has to be open as descriptor 1 by then.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The copy's own failures show only in its exit status, so its log is attached to the message.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(log);
    EXPECT_NE(access((planted.Path() + "/ran").c_str(), F_OK), 0);
  }
}

TEST_F(ImagingWorkerTest, AWorkerPathThatIsNotAbsoluteIsRefused) {
  ScratchFolder folder;
  const std::string quits = folder.Script("quits", "exit 0");
  // This script serves as a marker: decoding with it fails with "component not found". Had a
  // refused call cleared the setting, the real worker would be used and the decode below would
  // succeed.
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
  // Rounds down: half of 60,001 bytes is 30,000.
  const auto length = static_cast<std::uint32_t>(TagValue(file, kTagImageByteCount) * share);
  // Everything behind the shortened codestream goes too, so this suits files whose tags lie before
  // the codestream and that have no separate alpha after it.
  std::vector<std::uint8_t> cut(file.begin(), file.begin() + offset + length);
  SetTag(cut, kTagImageByteCount, 4, 1, length);
  return cut;
}

TEST_F(ImagingWorkerTest, ACodestreamCutShortFailsInsteadOfDecodingZeros) {
  // Lossless 256 × 256 pictures, codestreams of 55 to 120 KB: each cut leaves out far more
  // than jxrlib reads ahead.
  const ApartmentScope apartment;  // for the transcodes' factories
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

// A tiny file is patched to claim a huge picture. The decode has to end when the data runs out,
// without working through all the claimed rows.
TEST_F(ImagingWorkerTest, AHeaderThatClaimsMorePixelsThanTheDataHoldsFailsAtOnce) {
  for (const char* name : {"24bppRGB", "96bppRGBFloat"}) {
    SCOPED_TRACE(name);
    const TestFormat& format = TestFormatNamed(name);
    std::vector<std::uint8_t> file = EncodeSource(format, MakeSourceImage(format, 16, 16), AlphaStorage::None);
    ASSERT_LT(file.size(), 2500u);
    // A short header: width - 1 and height - 1 in 16 bits each, after 12 bytes.
    const std::uint32_t codestream = TagValue(file, kTagImageOffset);
    // This bit marks the short header, so the offsets patched below hold only if it is set.
    ASSERT_NE(file[codestream + 10] & 0x80, 0);
    // High byte first: 0x3FFE is 16,382, and as the header stores the size less one, both sides
    // become 16,383.
    for (const std::uint32_t at : {codestream + 12, codestream + 14}) file[at] = 0x3F, file[at + 1] = 0xFE;

    ComRef<IWICBitmapFrameDecode> frame;
    // Opening must succeed, since the header is valid in itself; the error is due when pixels are
    // asked for.
    ASSERT_EQ(OpenFrame(file, frame), S_OK);
    UINT width = 0, height = 0;
    ASSERT_EQ(frame->GetSize(&width, &height), S_OK);
    ASSERT_EQ(width, 16383u);
    ASSERT_EQ(height, 16383u);
    // Band by band: the decode stops within the first few of its 1,024 bands.
    const UINT stride = width * static_cast<UINT>(format.bitsPerPixel) / 8;
    // Room for one band, 786,384 bytes in 24-bit RGB; the whole picture would take about 805
    // million.
    std::vector<std::uint8_t> band(std::size_t{stride} * 16);
    HRESULT hr = S_OK;
    UINT bands = 0;
    for (INT top = 0; top < static_cast<INT>(height) && hr == S_OK; top += 16, ++bands) {
      // The last band is shorter: 1,023 full bands cover 16,368 rows, which leaves 15.
      const WICRect rect{0, top, static_cast<INT>(width), std::min(16, static_cast<INT>(height) - top)};
      hr = frame->CopyPixels(&rect, stride, static_cast<UINT>(band.size()), band.data());
    }
    EXPECT_EQ(hr, WINCODEC_ERR_BADIMAGE);
    // The count includes the call that failed, as the increment runs after it. 64 bands would be
    // 1,024 rows, a sixteenth of the claimed height.
    EXPECT_LT(bands, 64u);
  }
}

// This process's children: each one's pid, state letter and command name, from /proc.
struct Child {
  pid_t pid;
  char state;
  std::string name;
};
std::vector<Child> Children() {
  std::vector<Child> children;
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
      if (parent == getpid()) children.push_back({pid, state, line.substr(open + 1, close - open - 1)});
    }
    closedir(proc);
  }
  return children;
}

// The worker's process: this process's child running `name`, or -1.
pid_t ChildNamed(const std::string& name) {
  pid_t found = -1;
  for (const Child& child : Children()) {
    if (child.name == name) found = child.pid;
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
  // Its requests, its bands, where its messages would go, and the image it decodes.
  EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2", "3"}));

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
  EXPECT_EQ(limits["Max open files"], "4");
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
      {"pread another descriptor", WINCODEC_ERR_BADIMAGE},
      {"close another descriptor", WINCODEC_ERR_BADIMAGE},
      {"receive on another descriptor", WINCODEC_ERR_BADIMAGE},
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

// This process's decoding workers, running.
std::set<pid_t> Workers() {
  std::set<pid_t> found;
  for (const Child& child : Children()) {
    if (child.state != 'Z' && child.name == "xps-jxr-worker") found.insert(child.pid);
  }
  return found;
}

// User and system CPU time of a process so far, from its stat line.
double CpuSecondsOf(pid_t pid) {
  const std::string line = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 13 && rest >> field; ++i) {
  }
  rest >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::uint64_t AddressSpaceOf(pid_t pid) {
  return std::strtoull(LimitsOf(pid)["Max address space"].c_str(), nullptr, 10);
}

// A job's images, one after another through its factory: one worker serves them all, the
// same rows as a worker of their own; a bad image ends it, and the next gets a new one.
TEST_F(ImagingWorkerTest, AJobsWorkerServesImageAfterImageAndIsReplacedAfterABadOne) {
  const TestFormat& gray = TestFormatNamed("8bppGray");
  const std::vector<std::uint8_t> first = EncodeRgb(40, 40), second = EncodeRgb(64, 17);
  const std::vector<std::uint8_t> grayFile = EncodeSource(gray, MakeSourceImage(gray, 30, 50), AlphaStorage::None);
  const std::vector<std::uint8_t> alpha = EncodeSource(TestFormatNamed("32bppBGRA"),
                                                       MakeSourceImage(TestFormatNamed("32bppBGRA"), 33, 20));
  std::vector<std::uint8_t> alone[4], shared[4];
  ASSERT_EQ(DecodeAll(first, &alone[0]), S_OK);
  ASSERT_EQ(DecodeAll(second, &alone[1]), S_OK);
  ASSERT_EQ(DecodeAll(grayFile, &alone[2], 8), S_OK);
  ASSERT_EQ(JpegRows(alpha, alone[3]), S_OK);
  ASSERT_TRUE(NoChildLeft());

  const ComRef<IWICImagingFactory> job = OwnFactory();
  ASSERT_EQ(DecodeAll(first, &shared[0], 24, job.Get()), S_OK);
  const std::set<pid_t> worker = Workers();
  ASSERT_EQ(worker.size(), 1u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(DecodeAll(second, &shared[1], 24, job.Get()), S_OK);
    EXPECT_EQ(DecodeAll(grayFile, &shared[2], 8, job.Get()), S_OK);
    EXPECT_EQ(JpegRows(alpha, shared[3], job.Get()), S_OK);
    EXPECT_EQ(DecodeAll(first, &shared[0], 24, job.Get()), S_OK);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(shared[i] == alone[i]) << "image " << i;
    EXPECT_EQ(Workers(), worker);
  }

  // Cut short, it fails as it would alone; the worker that saw it is gone.
  EXPECT_EQ(DecodeAll(CutTo(first, 0.5), nullptr, 24, job.Get()), WINCODEC_ERR_BADIMAGE);
  EXPECT_TRUE(Workers().empty());
  EXPECT_EQ(DecodeAll(second, &shared[1], 24, job.Get()), S_OK);
  EXPECT_TRUE(shared[1] == alone[1]);
  const std::set<pid_t> replacement = Workers();
  ASSERT_EQ(replacement.size(), 1u);
  EXPECT_NE(replacement, worker);

  // One that dies while it waits for the next image is replaced without a fault.
  kill(*replacement.begin(), SIGKILL);
  EXPECT_EQ(DecodeAll(first, &shared[0], 24, job.Get()), S_OK);
  EXPECT_TRUE(shared[0] == alone[0]);

  // One left in the middle of an image is ended with it.
  const std::set<pid_t> idle = Workers();
  ASSERT_EQ(idle.size(), 1u);
  {
    ComRef<IWICBitmapFrameDecode> frame;
    ASSERT_EQ(OpenFrameFrom(*job.Get(), first, frame), S_OK);
    std::vector<std::uint8_t> band(120 * 16);
    const WICRect top{0, 0, 40, 16};
    ASSERT_EQ(frame->CopyPixels(&top, 120, static_cast<UINT>(band.size()), band.data()), S_OK);
    EXPECT_EQ(Workers(), idle);  // the idle one took it
  }
  EXPECT_TRUE(Workers().empty());
  EXPECT_EQ(DecodeAll(first, &shared[0], 24, job.Get()), S_OK);
  EXPECT_TRUE(shared[0] == alone[0]);

  // One that has served its 256 images is ended as it comes back, not kept idle with those
  // that may still serve (three held after 600 images, eight after 3,000).
  for (int i = 0; i < 600; ++i) ASSERT_EQ(DecodeAll(first, nullptr, 24, job.Get()), S_OK) << i;
  EXPECT_EQ(Workers().size(), 1u);
}

// A worker that spins once it has answered its image (one taken over by it) serves no other,
// and is ended when the next image looks for a worker rather than left spinning to the end
// of the job.
TEST_F(ImagingWorkerTest, AWorkerThatSpinsWhileIdleIsEndedAtTheNextImage) {
  const std::vector<std::uint8_t> file = EncodeRgb(40, 40);
  ScratchFolder folder;
  const std::string spinner = folder.Script(
      "xps-jxr-worker", std::string("for band in 1 2 3; do ") + kBandOfZeros + "; done; printf '\\007\\000\\000\\000'; while :; do :; done");
  ASSERT_EQ(SetDecodingWorkerPath(spinner.c_str()), S_OK);
  const ComRef<IWICImagingFactory> job = OwnFactory();
  ASSERT_EQ(DecodeAll(file, nullptr, 24, job.Get()), S_OK);
  const std::set<pid_t> first = Workers();
  ASSERT_EQ(first.size(), 1u);
  const auto spun = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (CpuSecondsOf(*first.begin()) < 1.2 && std::chrono::steady_clock::now() < spun) usleep(50'000);
  ASSERT_EQ(DecodeAll(file, nullptr, 24, job.Get()), S_OK);
  const std::set<pid_t> second = Workers();
  EXPECT_EQ(second.size(), 1u);
  EXPECT_EQ(second.count(*first.begin()), 0u) << "the spinning worker served again or was left running";
}

// A worker that withholds its done word after an image is waited for at most the stall
// limit and then replaced; the wait is not the next image's, which decodes (its JPEG rows
// failed as stalled, their worker given no time at all to answer).
TEST_F(ImagingWorkerTest, AWorkerThatNeverSaysItIsDoneCostsTheNextImageNothing) {
  const std::vector<std::uint8_t> file = EncodeRgb(40, 40);
  ScratchFolder folder;
  const std::string silent =
      folder.Script("xps-jxr-worker", std::string("printf '\\003\\000\\000\\000'; ") + kBandOfZeros + "; " + kBandOfZeros +
                                        "; printf '\\000\\000\\000\\000'; head -c 1024 /dev/zero; while :; do sleep 1; done");
  ASSERT_EQ(SetDecodingWorkerPath(silent.c_str()), S_OK);
  SetDecodingWorkerStallLimit(500);
  const ComRef<IWICImagingFactory> job = OwnFactory();
  std::vector<std::uint8_t> pixels;
  ASSERT_EQ(JpegRows(file, pixels, job.Get()), S_OK);
  const std::set<pid_t> first = Workers();
  for (int image = 2; image <= 3; ++image) {
    SCOPED_TRACE(image);
    EXPECT_EQ(JpegRows(file, pixels, job.Get()), S_OK);
    EXPECT_EQ(Workers().size(), 1u);
  }
  EXPECT_EQ(Workers().count(*first.begin()), 0u);
}

// A worker is confined with limits sized from the image it was started for: a later image
// that needs more, or much less, gets a worker of its own limits.
TEST_F(ImagingWorkerTest, AnImageThatTheWorkersLimitsDoNotFitGetsAWorkerOfItsOwn) {
  if (kSanitized) GTEST_SKIP() << "no address-space limit under a sanitizer";
  const std::vector<std::uint8_t> small = EncodeRgb(32, 32), wide = EncodeRgb(20000, 16), wider = EncodeRgb(60000, 16);
  const ComRef<IWICImagingFactory> job = OwnFactory();
  std::map<std::string, pid_t> served;
  for (const auto& [name, file] : {std::pair{"small", &small}, {"wide", &wide}, {"wider", &wider}}) {
    SCOPED_TRACE(name);
    const std::set<pid_t> before = Workers();
    ASSERT_EQ(DecodeAll(*file, nullptr, 24, job.Get()), S_OK);
    std::set<pid_t> now = Workers();
    for (const pid_t pid : before) now.erase(pid);
    ASSERT_EQ(now.size(), 1u) << "no new worker";
    served[name] = *now.begin();
  }
  // Each larger than the one before: the wide one's more than the small one's, the wider
  // one's more than twice the small one's.
  EXPECT_GT(AddressSpaceOf(served["wide"]), AddressSpaceOf(served["small"]));
  EXPECT_GT(AddressSpaceOf(served["wider"]), 2 * AddressSpaceOf(served["small"]));
  // Each again: the worker it had, none new.
  for (const auto& [name, file] : {std::pair{"wider", &wider}, {"small", &small}, {"wide", &wide}}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(DecodeAll(*file, nullptr, 24, job.Get()), S_OK);
    EXPECT_EQ(Workers().size(), 3u);
  }
  // The small image with only the wider worker idle gets one of its own.
  kill(served["small"], SIGKILL);
  kill(served["wide"], SIGKILL);
  while (Workers().size() > 1) usleep(1000);
  ASSERT_EQ(DecodeAll(small, nullptr, 24, job.Get()), S_OK);
  EXPECT_EQ(Workers().size(), 2u);
}

// Jobs at once, each with its factory: no worker serves two, and none outlives its job.
TEST_F(ImagingWorkerTest, JobsAtOnceEachHaveTheirOwnWorkersAndLeaveNone) {
  const std::vector<std::uint8_t> file = EncodeRgb(40, 40);
  std::vector<std::uint8_t> expected;
  ASSERT_EQ(DecodeAll(file, &expected), S_OK);
  {
    // Two factories of no apartment on one thread: each its own worker, ended with it.
    const ComRef<IWICImagingFactory> a = OwnFactory();
    ComRef<IWICImagingFactory> b = OwnFactory();
    ASSERT_EQ(DecodeAll(file, nullptr, 24, a.Get()), S_OK);
    const std::set<pid_t> ofA = Workers();
    ASSERT_EQ(DecodeAll(file, nullptr, 24, b.Get()), S_OK);
    EXPECT_EQ(Workers().size(), 2u);
    ASSERT_EQ(DecodeAll(file, nullptr, 24, a.Get()), S_OK);
    EXPECT_EQ(Workers().size(), 2u);
    b.Reset();
    EXPECT_EQ(Workers(), ofA);
  }
  EXPECT_TRUE(NoChildLeft());

  constexpr int kJobs = 8;
  std::vector<std::thread> jobs;
  std::atomic<int> wrong{0};
  for (int j = 0; j < kJobs; ++j)
    jobs.emplace_back([&] {
      ApartmentScope apartment;
      const ComRef<IWICImagingFactory> job = MakeFactory();
      for (int i = 0; i < 6; ++i) {
        std::vector<std::uint8_t> pixels;
        if (DecodeAll(file, &pixels, 24, job.Get()) != S_OK || pixels != expected) ++wrong;
      }
    });
  for (std::thread& job : jobs) job.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(NoChildLeft());
}

// A job is one apartment, and a page one factory: the factories made in an apartment share
// its workers (and the transforms they keep), from page to page, through nested joins, and
// whether the factory that started them is still held; the last leave ends them. A factory
// held after that decodes with workers of its own; an image at work then is finished, and
// its worker ended rather than kept.
TEST_F(ImagingWorkerTest, TheFactoriesOfAnApartmentShareItsWorkersUntilItEnds) {
  const std::vector<std::uint8_t> file = EncodeRgb(40, 40);
  std::vector<std::uint8_t> expected, pixels;
  ASSERT_EQ(DecodeAll(file, &expected), S_OK);
  ComRef<IWICImagingFactory> held;
  ComRef<IWICBitmapFrameDecode> atWork;
  std::set<pid_t> first;
  {
    const ApartmentScope job;
    ComRef<IWICImagingFactory> page = MakeFactory();
    ASSERT_EQ(DecodeAll(file, &pixels, 24, page.Get()), S_OK);
    first = Workers();
    ASSERT_EQ(first.size(), 1u);
    page.Reset();
    EXPECT_EQ(Workers(), first) << "the apartment's worker ended with the factory that started it";
    {
      const ApartmentScope nested;
      page = MakeFactory();
      EXPECT_EQ(DecodeAll(file, &pixels, 24, page.Get()), S_OK);
      EXPECT_EQ(Workers(), first);
    }
    held = MakeFactory();
    EXPECT_EQ(DecodeAll(file, &pixels, 24, held.Get()), S_OK);
    EXPECT_TRUE(pixels == expected);
    EXPECT_EQ(Workers(), first) << "the nested leave ended the apartment's workers";
    ASSERT_EQ(OpenFrameFrom(*page.Get(), file, atWork), S_OK);
    std::vector<std::uint8_t> band(120 * 16);
    const WICRect top{0, 0, 40, 16};
    ASSERT_EQ(atWork->CopyPixels(&top, 120, static_cast<UINT>(band.size()), band.data()), S_OK);
  }
  ASSERT_EQ(Workers(), first);  // the one at work
  std::vector<std::uint8_t> rest(120 * 24);
  const WICRect bottom{0, 16, 40, 24};
  EXPECT_EQ(atWork->CopyPixels(&bottom, 120, static_cast<UINT>(rest.size()), rest.data()), S_OK);
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), expected.begin() + 120 * 16));
  EXPECT_TRUE(NoChildLeft()) << "a worker was kept for an apartment that has ended";
  atWork.Reset();

  EXPECT_EQ(DecodeAll(file, &pixels, 24, held.Get()), S_OK);
  EXPECT_TRUE(pixels == expected);
  EXPECT_EQ(Workers().size(), 1u);
  EXPECT_EQ(Workers().count(*first.begin()), 0u);
  held.Reset();
  EXPECT_TRUE(NoChildLeft());

  // The next apartment on this thread has workers of its own.
  {
    const ApartmentScope job;
    EXPECT_EQ(DecodeAll(file, &pixels, 24, MakeFactory().Get()), S_OK);
    EXPECT_EQ(Workers().size(), 1u);
    EXPECT_EQ(Workers().count(*first.begin()), 0u);
    // A worker of the executable before a change of it (to a stand-in) serves nothing after.
    ScratchFolder folder;
    ASSERT_EQ(SetDecodingWorkerPath(folder.Script("xps-jxr-worker", "exit 3").c_str()), S_OK);
    EXPECT_TRUE(FAILED(DecodeAll(file, &pixels, 24, MakeFactory().Get())));
  }
  EXPECT_TRUE(NoChildLeft());
}

// A worker serves the thread that started it and one apartment: another thread's apartment
// has its own, and a factory used on a thread other than its apartment's has its own too.
TEST_F(ImagingWorkerTest, ThreadsDoNotShareAnApartmentsWorkers) {
  const std::vector<std::uint8_t> file = EncodeRgb(40, 40);
  {
    const ApartmentScope job;
    const ComRef<IWICImagingFactory> here = MakeFactory();
    ASSERT_EQ(DecodeAll(file, nullptr, 24, here.Get()), S_OK);
    const std::set<pid_t> ofHere = Workers();
    ASSERT_EQ(ofHere.size(), 1u);
    std::set<pid_t> ofThere, ofHereUsedThere;
    std::thread([&] {
      const ApartmentScope other;
      const ComRef<IWICImagingFactory> there = MakeFactory();
      for (int i = 0; i < 2; ++i) EXPECT_EQ(DecodeAll(file, nullptr, 24, there.Get()), S_OK);
      ofThere = Workers();
      for (int i = 0; i < 2; ++i) EXPECT_EQ(DecodeAll(file, nullptr, 24, here.Get()), S_OK);
      ofHereUsedThere = Workers();
    }).join();
    EXPECT_EQ(ofThere.size(), 2u);
    EXPECT_EQ(ofHereUsedThere.size(), 3u);
    // The other thread's workers ended with it; this apartment's still serves it.
    EXPECT_EQ(Workers(), ofHere);
    ASSERT_EQ(DecodeAll(file, nullptr, 24, here.Get()), S_OK);
    EXPECT_EQ(Workers(), ofHere);
  }
  EXPECT_TRUE(NoChildLeft());
}


// An image of `format` in tile rows of these heights (macroblocks), as jxrlib encodes it.
std::vector<std::uint8_t> EncodeTiled(const TestFormat& format, std::uint32_t width, std::uint32_t height,
                                      std::vector<std::uint32_t> tileRows, AlphaStorage alpha = AlphaStorage::Planar,
                                      std::uint8_t quantizer = 1) {
  const SourceImage source = MakeSourceImage(format, width, height);
  HdPhotoSpec spec;
  std::memcpy(spec.pixelFormat.data(), &format.guid, 16);
  spec.width = width;
  spec.height = height;
  spec.stride = source.stride;
  spec.pixels = source.pixels;
  spec.alpha = format.alpha ? alpha : AlphaStorage::None;
  spec.quantizer = quantizer;
  spec.tileRowHeights = std::move(tileRows);
  return EncodeHdPhoto(spec);
}

// Band by band, as an encoder reads the frame: the rows of every band that decoded, and
// the code of the first that did not (S_OK for none).
struct Banded {
  std::vector<std::uint8_t> rows;
  HRESULT hr = S_OK;
};
Banded DecodeByBands(const std::vector<std::uint8_t>& file, int bitsPerPixel, IWICImagingFactory* factory = nullptr) {
  Banded result;
  const ComRef<IWICImagingFactory> own = factory == nullptr ? OwnFactory() : ComRef<IWICImagingFactory>();
  ComRef<IWICBitmapDecoder> decoder;
  ComRef<IWICBitmapFrameDecode> frame;
  result.hr = (factory != nullptr ? factory : own.Get())->CreateDecoder(GUID_ContainerFormatWmp, nullptr, decoder.Put());
  if (SUCCEEDED(result.hr)) result.hr = decoder->Initialize(StreamOf(file).Get(), WICDecodeMetadataCacheOnDemand);
  if (SUCCEEDED(result.hr)) result.hr = decoder->GetFrame(0, frame.Put());
  UINT width = 0, height = 0;
  if (SUCCEEDED(result.hr)) result.hr = frame->GetSize(&width, &height);
  const UINT stride = (width * static_cast<UINT>(bitsPerPixel) + 7) / 8;
  for (UINT top = 0; SUCCEEDED(result.hr) && top < height; top += 16) {
    const UINT rows = std::min(16u, height - top);
    std::vector<std::uint8_t> band(std::size_t{stride} * rows);
    const WICRect rect{0, static_cast<INT>(top), static_cast<INT>(width), static_cast<INT>(rows)};
    result.hr = frame->CopyPixels(&rect, stride, static_cast<UINT>(band.size()), band.data());
    if (SUCCEEDED(result.hr)) result.rows.insert(result.rows.end(), band.begin(), band.end());
  }
  return result;
}

// Tiled images decoded by several workers at once give exactly one worker's rows, in
// every layout of bands and every format, as stored and as a JPEG's.
TEST_F(ImagingWorkerTest, ATiledImageDecodedByManyWorkersGivesOneWorkersRows) {
  const struct {
    const char* name;
    std::uint32_t width, height;
    std::vector<std::uint32_t> tileRows;
    unsigned workers;
  } layouts[] = {
      {"two tile rows", 40, 100, {3, 4}, 8},
      {"four even tile rows, four workers", 48, 256, {4, 4, 4, 4}, 4},
      {"uneven tile rows, a bottom short of a band", 40, 247, {1, 5, 2, 7}, 8},
      {"sixteen tile rows of one macroblock", 24, 16 * 16, std::vector<std::uint32_t>(16, 1), 16},
      {"sixteen tile rows, three workers", 33, 16 * 16 * 2 - 9, std::vector<std::uint32_t>(16, 2), 3},
      {"more workers than tile rows", 40, 90, {2, 4}, 8},
      {"one tile row", 40, 90, {}, 8},
  };
  const TestFormat& rgb = TestFormatNamed("24bppRGB");
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const std::vector<std::uint8_t> file = EncodeTiled(rgb, layout.width, layout.height, layout.tileRows, AlphaStorage::None, 4);
    SetDecodingWorkersPerImage(1);
    const Banded alone = DecodeByBands(file, 24);
    std::vector<std::uint8_t> aloneJpeg;
    ASSERT_EQ(JpegRows(file, aloneJpeg), S_OK);
    ASSERT_EQ(alone.hr, S_OK);
    SetDecodingWorkersPerImage(layout.workers);
    const ComRef<IWICImagingFactory> job = OwnFactory();
    const Banded many = DecodeByBands(file, 24, job.Get());
    EXPECT_EQ(many.hr, S_OK);
    EXPECT_TRUE(many.rows == alone.rows);
    const std::size_t used = Workers().size();
    EXPECT_EQ(used > 1, layout.tileRows.size() > 1) << used << " workers";
    EXPECT_LE(used, layout.workers);
    std::vector<std::uint8_t> manyJpeg;
    EXPECT_EQ(JpegRows(file, manyJpeg, job.Get()), S_OK);
    EXPECT_TRUE(manyJpeg == aloneJpeg);
    EXPECT_EQ(Workers().size(), used) << "the image again, by the same workers";
  }

  // Every format, with its alpha planar and interleaved.
  for (const TestFormat& format : TestFormats()) {
    for (const AlphaStorage alpha : {AlphaStorage::Planar, AlphaStorage::Interleaved}) {
      if (alpha == AlphaStorage::Interleaved && !format.alpha) continue;
      SCOPED_TRACE(std::string(format.name) + (alpha == AlphaStorage::Planar ? " planar" : " interleaved"));
      JxrlibLeakPause pause(alpha == AlphaStorage::Interleaved);
      std::vector<std::uint8_t> file;
      try {
        file = EncodeTiled(format, 37, 150, {2, 3, 1, 4}, alpha);
      } catch (const std::exception&) {
        continue;  // jxrlib's encoder does not make it
      }
      SetDecodingWorkersPerImage(1);
      const Banded alone = DecodeByBands(file, format.bitsPerPixel);
      SetDecodingWorkersPerImage(4);
      const Banded many = DecodeByBands(file, format.bitsPerPixel);
      EXPECT_EQ(many.hr, alone.hr);
      EXPECT_TRUE(many.rows == alone.rows);
    }
  }
  EXPECT_TRUE(NoChildLeft());
}

// A band's failure fails the image as one worker's would: the same rows before it, the same
// code, wherever the failing band lies; a band worker killed or stalled fails it too.
TEST_F(ImagingWorkerTest, AFailingBandFailsTheImageAsOneWorkerWould) {
  const TestFormat& rgb = TestFormatNamed("24bppRGB");
  const std::vector<std::uint8_t> file = EncodeTiled(rgb, 64, 320, {4, 4, 4, 4, 4}, AlphaStorage::None, 2);
  for (const double share : {0.15, 0.35, 0.55, 0.75, 0.95}) {
    SCOPED_TRACE(share);
    const std::vector<std::uint8_t> cut = CutTo(file, share);
    SetDecodingWorkersPerImage(1);
    const Banded alone = DecodeByBands(cut, 24);
    ASSERT_EQ(alone.hr, WINCODEC_ERR_BADIMAGE);
    SetDecodingWorkersPerImage(5);
    const Banded many = DecodeByBands(cut, 24);
    EXPECT_EQ(many.hr, alone.hr);
    EXPECT_EQ(many.rows.size(), alone.rows.size());
    EXPECT_TRUE(many.rows == alone.rows);
    EXPECT_TRUE(NoChildLeft());
  }

  // The bands' workers killed, or stopped, while the first band is read.
  const std::vector<std::uint8_t> large = EncodeTiled(rgb, 1024, 1024, {16, 16, 16, 16}, AlphaStorage::None, 1);
  SetDecodingWorkersPerImage(4);
  SetDecodingWorkerStallLimit(1000);
  for (const int signal : {SIGKILL, SIGSTOP}) {
    SCOPED_TRACE(signal);
    ComRef<IWICBitmapFrameDecode> frame;
    ASSERT_EQ(OpenFrame(large, frame), S_OK);
    std::vector<std::uint8_t> band(3072 * 16);
    const WICRect first{0, 0, 1024, 16};
    ASSERT_EQ(frame->CopyPixels(&first, 3072, static_cast<UINT>(band.size()), band.data()), S_OK);
    const std::set<pid_t> workers = Workers();
    ASSERT_EQ(workers.size(), 4u);
    // Process ids wrap, so the first band's worker cannot be told from the others by its
    // number: all of them are hit, the first band's after its rows are in hand.
    for (const pid_t worker : workers) kill(worker, signal);
    HRESULT hr = S_OK;
    const auto begin = std::chrono::steady_clock::now();
    for (UINT top = 16; SUCCEEDED(hr) && top < 1024; top += 16) {
      const WICRect rect{0, static_cast<INT>(top), 1024, 16};
      hr = frame->CopyPixels(&rect, 3072, static_cast<UINT>(band.size()), band.data());
    }
    EXPECT_EQ(hr, WINCODEC_ERR_BADIMAGE);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(8));
    frame.Reset();
    EXPECT_TRUE(NoChildLeft());
  }
}

// Each band's worker answers whether the JPEG carries the profile; the rows of one that says
// otherwise than the others' were made for another JPEG, so the image fails rather than mix
// them (the last one's answer was taken).
TEST_F(ImagingWorkerTest, BandWorkersThatDisagreeOnTheProfileFailTheImage) {
  const std::vector<std::uint8_t> file = EncodeTiled(TestFormatNamed("24bppRGB"), 40, 80, {2, 3}, AlphaStorage::None, 4);
  ScratchFolder folder;
  const std::string rows = "; exec cat /dev/zero";
  const struct {
    const char* name;
    std::string answer;
    HRESULT expected;
  } cases[] = {
      {"all keep it", "printf '\\004\\000\\000\\000'", S_OK},
      {"the first to answer keeps it",
       "if mkdir \"$(dirname \"$0\")/first\" 2>/dev/null; then printf '\\004\\000\\000\\000'; "
       "else printf '\\003\\000\\000\\000'; fi",
       WINCODEC_ERR_BADIMAGE},
  };
  SetDecodingWorkersPerImage(2);
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(SetDecodingWorkerPath(folder.Script("worker-" + std::to_string(&row - cases), row.answer + rows).c_str()), S_OK);
    std::vector<std::uint8_t> pixels;
    EXPECT_EQ(JpegRows(file, pixels), row.expected);
    EXPECT_TRUE(NoChildLeft());
  }
}

// The rows later bands hold until they are reached are bounded: an image that would need
// more than the setting is split into fewer bands, down to one worker.
TEST_F(ImagingWorkerTest, AnImageWhoseLaterBandsWouldHoldMoreThanTheSettingUsesFewerWorkers) {
  const TestFormat& rgb = TestFormatNamed("24bppRGB");
  // Rows of 768 bytes (256 × 3, a multiple of 128), four tile rows of 64.
  const std::vector<std::uint8_t> file = EncodeTiled(rgb, 256, 256, {4, 4, 4, 4}, AlphaStorage::None, 4);
  SetDecodingWorkersPerImage(1);
  const Banded alone = DecodeByBands(file, 24);
  SetDecodingWorkersPerImage(4);
  const struct {
    std::uint64_t memory;
    std::size_t workers;
  } rows[] = {
      // Bands from rows 80, 144 and 208: rows 80 to 256 held at most. Three bands start at
      // 80 and 144, and hold as much; two at 144.
      {768 * 192, 4},
      {768 * 176, 4},
      {768 * 175, 2},
      {768 * 112, 2},
      {768 * 111, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.memory);
    SetDecodingRowMemory(row.memory);
    const ComRef<IWICImagingFactory> job = OwnFactory();
    const Banded many = DecodeByBands(file, 24, job.Get());
    EXPECT_EQ(many.hr, S_OK);
    EXPECT_TRUE(many.rows == alone.rows);
    EXPECT_EQ(Workers().size(), row.workers);
  }
  // With the setting at its default, the environment's number, where a host sets it.
  SetDecodingRowMemory(0);
  SetDecodingWorkersPerImage(0);
  ASSERT_EQ(setenv("XPSFILTER_DECODING_WORKERS", "2", 1), 0);
  {
    const ComRef<IWICImagingFactory> job = OwnFactory();
    EXPECT_EQ(DecodeByBands(file, 24, job.Get()).hr, S_OK);
    EXPECT_EQ(Workers().size(), 2u);
  }
  unsetenv("XPSFILTER_DECODING_WORKERS");
}


// A process that ends with its job's workers idle, without a word to them (_exit), leaves
// none behind: they are ended with it.
TEST_F(ImagingWorkerTest, AJobsWorkersDoNotOutliveTheProcessHoweverItEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::uint8_t> file = EncodeRgb(40, 40);
  // The death test's process runs this test again from its start: it names the file by the
  // process that started it, which reads it.
  const auto recordOf = [](pid_t process) { return ProgramFolder() + "/workers-of-" + std::to_string(process); };
  const std::string record = recordOf(getpid());
  const auto decodeThenEnd = [&] {
    const ComRef<IWICImagingFactory> job = OwnFactory();
    SetDecodingWorkersPerImage(2);
    const std::vector<std::uint8_t> tiled = EncodeTiled(TestFormatNamed("24bppRGB"), 40, 80, {2, 3});
    const bool decoded = DecodeAll(file, nullptr, 24, job.Get()) == S_OK && DecodeAll(tiled, nullptr, 24, job.Get()) == S_OK;
    std::ofstream out(recordOf(getppid()));
    for (const pid_t pid : Workers()) out << pid << "\n";
    out.close();
    std::fprintf(stderr, "%s\n", decoded ? "decoded" : "not decoded");
    std::_Exit(0);
  };
  EXPECT_EXIT(decodeThenEnd(), ::testing::ExitedWithCode(0), "decoded");
  std::istringstream pids(ReadFile(record));
  int count = 0;
  for (pid_t pid; pids >> pid; ++count) EXPECT_TRUE(WaitForEnd(pid)) << "worker " << pid << " outlived its process";
  unlink(record.c_str());
  EXPECT_EQ(count, 2);
}

// The soft limit on this process's descriptors, lowered for a scope.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t most) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(most, saved_.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// Workers for a tiled image's later bands are a help, not a need: where descriptors run
// short, the image is one worker's rows rather than a failure; and the workers of many jobs
// at once are bounded in the process, so that 64 jobs of tiled images under the usual limit
// of 1,024 descriptors all decode (each held up to eight band workers and eight idle ones, and
// one in twelve of their images failed out of memory).
TEST_F(ImagingWorkerTest, BandWorkersAreBoundedAcrossJobsAndAnImageWithoutThemHasOne) {
  const TestFormat& rgb = TestFormatNamed("24bppRGB");
  const std::vector<std::uint8_t> file =
      EncodeTiled(rgb, 256, 1024, std::vector<std::uint32_t>(8, 8), AlphaStorage::None, 4);
  SetDecodingWorkersPerImage(1);
  const Banded alone = DecodeByBands(file, 24);
  ASSERT_EQ(alone.hr, S_OK);
  SetDecodingWorkersPerImage(8);
  {
    SCOPED_TRACE("room for one worker's descriptors alone");
    const ComRef<IWICImagingFactory> job = OwnFactory();
    const int open = OpenDescriptors();
    {
      // A worker's pipe and socket: four while it starts, two kept.
      const DescriptorLimit limit(static_cast<rlim_t>(open + 4));
      const Banded banded = DecodeByBands(file, 24, job.Get());
      EXPECT_EQ(banded.hr, S_OK);
      EXPECT_TRUE(banded.rows == alone.rows);
      EXPECT_EQ(Workers().size(), 1u);
    }
  }
  EXPECT_TRUE(NoChildLeft());

  constexpr int kJobs = 64;
  const DescriptorLimit limit(1024);
  std::atomic<int> wrong{0};
  std::atomic<std::size_t> mostWorkers{0};
  std::atomic<bool> running{true};
  std::thread counter([&] {
    while (running) {
      mostWorkers = std::max(mostWorkers.load(), Workers().size());
      usleep(1000);
    }
  });
  std::vector<std::thread> jobs;
  for (int j = 0; j < kJobs; ++j)
    jobs.emplace_back([&] {
      ApartmentScope apartment;
      const ComRef<IWICImagingFactory> job = MakeFactory();
      for (int i = 0; i < 3; ++i) {
        const Banded banded = DecodeByBands(file, 24, job.Get());
        if (banded.hr != S_OK || banded.rows != alone.rows) ++wrong;
      }
    });
  for (std::thread& job : jobs) job.join();
  running = false;
  counter.join();
  EXPECT_EQ(wrong.load(), 0);
  // Each job's image its worker, then the process's band workers and idle ones (eight of each
  // a job, 300 at once, before).
  EXPECT_LE(mostWorkers.load(), std::size_t{kJobs} + 32 + 32);
  EXPECT_TRUE(NoChildLeft());
}

}  // namespace
}  // namespace imaging_test
