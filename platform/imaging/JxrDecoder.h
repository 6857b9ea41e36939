// Decodes an HD Photo codestream band by band through jxrlib, behind types of our own.
#pragma once

// Only standard headers here: jxrlib's headers declare GUID and other Windows-like types
// of their own, so they are included by JxrDecoder.cpp alone and nothing of theirs or
// of the platform's crosses this interface.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform::imaging {

// The encoded file: its bytes, the memory file they lie in from its start (which the
// worker reads; it may be longer than the data), and whatever keeps both alive.
struct JxrInput {
  const std::uint8_t* bytes = nullptr;
  std::uint64_t size = 0;
  int descriptor = -1;
  std::shared_ptr<const void> owner;
};

// What the caller found in the container and checked against the data.
struct JxrLayout {
  std::array<std::uint8_t, 16> pixelFormat{};  // the GUID as it lies in memory
  std::uint32_t imageOffset = 0;
  std::uint32_t imageSize = 0;
  bool planarAlpha = false;
  std::uint32_t alphaOffset = 0;
  std::uint32_t alphaSize = 0;
};

// What the worker makes of the decoded rows: hands them back as stored, or makes them
// into a JPEG's rows (colour-managed through the image's ICC profile, alpha composited,
// in the JPEG's layout), so that the profile, as untrusted as the pixels, is parsed in the
// worker alone.
struct JxrRows {
  static constexpr std::uint8_t kStored = 0xFF;
  std::uint8_t jpegLayout = kStored;  // a JpegLayout's value (PixelConversion.h), or kStored
  // The ICC profile's bytes in the data; size 0 for none.
  std::uint32_t profileOffset = 0;
  std::uint32_t profileSize = 0;
};

struct JxrSizeLimits {
  std::uint32_t maxWidth;
  std::uint32_t maxHeight;
  std::uint64_t maxPixels;
};

class JxrError : public std::runtime_error {
 public:
  enum class Kind {
    BadImage,           // the codestream is malformed, does not match the container or runs
                        // past its data (or the worker died or stalled decoding it)
    UnsupportedFormat,  // a well-formed codestream in a layout this decoder does not take
    TooLarge,           // beyond the size limits
    Resources,          // the decoding process could not be started
    WorkerMissing,      // the worker's executable is not there, cannot be run or does not
                        // act as the decoding worker
  };
  JxrError(Kind kind, const char* what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// A job's decoding workers, which serve its images one after another; see JxrDecoder.
// Ending it ends every worker it holds, and waits for each.
class JxrWorkerPool {
 public:
  JxrWorkerPool();
  ~JxrWorkerPool();
  JxrWorkerPool(const JxrWorkerPool&) = delete;
  JxrWorkerPool& operator=(const JxrWorkerPool&) = delete;

  // Ends the idle workers now, and from now on each worker as its image ends: the pool's
  // job is over, though decoders of it may still be at work.
  void End() noexcept;

  // How many workers were started for this pool so far.
  std::uint64_t WorkersStarted() const;

  struct Shared;
  Shared& shared() { return *shared_; }

 private:
  std::unique_ptr<Shared> shared_;
};

// One pass over the image from the top. jxrlib decodes macroblock rows of 16 pixels in
// order and cannot go back, so a caller that needs earlier rows makes a new decoder.
//
// jxrlib's entropy decoder reads out of bounds on corrupted data, which nothing outside
// it can check. So the headers are read here, but the pixels are decoded by a worker
// process (the program xps-jxr-worker beside this library), which sends the bands back
// through a pipe: a crash, an abort or a hang there fails the decode and leaves this
// process whole. The worker runs in a process group of its own, which is ended whole, so
// nothing it starts outlives the decode.
//
// An image of several tile rows is decoded by several workers at once (SetJxrBandWorkers).
//
// Starting a worker costs about as much as decoding a small image, so a decoder given a
// pool takes an idle worker of that pool that was started by this thread and confined with
// limits that fit this image, and hands it back once the image is whole; a worker that
// failed, stalled, or was left in the middle of an image is ended instead. Without a pool,
// the worker ends with the decode.
class JxrDecoder {
 public:
  static constexpr std::uint32_t kBandRows = 16;

  // Reads and checks the codestream headers; nothing is decoded yet. Throws JxrError.
  JxrDecoder(JxrInput input, const JxrLayout& layout, const JxrSizeLimits& limits,
             std::shared_ptr<JxrWorkerPool> workers = nullptr);
  ~JxrDecoder();
  JxrDecoder(const JxrDecoder&) = delete;
  JxrDecoder& operator=(const JxrDecoder&) = delete;

  std::uint32_t Width() const;
  std::uint32_t Height() const;
  // The first row of the band DecodeNextBand will produce; Height() when all are done.
  std::uint32_t NextBandTop() const;

  // Starts the worker making `rows`, `stride` bytes apart (JPEG rows: `storedStride` bytes
  // apart as decoded, before they are converted), and for JPEG rows waits for its answer.
  // Returns whether the JPEG is to carry the image's profile. Throws JxrError:
  // UnsupportedFormat when the pixels cannot become that layout, BadImage for a profile that
  // cannot be used. Once only, before the first band.
  bool Start(const JxrRows& rows, std::uint32_t stride, std::uint32_t storedStride);

  // Decodes the next band, kBandRows rows (fewer at the bottom), into `buffer` with
  // `stride` bytes per row; every call must give the same stride. Without Start, the rows
  // are the stored ones. Throws JxrError; after a failure the decoder decodes nothing more.
  void DecodeNextBand(std::uint8_t* buffer, std::uint32_t stride);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The worker's executable: `path` (absolute), or when empty (the default) xps-jxr-worker
// in the folder this library was loaded from, as resolved when it was loaded.
void SetJxrWorkerPath(std::string path);

// How long a decode waits for the next band before it takes the worker for stuck.
constexpr std::chrono::milliseconds kDefaultJxrWorkerStallLimit{10'000};
void SetJxrWorkerStallLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds JxrWorkerStallLimit();

// An image of more than one tile row is split into bands of tile rows, each decoded by a
// worker of its own at once, and its rows reach the caller in order as one worker would
// give them; any band's failure fails the image as one worker would. At most this many
// workers an image (0: the processors this process may use, at most 8; 1: one worker), and
// those beyond each image's first shared among all the process's images (32 at once); an
// image that gets none, or whose band workers cannot be started, is one worker's.
void SetJxrBandWorkers(unsigned workers);
unsigned JxrBandWorkers();  // the setting, 0 for the default
// The most bytes of decoded rows held at once for such an image (those of the later bands,
// until the caller reaches them); an image that would need more is split into fewer bands.
constexpr std::uint64_t kDefaultJxrRowMemory = std::uint64_t{128} << 20;
void SetJxrRowMemory(std::uint64_t bytes);
std::uint64_t JxrRowMemory();

// What the worker knows of a decode before it reads the image, and sizes its limits by.
struct JxrWorkerDemand {
  std::uint64_t dataBytes = 0;   // the encoded file
  std::uint64_t bandBytes = 0;   // one band of the caller's rows
  std::uint64_t rowSamples = 0;  // samples in a row of the widest image the stride has room for
  std::uint64_t samples = 0;     // samples in the tallest image of such rows the limits let through
};
// The address space a worker is confined to for a demand, and the CPU seconds one image of
// that demand may take. A worker serves a later image only when that one's address space
// is no larger and not much smaller than its own. The kernel bounds the CPU time of the
// worker's whole life (kJxrWorkerLifeCpuSeconds); each image's own is measured by the
// caller, which ends a worker that spends more on one, and a worker serves an image only
// while its life has that image's time left.
std::uint64_t JxrWorkerAddressSpace(const JxrWorkerDemand& demand);
std::uint64_t JxrWorkerCpuSeconds(const JxrWorkerDemand& demand);
inline constexpr std::uint64_t kJxrWorkerLifeCpuSeconds = 3600;

// Confines the worker before it reads the image; false when it cannot, and the worker
// then exits without decoding.
using JxrWorkerConfinement = bool (*)(const JxrWorkerDemand& demand);

// The decoding worker's main: its arguments give the process that started it and the
// demand it is confined for (by `confine`, before it reads anything else); standard input
// is a socket on which each image comes as one request with its memory file, and standard
// output receives the bands. It serves images until the socket ends, and exits at the
// first that fails.
int RunJxrWorker(int argc, char** argv, JxrWorkerConfinement confine);

}  // namespace platform::imaging
