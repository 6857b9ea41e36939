// The one file that includes jxrlib: a bounded stream, a rewritten tag table, header checks,
// and banded decoding in a worker process.
#include "JxrDecoder.h"
#include "JpegRowConversion.h"
#include "TiffEntries.h"
#include "WorkerThread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <JXRGlue.h>
}
// jxrlib defines these as macros.
#undef min
#undef max

namespace platform::imaging {
namespace {

using Kind = JxrError::Kind;

// jxrlib's bit readers read the stream in packets of this size, and hold two.
constexpr std::uint64_t kJxrPacketBytes = 4096;
// What the pipe from the worker may hold: room for the worker to decode a band or two
// ahead. The worker keeps as many band buffers as the pipe holds bands, and one more.
constexpr int kPipeBytes = 1 << 19;
// The worker's executable, beside the library this file is part of.
constexpr const char* kWorkerName = "xps-jxr-worker";

// Stands for the file jxrlib reads: the caller's bytes, except that the header points at a
// tag table of our own past the end of the data, holding only entries already checked. So
// none of jxrlib's metadata parsing (with its live assertions) ever sees the file's table.
// Reads never go past the data: what lies beyond reads as zeros, which jxrlib's readers
// (that ignore short reads) take without running off their buffers.
//
// But jxrlib decodes those zeros as if they were data, so a cut codestream would come out
// whole with made-up pixels. Its bit readers cannot say how far they have got, but how
// they read tells enough: each starts by reading two packets at the start of its stream
// (which in a whole codestream lies inside that codestream's bytes), and reads the next
// packet only once it has used up the first of the two it holds. So a reader that starts
// outside the codestreams, or a read that starts more than a packet past the data, is
// proof that jxrlib decodes bytes that are not the image's; that is recorded, and fails
// the decode. Reading ahead less far is normal: a reader near the end of the data always
// does. A stream cut within the last packet a reader holds is not seen.
//
// The data is either in this process's memory or, in the worker, in the memory file on a
// descriptor that is read as jxrlib asks (pread), so that the worker never maps the whole
// image: it holds only what jxrlib itself keeps.
struct VirtualFile {
  WMPStream stream;  // first member: jxrlib calls back with a pointer to it
  const U8* data = nullptr;
  int descriptor = -1;  // where the data is read from when `data` is null
  std::uint64_t dataSize = 0;
  std::uint32_t tableOffset = 0;
  std::vector<U8> table;
  std::uint64_t position = 0;
  // The image's codestream and its alpha plane's (the image's again when it has none).
  std::array<std::pair<std::uint64_t, std::uint64_t>, 2> codestreams{};
  bool readPastData = false;
  bool readFailed = false;  // the descriptor could not be read
  // jxrlib reads the headers a few bytes at a time; those reads go through this window.
  std::array<U8, 4096> window{};
  std::uint64_t windowStart = 0;
  std::size_t windowSize = 0;

  static VirtualFile* From(WMPStream* stream) { return reinterpret_cast<VirtualFile*>(stream); }
  std::uint64_t End() const { return std::uint64_t{tableOffset} + table.size(); }
  // An empty stream starts where its codestream ends.
  bool InACodestream(std::uint64_t at) const {
    return std::any_of(codestreams.begin(), codestreams.end(),
                       [at](const auto& range) { return at >= range.first && at <= range.second; });
  }

  void Read(U8* out, std::size_t size) {
    std::memset(out, 0, size);
    const std::uint64_t begin = position;
    const std::uint64_t end = begin + size < begin ? ~std::uint64_t{0} : begin + size;
    position = end;
    if ((size == 2 * kJxrPacketBytes && !InACodestream(begin)) || begin > End() + kJxrPacketBytes) readPastData = true;
    if (begin < dataSize) {
      const std::uint64_t count = std::min(end, dataSize) - begin;
      CopyData(out, begin, static_cast<std::size_t>(count));
      // Bytes 4 to 7 of the header give the tag table's offset.
      const U8 offsetBytes[4] = {static_cast<U8>(tableOffset), static_cast<U8>(tableOffset >> 8),
                                 static_cast<U8>(tableOffset >> 16), static_cast<U8>(tableOffset >> 24)};
      for (std::uint64_t at = 4; at < 8; ++at)
        if (at >= begin && at < begin + count) out[at - begin] = offsetBytes[at - 4];
    }
    if (begin < End() && end > tableOffset) {
      const std::uint64_t from = std::max<std::uint64_t>(begin, tableOffset);
      const std::uint64_t to = std::min<std::uint64_t>(end, End());
      std::memcpy(out + (from - begin), table.data() + (from - tableOffset), static_cast<std::size_t>(to - from));
    }
  }

  void CopyData(U8* out, std::uint64_t at, std::size_t count) {
    if (data != nullptr) {
      std::memcpy(out, data + at, count);
      return;
    }
    if (count < window.size() / 8) {
      if (at < windowStart || at + count > windowStart + windowSize) {
        windowStart = at;
        windowSize = ReadDescriptor(window.data(), at, static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), dataSize - at)));
      }
      if (at + count <= windowStart + windowSize) {
        std::memcpy(out, window.data() + (at - windowStart), count);
        return;
      }
    }
    ReadDescriptor(out, at, count);
  }

  // Reads up to `count` bytes at `at`; gives how many it got. A read that fails or ends
  // early leaves the rest as it was (zeros) and is recorded.
  std::size_t ReadDescriptor(U8* out, std::uint64_t at, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
      const ssize_t got = pread(descriptor, out + done, count - done, static_cast<off_t>(at + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        readFailed = true;
        break;
      }
      done += static_cast<std::size_t>(got);
    }
    return done;
  }
};

ERR StreamClose(WMPStream**) { return WMP_errSuccess; }
Bool StreamEos(WMPStream* stream) { return VirtualFile::From(stream)->position >= VirtualFile::From(stream)->End(); }
ERR StreamRead(WMPStream* stream, void* buffer, size_t size) {
  VirtualFile::From(stream)->Read(static_cast<U8*>(buffer), size);
  return WMP_errSuccess;
}
ERR StreamWrite(WMPStream*, const void*, size_t) { return WMP_errFileIO; }
ERR StreamSetPos(WMPStream* stream, size_t position) {
  VirtualFile::From(stream)->position = position;
  return WMP_errSuccess;
}
ERR StreamGetPos(WMPStream* stream, size_t* position) {
  *position = static_cast<size_t>(VirtualFile::From(stream)->position);
  return WMP_errSuccess;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

using Clock = std::chrono::steady_clock;

enum class ReadResult { Done, Ended, TimedOut, OutOfCpu };

// The CPU time the worker may spend on one image, measured from the image's start: the
// kernel's limit counts the worker's whole life, which serves many images.
struct CpuBudget {
  clockid_t clock{};
  std::int64_t endNs = 0;  // on that clock
  bool known = false;
};

std::int64_t CpuNs(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return -1;
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Fills `buffer` from the pipe by `deadline`; Ended when the worker closed its end first.
// The budget is looked at at least once a second while the worker is waited for.
ReadResult ReadAll(int fd, void* buffer, std::size_t size, Clock::time_point deadline,
                   const CpuBudget* budget = nullptr) {
  char* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ReadResult::TimedOut;
    if (budget != nullptr && budget->known) {
      const std::int64_t used = CpuNs(budget->clock);
      if (used > budget->endNs) return ReadResult::OutOfCpu;
    }
    pollfd wait{fd, POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;  // the deadline is checked above
    if (ready < 0) return ReadResult::Ended;
    const ssize_t got = read(fd, bytes, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return ReadResult::Ended;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return ReadResult::Done;
}

// What the worker sends before each band, and exits with. Status words other than these
// and exits other than these come from a program that is not the decoding worker.
// For JPEG rows the worker answers first whether it can make them (kReady, or
// kReadyKeepingProfile when the JPEG is to carry the profile), or why not.
enum WorkerStatus : std::uint32_t {
  kBandFollows = 0,
  kDataBad = 1,
  kNoMemory = 2,
  kReady = 3,
  kReadyKeepingProfile = 4,
  kProfileBad = 5,
  kCannotConvert = 6,
  kImageDone = 7,  // after an image's last band, once the worker is ready for the next
};
// 1 is also what the sanitizers' runtime exits with when it catches jxrlib at fault.
enum WorkerExit { kExitDone = 0, kExitDecodeFailed = 1, kExitUsage = 2, kExitNoResources = 3, kExitUnconfined = 4 };

// The worker's bands on their way to standard output. Where that is a pipe, the pages of a
// band are handed to it (vmsplice) instead of being copied into it, which would cost the
// worker, whose decode is what the caller waits for, a copy of every pixel. The pipe then
// holds the buffer's own pages until the caller has read them, so a buffer is written
// again only once the pipe cannot still hold it: after enough later bands to fill the pipe
// on their own. Elsewhere (a file, a terminal) the bands are written as usual.
class BandSender {
 public:
  explicit BandSender(std::size_t bandBytes) : bandBytes_(RoundUp(bandBytes)) {
    const int pipeBytes = fcntl(1, F_GETPIPE_SZ);
    std::size_t buffers = 1;
    if (pipeBytes > 0) {
      const std::size_t pipePages = static_cast<std::size_t>(pipeBytes) / PageSize();
      // The bands written after a buffer's fill the pipe before it is used again.
      buffers = (pipePages + bandBytes_ / PageSize() - 1) / (bandBytes_ / PageSize()) + 1;
    }
    void* mapped = mmap(nullptr, bandBytes_ * buffers, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    buffers_ = static_cast<U8*>(mapped);
    count_ = buffers;
    splice_ = pipeBytes > 0;
  }
  // Bands still in the pipe keep their pages.
  ~BandSender() { munmap(buffers_, bandBytes_ * count_); }
  BandSender(const BandSender&) = delete;
  BandSender& operator=(const BandSender&) = delete;

  std::size_t BandBytes() const { return bandBytes_; }
  U8* NextBuffer() { return buffers_ + bandBytes_ * (next_++ % count_); }

  // The status word, then the band.
  bool Send(const U8* band, std::size_t size) {
    const std::uint32_t status = kBandFollows;
    if (!WriteAll(1, &status, sizeof status)) return false;
    while (splice_ && size > 0) {
      iovec piece{const_cast<U8*>(band), size};
      const ssize_t given = vmsplice(1, &piece, 1, 0);
      if (given < 0 && errno == EINTR) continue;
      if (given <= 0) {
        // Not a pipe after all: what is left is written.
        if (given < 0 && (errno == EINVAL || errno == EBADF || errno == ENOSYS)) break;
        return false;
      }
      band += given;
      size -= static_cast<std::size_t>(given);
    }
    return WriteAll(1, band, size);
  }

 private:
  static std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
  static std::size_t RoundUp(std::size_t size) { return (size + PageSize() - 1) / PageSize() * PageSize(); }

  std::size_t bandBytes_;
  U8* buffers_ = nullptr;
  std::size_t count_ = 1;
  std::size_t next_ = 0;
  bool splice_ = false;
};

// Converts and sends the worker's bands on a thread of its own while the worker's first
// thread decodes the next ones: the decoding thread fills one of kStoredBands buffers at a
// time and hands it over, waiting only while every one is still to be converted. What ends
// the decode early comes after the bands handed over before it, as it would on one thread:
// the decoding thread finishes the pipeline, which sends those, before it reports.
class BandPipeline {
 public:
  static constexpr std::uint32_t kStoredBands = 3;

  BandPipeline(JpegRowConversion& conversion, BandSender& sender, std::uint32_t storedStride, std::uint32_t stride)
      : conversion_(conversion),
        sender_(sender),
        storedStride_(storedStride),
        stride_(stride),
        storedBytes_(std::size_t{storedStride} * JxrDecoder::kBandRows),
        stored_(storedBytes_ * kStoredBands) {}
  ~BandPipeline() { Finish(); }
  BandPipeline(const BandPipeline&) = delete;
  BandPipeline& operator=(const BandPipeline&) = delete;

  // False when no thread can be had: the caller then converts and sends the bands itself.
  bool Start() { return thread_.Start([this] { Serve(); }); }

  std::size_t StoredBytes() const { return storedBytes_; }
  // The buffer to decode the next band into; null once the converting thread has stopped
  // on a failure, which Finish gives.
  U8* Free() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return stopped_ || filled_ < kStoredBands; });
    if (stopped_) return nullptr;
    return stored_.data() + storedBytes_ * ((first_ + filled_) % kStoredBands);
  }
  // The buffer Free gave holds the next band, `rows` rows.
  void Filled(std::uint32_t rows) {
    {
      std::lock_guard guard(lock_);
      rows_[(first_ + filled_) % kStoredBands] = rows;
      ++filled_;
    }
    changed_.notify_all();
  }
  // Once every band handed over is sent (or the converting thread stopped), ends that
  // thread; kBandFollows when it sent them all, else the status it stopped with.
  WorkerStatus Finish() {
    {
      std::lock_guard guard(lock_);
      closed_ = true;
    }
    changed_.notify_all();
    thread_.Join();
    return status_;
  }

 private:
  void Serve() {
    std::unique_lock guard(lock_);
    for (;;) {
      changed_.wait(guard, [this] { return closed_ || filled_ > 0; });
      if (filled_ == 0) return;
      const std::uint32_t slot = first_;
      const std::uint32_t rows = rows_[slot];
      guard.unlock();
      U8* band = sender_.NextBuffer();
      WorkerStatus status = kBandFollows;
      try {
        conversion_.Convert(stored_.data() + storedBytes_ * slot, storedStride_, band, stride_, rows);
      } catch (const std::bad_alloc&) {
        status = kNoMemory;
      } catch (...) {
        status = kDataBad;
      }
      // A caller gone has nothing left to hear, as on one thread.
      if (status == kBandFollows && !sender_.Send(band, std::size_t{stride_} * rows)) _exit(kExitDecodeFailed);
      guard.lock();
      if (status != kBandFollows) {
        status_ = status;
        stopped_ = true;
        changed_.notify_all();
        return;
      }
      first_ = (first_ + 1) % kStoredBands;
      --filled_;
      changed_.notify_all();
    }
  }

  JpegRowConversion& conversion_;
  BandSender& sender_;
  const std::uint32_t storedStride_;
  const std::uint32_t stride_;
  const std::size_t storedBytes_;
  std::vector<U8> stored_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::uint32_t first_ = 0;   // the next band to convert
  std::uint32_t filled_ = 0;  // bands decoded and not yet converted, from `first_`
  std::array<std::uint32_t, kStoredBands> rows_{};
  bool closed_ = false;   // no band will follow
  bool stopped_ = false;  // the converting thread stopped on a failure
  WorkerStatus status_ = kBandFollows;
  WorkerThread thread_;  // last: it ends before what it uses goes
};

// The tag table jxrlib reads: pixel format, image and (planar) alpha ranges, in tag
// order. No orientation: jxrlib then decodes the pixels as stored, which its banded
// decoding needs, and the caller carries the orientation on.
std::vector<U8> BuildTagTable(const JxrLayout& layout, std::uint32_t tableOffset) {
  const std::uint16_t entries = layout.planarAlpha ? 5 : 3;
  const std::uint32_t guidOffset = tableOffset + 2 + 12u * entries + 4;
  std::vector<U8> table;
  PutU16(table, entries);
  PutEntry(table, WMP_tagPixelFormat, WMP_typBYTE, 16, guidOffset);
  PutEntry(table, WMP_tagImageOffset, WMP_typLONG, 1, layout.imageOffset);
  PutEntry(table, WMP_tagImageByteCount, WMP_typLONG, 1, layout.imageSize);
  if (layout.planarAlpha) {
    PutEntry(table, WMP_tagAlphaOffset, WMP_typLONG, 1, layout.alphaOffset);
    PutEntry(table, WMP_tagAlphaByteCount, WMP_typLONG, 1, layout.alphaSize);
  }
  PutU32(table, 0);  // no further table
  // The pixel format, with its first three fields little-endian as in the file.
  GUID guid;
  std::memcpy(&guid, layout.pixelFormat.data(), sizeof guid);
  PutU32(table, guid.Data1);
  PutU16(table, guid.Data2);
  PutU16(table, guid.Data3);
  table.insert(table.end(), guid.Data4, guid.Data4 + 8);
  return table;
}

// The codestream's enumerated fields as plain numbers: a hostile header can put values
// there that no enumerator has, and loading those as the enum type is undefined.
template <typename Enum>
int Raw(const Enum& field) {
  static_assert(sizeof(Enum) == sizeof(int));
  int value;
  std::memcpy(&value, &field, sizeof value);
  return value;
}

// Tiles must start inside the image, in increasing order; jxrlib indexes its tile and
// macroblock arrays with these without checking.
bool TilesFit(const CWMIStrCodecParam& param, std::size_t width, std::size_t height) {
  const std::size_t columns = (width + 15) / 16, rows = (height + 15) / 16;
  if (param.cNumOfSliceMinus1V >= MAX_TILES || param.cNumOfSliceMinus1H >= MAX_TILES) return false;
  for (U32 i = 1; i <= param.cNumOfSliceMinus1V; ++i)
    if (param.uiTileX[i] <= param.uiTileX[i - 1]) return false;
  for (U32 i = 1; i <= param.cNumOfSliceMinus1H; ++i)
    if (param.uiTileY[i] <= param.uiTileY[i - 1]) return false;
  return param.uiTileX[param.cNumOfSliceMinus1V] < columns && param.uiTileY[param.cNumOfSliceMinus1H] < rows;
}

// The codec's internal colour formats each external format can be decoded from. Other
// pairings reach jxrlib's output code in cases it asserts on or reads planes it never
// allocated.
bool InternalFormatFits(int external, int depth, int internal) {
  switch (external) {
    case Y_ONLY:
      return internal == Y_ONLY;
    case CF_RGB:
      if (depth == BD_5 || depth == BD_565 || depth == BD_10)
        return internal == YUV_444 || internal == YUV_422 || internal == YUV_420;
      if (internal == YUV_422 || internal == YUV_420) return depth == BD_8;
      return internal == Y_ONLY || internal == YUV_444;
    case CMYK:
      return internal == CMYK;
    case CF_RGBE:
      return internal == YUV_444;
    case NCOMPONENT:
      // n-channel pixels coded as YCbCr would need the codec's colour transform on
      // channels that are not colours.
      return internal == NCOMPONENT;
    default:
      return false;
  }
}


// A jxrlib decoder over the data with its headers read and checked; it has decoded no
// pixel yet. The caller and the worker both make one, so both check the same things.
class Codestream {
 public:
  // The data in memory at `data`, or when that is null on `descriptor` from its start.
  Codestream(const U8* data, int descriptor, std::uint64_t size, const JxrLayout& layout,
             const JxrSizeLimits& limits) {
    file_.stream.Close = StreamClose;
    file_.stream.EOS = StreamEos;
    file_.stream.Read = StreamRead;
    file_.stream.Write = StreamWrite;
    file_.stream.SetPos = StreamSetPos;
    file_.stream.GetPos = StreamGetPos;
    file_.data = data;
    file_.descriptor = descriptor;
    file_.dataSize = size;
    file_.codestreams[0] = {layout.imageOffset, std::uint64_t{layout.imageOffset} + layout.imageSize};
    file_.codestreams[1] = layout.planarAlpha
                               ? std::pair<std::uint64_t, std::uint64_t>{layout.alphaOffset,
                                                                         std::uint64_t{layout.alphaOffset} + layout.alphaSize}
                               : file_.codestreams[0];
    const std::uint64_t tableOffset = (size + 3) & ~std::uint64_t{3};
    if (tableOffset > 0xFFFF0000u) throw JxrError(Kind::TooLarge, "file too large for 32-bit offsets");
    file_.tableOffset = static_cast<std::uint32_t>(tableOffset);
    file_.table = BuildTagTable(layout, file_.tableOffset);

    PKImageDecode* created = nullptr;
    if (Failed(PKImageDecode_Create_WMP(&created))) throw std::bad_alloc();
    decoder_.reset(created);
    if (Failed(decoder_->Initialize(decoder_.get(), &file_.stream)))
      throw JxrError(Kind::BadImage, "codestream header rejected");

    PKPixelInfo info{};
    info.pGUIDPixFmt = &decoder_->guidPixFormat;
    if (Failed(PixelFormatLookup(&info, LOOKUP_FORWARD)) || info.cfColorFormat == YUV_420 || info.cfColorFormat == YUV_422 || info.cfColorFormat == YUV_444)
      throw JxrError(Kind::UnsupportedFormat, "pixel format not decoded here");
    const bool hasAlpha = (info.grBit & PK_pixfmtHasAlpha) != 0;

    // The codestream must be laid out as the container's pixel format says: jxrlib sizes
    // its writes from the codestream but the caller sizes the buffer from the format.
    const CWMImageInfo& image = decoder_->WMP.wmiI;
    const CWMIStrCodecParam& param = decoder_->WMP.wmiSCP;
    if (Raw(image.cfColorFormat) != info.cfColorFormat || Raw(image.bdBitDepth) != info.bdBitDepth)
      throw JxrError(Kind::BadImage, "codestream does not match the pixel format");
    if (!InternalFormatFits(Raw(image.cfColorFormat), Raw(image.bdBitDepth), Raw(param.cfColorFormat)))
      throw JxrError(Kind::UnsupportedFormat, "codestream colour format not decoded here");
    // The format's channel count includes its alpha; the codestream's is colour only.
    if (info.cfColorFormat == NCOMPONENT && param.cChannel + (hasAlpha ? 1u : 0u) != info.cChannel)
      throw JxrError(Kind::BadImage, "codestream channels do not match the pixel format");
    if (Raw(param.sbSubband) >= SB_ISOLATED) throw JxrError(Kind::BadImage, "codestream cannot be decoded alone");
    if (image.cWidth == 0 || image.cHeight == 0) throw JxrError(Kind::BadImage, "empty image");
    if (image.cWidth > limits.maxWidth || image.cHeight > limits.maxHeight ||
        std::uint64_t{image.cWidth} * image.cHeight > limits.maxPixels)
      throw JxrError(Kind::TooLarge, "image larger than the limits");
    if (!TilesFit(param, image.cWidth, image.cHeight)) throw JxrError(Kind::BadImage, "tiles outside the image");
    width_ = static_cast<std::uint32_t>(image.cWidth);
    height_ = static_cast<std::uint32_t>(image.cHeight);

    CWMImageInfo peekInfo;
    CWMIStrCodecParam peekParam;
    file_.position = layout.imageOffset;
    // jxrlib writes interleaved alpha one sample past the colour samples whatever the pixel
    // format, so it may only be asked for where the format has room for it.
    if (!PeekHeader(peekInfo, peekParam)) throw JxrError(Kind::BadImage, "codestream header rejected");
    const bool interleavedAlpha = peekParam.uAlphaMode == 2;
    // jxrlib's decoder fails on every band of n-channel colour with interleaved alpha (the
    // colour alone decodes, the alpha never does), so such images are not taken at all
    // rather than printed with what their transparent parts hide.
    if (interleavedAlpha && info.cfColorFormat == NCOMPONENT)
      throw JxrError(Kind::UnsupportedFormat, "interleaved alpha with n-channel colour not decoded here");
    if (hasAlpha && decoder_->WMP.bHasAlpha) {
      // The alpha plane is decoded into the same rows, so it must be the same size and depth.
      file_.position = layout.alphaOffset;
      const bool read = PeekHeader(peekInfo, peekParam);
      if (!read || peekInfo.cWidth != image.cWidth || peekInfo.cHeight != image.cHeight ||
          Raw(peekInfo.bdBitDepth) != Raw(image.bdBitDepth) || Raw(peekParam.cfColorFormat) != Y_ONLY ||
          Raw(peekInfo.cfColorFormat) == CF_RGBE || peekParam.uAlphaMode != 0 ||
          Raw(peekParam.sbSubband) >= SB_ISOLATED || !TilesFit(peekParam, peekInfo.cWidth, peekInfo.cHeight))
        throw JxrError(Kind::BadImage, "alpha plane does not match the image");
    } else if (hasAlpha && !interleavedAlpha) {
      throw JxrError(Kind::BadImage, "pixel format with alpha but no alpha data");
    }
    decoder_->WMP.wmiSCP.uAlphaMode = hasAlpha ? 2 : 0;
    // Without an orientation entry jxrlib decodes as stored; make sure of it, since any
    // rotation makes its banded decoding fail.
    decoder_->WMP.wmiI.oOrientation = O_NONE;
    file_.position = layout.imageOffset;
  }

  Codestream(const Codestream&) = delete;
  Codestream& operator=(const Codestream&) = delete;

  std::uint32_t Width() const { return width_; }
  std::uint32_t Height() const { return height_; }
  // The first pixel row of each tile row, from the top (0 first).
  std::vector<std::uint32_t> TileRowTops() const {
    std::vector<std::uint32_t> tops;
    const CWMIStrCodecParam& param = decoder_->WMP.wmiSCP;
    for (U32 i = 0; i <= param.cNumOfSliceMinus1H; ++i) tops.push_back(static_cast<std::uint32_t>(param.uiTileY[i]) * 16);
    return tops;
  }

  // Decodes only rows [top, top + rows) from here on, with Decode's rows counted from `top`.
  // jxrlib decodes such a region exactly as those rows of the whole image; before the
  // first band only.
  void Region(std::uint32_t top, std::uint32_t rows) {
    decoder_->WMP.wmiI.cROILeftX = 0;
    decoder_->WMP.wmiI.cROIWidth = width_;
    decoder_->WMP.wmiI.cROITopY = top;
    decoder_->WMP.wmiI.cROIHeight = rows;
  }

  // The next band into `band`; false when jxrlib fails or has decoded bytes past the data.
  // jxrlib keeps its decoding state until the last band and frees only part of it then;
  // the worker that calls this exits right after.
  bool Decode(std::uint32_t top, std::uint32_t rows, U8* band, std::uint32_t stride) {
    const PKRect rect{0, static_cast<I32>(top), static_cast<I32>(width_), static_cast<I32>(rows)};
    return !Failed(decoder_->Copy(decoder_.get(), &rect, band, stride)) && !file_.readPastData && !file_.readFailed;
  }

 private:
  // Header of the codestream at the stream's position, read into copies so the decoder's
  // own state is left alone; asking for alpha tells whether it carries an alpha plane.
  bool PeekHeader(CWMImageInfo& info, CWMIStrCodecParam& param) {
    info = decoder_->WMP.wmiI;
    param = decoder_->WMP.wmiSCP;
    param.pWStream = &file_.stream;
    param.uAlphaMode = 2;
    return ImageStrDecGetInfo(&info, &param) == ICERR_OK;
  }

  struct Release {
    void operator()(PKImageDecode* decoder) const { decoder->Release(&decoder); }
  };

  VirtualFile file_;
  // Owned from its creation, so that a constructor that throws still releases it.
  std::unique_ptr<PKImageDecode, Release> decoder_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

bool ParseNumber(const char* text, std::uint64_t& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

// jxrlib's rows hold every channel of the widest image the stride has room for (within the
// limits); a format it does not know is counted as one-bit samples, the most a stride holds.
// The worker has not read the height yet: the limits bound it.
JxrWorkerDemand WorkerDemand(const JxrLayout& layout, const JxrSizeLimits& limits, std::uint64_t size,
                             std::uint32_t stride) {
  GUID format;
  std::memcpy(&format, layout.pixelFormat.data(), sizeof format);
  PKPixelInfo info{};
  info.pGUIDPixFmt = &format;
  std::uint64_t bits = 1, channels = 1;
  if (!Failed(PixelFormatLookup(&info, LOOKUP_FORWARD)) && info.cbitUnit > 0) {
    bits = info.cbitUnit;
    channels = std::max<std::uint64_t>(info.cChannel, 1);
  }
  const std::uint64_t width = std::min<std::uint64_t>(std::uint64_t{stride} * 8 / bits, limits.maxWidth);
  const std::uint64_t height = std::min<std::uint64_t>(limits.maxHeight, limits.maxPixels / std::max<std::uint64_t>(width, 1));
  return {size, std::uint64_t{stride} * JxrDecoder::kBandRows, width * channels, width * channels * height};
}

// The worker's whole environment. It reads none, so it gets none: nothing of the caller's
// (paths, preloads, locale) reaches the process that parses the job's bytes. The sanitizers'
// runtimes in a sanitized build read their options from there, and get those alone.
std::vector<std::string> WorkerEnvironment() {
  std::vector<std::string> variables;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kSanitized = true;
#elif defined(__has_feature)
  constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
  constexpr bool kSanitized = false;
#endif
  if (kSanitized)
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* value = std::getenv(name)) variables.push_back(std::string(name) + "=" + value);
  return variables;
}

// xps-jxr-worker in the folder of the library (or program) that holds this code, as an
// absolute path. The loader records the path it opened the library by, which is relative
// when it was found through a relative (or empty) LD_LIBRARY_PATH entry; resolved later,
// that path would name whatever lies there in the working directory of the moment.
std::string WorkerBesideThisCode() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&RunJxrWorker), &info) == 0 || info.dli_fname == nullptr) return {};
  const std::string loaded = info.dli_fname;
  const std::size_t slash = loaded.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : loaded.substr(0, slash);
  char* resolved = realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string path = resolved;
  std::free(resolved);
  if (path.back() != '/') path += '/';
  return path + kWorkerName;
}

// Resolved when the library is loaded, against the working directory the loader used.
const std::string g_defaultWorkerPath = WorkerBesideThisCode();

std::mutex g_workerPathLock;
std::string g_workerPath;
std::uint64_t g_workerPathSetting = 0;
std::atomic<std::int64_t> g_stallLimitMs{kDefaultJxrWorkerStallLimit.count()};

std::string WorkerPath() {
  std::lock_guard guard(g_workerPathLock);
  return g_workerPath.empty() ? g_defaultWorkerPath : g_workerPath;
}

// Counts the changes of the path: a worker started before one runs another executable.
std::uint64_t WorkerPathSetting() {
  std::lock_guard guard(g_workerPathLock);
  return g_workerPathSetting;
}

// Only a regular file that may be run is started; anything else there (a folder, a
// device, a pipe) is an installation fault.
bool IsRegularExecutable(const std::string& path) {
  struct stat info{};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Keeps a descriptor clear of 0, 1 and 2, which the worker's own descriptors replace.
int AboveStandard(int fd) {
  if (fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

}  // namespace

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
// The worker's code, libraries, jxrlib's fixed state and Little CMS's transform, with room to
// spare: a 16 x 16 decode runs in 7 MiB of address space, a 24 MP one in 10 MiB, and one of
// eight inks converted through its profile in 16 MiB.
constexpr std::uint64_t kAddressSpaceFloor = 64 * kMiB;
// jxrlib keeps macroblock rows of 32-bit coefficients for each channel: 150 to 170 bytes a
// sample of a row, measured from 6,000 to 16,000 pixels wide and with 3 to 8 channels.
constexpr std::uint64_t kBytesPerRowSample = 512;
// As many band buffers as the pipe holds bands, and one more; then the colour conversion's,
// which decodes into one while it converts another and a third waits.
constexpr std::uint64_t kBandBuffers = 6;
// Each of the worker's threads: its stack, the guard page below it and its thread-local
// storage, with room to spare.
constexpr std::uint64_t kThreadBytes = kWorkerThreadStackBytes + 64 * 1024;
// No decode the size limits let through needs more.
constexpr std::uint64_t kAddressSpaceCeiling = 4096 * kMiB;
// Generous, since the caller's stall limit guards wall time; this ends a decode that spins.
// Converting a 24 MP image of eight inks through its profile takes 41 s of CPU alone (0.2 us
// a sample), so the limit grows with the samples the image may have, at 1 us each.
constexpr std::uint64_t kCpuSecondsFloor = 60;
constexpr std::uint64_t kSamplesPerCpuSecond = 1'000'000;
constexpr std::uint64_t kCpuSecondsCeiling = 3600;

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) { return a + b < a ? ~std::uint64_t{0} : a + b; }
std::uint64_t SaturatingMultiply(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > ~std::uint64_t{0} / b ? ~std::uint64_t{0} : a * b;
}

}  // namespace

std::uint64_t JxrWorkerCpuSeconds(const JxrWorkerDemand& demand) {
  return std::min<std::uint64_t>(kCpuSecondsFloor + demand.samples / kSamplesPerCpuSecond, kCpuSecondsCeiling);
}

std::uint64_t JxrWorkerAddressSpace(const JxrWorkerDemand& demand) {
  std::uint64_t bytes = kAddressSpaceFloor;
  bytes = SaturatingAdd(bytes, demand.dataBytes);
  bytes = SaturatingAdd(bytes, SaturatingAdd(SaturatingMultiply(demand.bandBytes, kBandBuffers), kPipeBytes));
  bytes = SaturatingAdd(bytes, SaturatingMultiply(demand.rowSamples, kBytesPerRowSample));
  bytes = SaturatingAdd(bytes, std::uint64_t{kMaxWorkerThreads} * kThreadBytes);
  return std::min(bytes, kAddressSpaceCeiling);
}

namespace {

// Reads `size` bytes at `at` of `fd`; false when they are not all there.
bool ReadExactly(int fd, void* buffer, std::size_t size, std::uint64_t at) {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t got = pread(fd, bytes, size, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got, size -= static_cast<std::size_t>(got), at += static_cast<std::uint64_t>(got);
  }
  return true;
}

// What JPEG rows add to a decode's demand: the profile twice, as read and as Little CMS's
// own copy (the rows of either stride are in the demand's stride already).
JxrWorkerDemand DemandWithRows(JxrWorkerDemand demand, const JxrRows& rows) {
  if (rows.jpegLayout != JxrRows::kStored) demand.dataBytes += 2 * std::uint64_t{rows.profileSize};
  return demand;
}

}  // namespace

namespace {

// What the worker is asked for one image; the image's memory file comes with it.
struct WorkerRequest {
  std::array<std::uint8_t, 16> pixelFormat{};
  std::uint64_t size = 0;
  std::uint32_t imageOffset = 0;
  std::uint32_t imageSize = 0;
  std::uint32_t planarAlpha = 0;
  std::uint32_t alphaOffset = 0;
  std::uint32_t alphaSize = 0;
  std::uint32_t maxWidth = 0;
  std::uint32_t maxHeight = 0;
  std::uint64_t maxPixels = 0;
  std::uint32_t stride = 0;
  std::uint32_t jpegLayout = JxrRows::kStored;
  std::uint32_t profileOffset = 0;
  std::uint32_t profileSize = 0;
  std::uint32_t storedStride = 0;
  // The rows to decode: [top, top + rows) of the image; rows 0 for all from top.
  std::uint32_t regionTop = 0;
  std::uint32_t regionRows = 0;
};

// Where the worker's image descriptor lands: the lowest one free beside 0, 1 and 2.
constexpr int kImageDescriptor = 3;
// What jxrlib leaks decoding an image (the alpha plane's coder, with interleaved alpha)
// stays in a worker that serves many: after this many it is replaced.
constexpr unsigned kImagesPerWorker = 256;
// A worker confined for more than this many times an image's address space is not used
// for it: the image is to be bounded by limits sized from itself.
constexpr std::uint64_t kLooserLimitFactor = 2;
// A worker waiting for its next image spends no CPU time; one that spent more than this
// since it came back (its last image put away, with room to spare) is not used again.
constexpr std::int64_t kIdleCpuNs = 1'000'000'000;
// A worker's address space is rounded up to this, so that images of about one size (a
// page of small ones) share a worker rather than each need one a few bytes roomier.
constexpr std::uint64_t kAddressSpaceStep = 16 << 20;
// Idle workers a pool keeps; more are ended as they come back.
constexpr std::size_t kIdleWorkers = 8;
// The workers of every job in this process. Many jobs at once (a print server's) would
// otherwise each hold a worker, two descriptors and its limits' memory for every band of
// their tiled images and eight idle ones besides, until a job could not start the one worker
// its image needs and failed. Each image has its one worker; those for later bands are
// shared out among the process's images up to kProcessBandWorkers, and a worker that comes
// back while kProcessIdleWorkers are idle is ended.
constexpr std::uint64_t kProcessBandWorkers = 32;
constexpr std::uint64_t kProcessIdleWorkers = 32;
std::atomic<std::uint64_t> g_bandWorkersInUse{0};
std::atomic<std::uint64_t> g_idleWorkers{0};

// Up to `wanted` of the band workers; the number had.
std::uint64_t ReserveBandWorkers(std::uint64_t wanted) {
  std::uint64_t used = g_bandWorkersInUse.load();
  for (;;) {
    const std::uint64_t had = std::min(wanted, used < kProcessBandWorkers ? kProcessBandWorkers - used : 0);
    if (had == 0 || g_bandWorkersInUse.compare_exchange_weak(used, used + had)) return had;
  }
}

// Unique for the life of the process, unlike a thread's number.
std::uint64_t ThisThreadToken() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t token = next++;
  return token;
}

// A started worker, seen from the process that started it.
struct WorkerProcess {
  pid_t pid = -1;        // also its process group
  int requests = -1;     // the socket on its standard input
  int bands = -1;        // the read end of the pipe on its standard output
  JxrWorkerDemand demand{};  // what it was confined for
  std::uint64_t owner = 0;   // the thread that started it
  std::uint64_t path = 0;    // the setting of the executable it runs (WorkerPathSetting)
  clockid_t cpuClock{};
  bool cpuClockKnown = false;
  unsigned images = 0;      // images it was asked for
  bool finishing = false;   // its last image's kImageDone is still to be read
  std::int64_t idleSinceNs = 0;  // its CPU time when it came back to the pool

  bool Running() const { return pid > 0; }

  void Stop() {
    if (requests >= 0) close(requests);
    if (bands >= 0) close(bands);
    requests = bands = -1;
    if (pid > 0) {
      // The group first: until the worker is reaped its number cannot be taken again.
      kill(-pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid = -1;
  }

  // Whether it can take an image of `need`: its address space is sized for one no smaller
  // and not much larger, and the CPU time its life may still take covers the image's.
  bool Fits(const JxrWorkerDemand& need) const {
    const std::uint64_t space = JxrWorkerAddressSpace(demand), needed = JxrWorkerAddressSpace(need);
    if (space < needed || space / kLooserLimitFactor > needed || Spent()) return false;
    const std::int64_t used = CpuNs(cpuClock);
    return used >= 0 &&
           static_cast<std::uint64_t>(used) / 1'000'000'000 + 1 + JxrWorkerCpuSeconds(need) <= kJxrWorkerLifeCpuSeconds;
  }

  // Whether it may serve no image again: it has served its images, or it spent CPU time
  // while it waited, as a worker does not (one taken over by the image it served, spinning).
  bool Spent() const {
    if (images >= kImagesPerWorker || !cpuClockKnown) return true;
    const std::int64_t used = CpuNs(cpuClock);
    return used < 0 || used - idleSinceNs > kIdleCpuNs;
  }
};

}  // namespace

struct JxrWorkerPool::Shared {
  std::mutex lock;
  std::vector<WorkerProcess> idle;
  bool ended = false;  // End: no worker is kept any more
  std::atomic<std::uint64_t> started{0};

  ~Shared() {
    for (WorkerProcess& worker : idle) {
      worker.Stop();
      --g_idleWorkers;
    }
  }

  // An idle worker of this thread's that fits `need`, whose last image ended as it should.
  // Those of this thread's that may serve nothing again are ended on the way, rather than
  // left to the end of the job (spinning, some of them).
  WorkerProcess Take(const JxrWorkerDemand& need, Clock::time_point deadline) {
    const std::uint64_t owner = ThisThreadToken();
    // A pool outlives a change of the executable (a test's stand-in): a worker of another
    // one is not the worker asked for.
    const std::uint64_t path = WorkerPathSetting();
    EndSpent(owner);
    for (;;) {
      WorkerProcess worker;
      {
        std::lock_guard guard(lock);
        const auto found = std::find_if(idle.begin(), idle.end(), [&](const WorkerProcess& candidate) {
          return candidate.owner == owner && candidate.path == path && candidate.Fits(need);
        });
        if (found == idle.end()) return {};
        worker = *found;
        idle.erase(found);
        --g_idleWorkers;
      }
      if (!worker.finishing) return worker;
      std::uint32_t status = kDataBad;
      siginfo_t ended{};
      if (ReadAll(worker.bands, &status, sizeof status, deadline) == ReadResult::Done && status == kImageDone &&
          waitid(P_PID, static_cast<id_t>(worker.pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == 0) {
        worker.finishing = false;
        return worker;
      }
      // It did not end its last image as a worker does; that image was whole, so this
      // one just gets another worker.
      worker.Stop();
    }
  }

  void EndSpent(std::uint64_t owner) {
    std::vector<WorkerProcess> spent;
    {
      std::lock_guard guard(lock);
      for (auto it = idle.begin(); it != idle.end();) {
        if (it->owner != owner || !it->Spent()) {
          ++it;
          continue;
        }
        spent.push_back(*it);
        it = idle.erase(it);
        --g_idleWorkers;
      }
    }
    for (WorkerProcess& worker : spent) worker.Stop();
  }

  void Give(WorkerProcess worker) {
    // One that has served its images would wait, holding its descriptors and its place among
    // the idle, for an image it may not take.
    if (worker.images >= kImagesPerWorker) {
      worker.Stop();
      return;
    }
    worker.idleSinceNs = worker.cpuClockKnown ? CpuNs(worker.cpuClock) : 0;
    std::unique_lock guard(lock);
    if (ended) {
      guard.unlock();
      worker.Stop();
      return;
    }
    idle.push_back(worker);
    if (++g_idleWorkers > kProcessIdleWorkers || idle.size() > kIdleWorkers) {
      idle.front().Stop();
      idle.erase(idle.begin());
      --g_idleWorkers;
    }
  }
};

JxrWorkerPool::JxrWorkerPool() : shared_(std::make_unique<Shared>()) {}
JxrWorkerPool::~JxrWorkerPool() = default;

void JxrWorkerPool::End() noexcept {
  std::vector<WorkerProcess> ending;
  {
    std::lock_guard guard(shared_->lock);
    shared_->ended = true;
    ending.swap(shared_->idle);
  }
  for (WorkerProcess& worker : ending) {
    worker.Stop();
    --g_idleWorkers;
  }
}

std::uint64_t JxrWorkerPool::WorkersStarted() const { return shared_->started.load(); }

namespace {

// Starts a worker confined for `demand`, with the socket it takes requests on as its
// standard input and the pipe it sends bands on as its standard output; what it might
// print goes nowhere. Throws JxrError.
WorkerProcess StartWorker(const JxrWorkerDemand& demand) {
  // The setting before the path: one changed between them leaves a worker never reused.
  const std::uint64_t setting = WorkerPathSetting();
  const std::string path = WorkerPath();
  if (path.empty()) throw JxrError(Kind::WorkerMissing, "the decoding worker cannot be found");
  if (!IsRegularExecutable(path)) throw JxrError(Kind::WorkerMissing, "the decoding worker is not an executable file");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw JxrError(Kind::Resources, "no pipe for the decoding worker");
  fds[0] = AboveStandard(fds[0]);
  fds[1] = AboveStandard(fds[1]);
  int sockets[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) == 0) {
    sockets[0] = AboveStandard(sockets[0]);
    sockets[1] = AboveStandard(sockets[1]);
  }
  // Room for a band or two, so that the worker decodes ahead while this process encodes.
  if (fds[0] >= 0) fcntl(fds[0], F_SETPIPE_SZ, kPipeBytes);

  std::vector<std::string> args = {kWorkerName,
                                   std::to_string(getpid()),
                                   std::to_string(demand.dataBytes),
                                   std::to_string(demand.bandBytes),
                                   std::to_string(demand.rowSamples),
                                   std::to_string(demand.samples)};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = WorkerEnvironment();
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sockets[1], 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A group of its own, so that ending the group ends whatever the worker started too.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const bool opened = fds[0] >= 0 && fds[1] >= 0 && sockets[0] >= 0 && sockets[1] >= 0;
  const int spawned = opened ? posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data()) : EBADF;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (fds[1] >= 0) close(fds[1]);
  if (sockets[1] >= 0) close(sockets[1]);
  if (spawned != 0) {
    if (fds[0] >= 0) close(fds[0]);
    if (sockets[0] >= 0) close(sockets[0]);
    if (!opened) throw JxrError(Kind::Resources, "no pipe for the decoding worker");
    // An executable that is not there (or not one) is an installation fault, not a
    // shortage: say so rather than report memory that was never short.
    if (spawned == ENOENT || spawned == ENOTDIR || spawned == EACCES || spawned == ENOEXEC || spawned == ELOOP)
      throw JxrError(Kind::WorkerMissing, "the decoding worker is missing or cannot be run");
    throw JxrError(Kind::Resources, "the decoding worker could not be started");
  }
  WorkerProcess worker;
  worker.pid = pid;
  worker.requests = sockets[0];
  worker.bands = fds[0];
  worker.demand = demand;
  worker.owner = ThisThreadToken();
  worker.path = setting;
  worker.cpuClockKnown = clock_getcpuclockid(pid, &worker.cpuClock) == 0;
  return worker;
}

// Sends the request with the image's memory file; false when the worker is gone.
bool SendRequest(int socket, const WorkerRequest& request, int descriptor) {
  iovec data{const_cast<WorkerRequest*>(&request), sizeof request};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
  for (;;) {
    const ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    return sent == static_cast<ssize_t>(sizeof request);
  }
}

// One worker's share of an image decoded by several: the rows [top, end), read from its
// pipe as they come. The first band's rows go straight to the caller's buffer while a call
// waits for them; the others' are held until the caller reaches them.
struct BandShare {
  enum class Failure { None, Status, Closed, OutOfCpu };

  std::uint32_t top = 0;
  std::uint32_t end = 0;
  WorkerProcess worker;
  CpuBudget budget;
  std::uint32_t next = 0;  // the first row not yet received
  // Not cleared first: every byte is read from the pipe before it is handed on.
  std::unique_ptr<std::uint8_t[]> held;
  std::uint8_t* direct = nullptr;  // where the first band's next band goes, while asked for
  // The item being read: a status word, then the band it announces.
  std::uint32_t status = 0;
  std::size_t statusGot = 0;
  bool inBand = false;
  std::size_t bandGot = 0;
  Failure failure = Failure::None;
  std::uint32_t failedStatus = 0;

  bool Waiting() const { return failure == Failure::None && next < end && worker.Running(); }

  // Reads what the pipe holds now, up to the end of the band being read for the first share
  // (whose rows have nowhere to go between calls).
  void Pump(std::uint32_t stride, bool first) {
    while (Waiting()) {
      std::uint8_t* to;
      std::size_t want;
      const std::size_t bandBytes = std::size_t{stride} * std::min(JxrDecoder::kBandRows, end - next);
      if (!inBand) {
        to = reinterpret_cast<std::uint8_t*>(&status) + statusGot;
        want = sizeof status - statusGot;
      } else if (first) {
        if (direct == nullptr) return;
        to = direct + bandGot;
        want = bandBytes - bandGot;
      } else {
        if (!held) held.reset(new std::uint8_t[std::size_t{stride} * (end - top)]);
        to = held.get() + std::size_t{stride} * (next - top) + bandGot;
        want = bandBytes - bandGot;
      }
      const ssize_t got = read(worker.bands, to, want);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got <= 0) {
        failure = Failure::Closed;
        return;
      }
      if (!inBand) {
        statusGot += static_cast<std::size_t>(got);
        if (statusGot < sizeof status) continue;
        statusGot = 0;
        if (status != kBandFollows) {
          failure = Failure::Status;
          failedStatus = status;
          return;
        }
        inBand = true;
        bandGot = 0;
        if (first && direct == nullptr) return;
      } else {
        bandGot += static_cast<std::size_t>(got);
        if (bandGot < bandBytes) continue;
        inBand = false;
        next += std::min(JxrDecoder::kBandRows, end - next);
        if (first) {
          direct = nullptr;
          return;
        }
      }
    }
  }
};

std::mutex g_bandSettingsLock;
unsigned g_bandWorkers = 0;
std::uint64_t g_rowMemory = kDefaultJxrRowMemory;

// XPSFILTER_DECODING_WORKERS when it holds a number from 1 to 16 (for a host that cannot
// call the setting, and the benchmarks), else the processors this process may run on, at
// most eight.
unsigned DefaultBandWorkers() {
  if (const char* named = std::getenv("XPSFILTER_DECODING_WORKERS")) {
    char* end = nullptr;
    const unsigned long workers = std::strtoul(named, &end, 10);
    if (end != named && *end == '\0' && workers >= 1 && workers <= 16) return static_cast<unsigned>(workers);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  const int count = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<unsigned>(std::clamp(count, 1, 8));
}

}  // namespace

struct JxrDecoder::State {
  JxrInput input;
  JxrLayout layout;
  JxrSizeLimits limits{};
  std::shared_ptr<JxrWorkerPool> pool;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t nextTop = 0;
  bool failed = false;
  bool started = false;
  WorkerProcess worker;
  WorkerRequest request;
  bool reused = false;  // the worker came from the pool and has not answered this image yet
  CpuBudget budget;
  std::uint32_t stride = 0;
  JxrRows rows;
  std::uint32_t storedStride = 0;
  std::vector<std::uint32_t> tileTops;
  // An image of several tile rows decoded by several workers, one a band of tile rows;
  // empty when one worker (`worker`) decodes it all.
  std::vector<BandShare> shares;
  std::uint64_t bandWorkers = 0;  // of the process's kProcessBandWorkers, held for `shares`

  ~State() { StopWorker(); }

  // Where the image's bands start, each one macroblock row below a tile's top (a band that
  // starts at its tile's top would also decode the tile above, which the overlap filter
  // reaches into), balanced by rows; one start (0) for one worker. Fewer bands where the
  // rows the later ones hold until they are reached would exceed the memory allowed.
  // The band workers it may have are reserved (bandWorkers) until the image ends.
  std::vector<std::uint32_t> PlanBands(std::uint32_t bandStride) {
    unsigned most;
    std::uint64_t memory;
    {
      std::lock_guard guard(g_bandSettingsLock);
      most = g_bandWorkers != 0 ? g_bandWorkers : DefaultBandWorkers();
      memory = g_rowMemory;
    }
    if (most > 1 && tileTops.size() > 1)
      bandWorkers = ReserveBandWorkers(std::min<std::uint64_t>(most, tileTops.size()) - 1);
    const std::vector<std::uint32_t> starts = PlanBandsOf(bandStride, static_cast<unsigned>(1 + bandWorkers), memory);
    g_bandWorkersInUse -= bandWorkers - (starts.size() - 1);
    bandWorkers = starts.size() - 1;
    return starts;
  }

  std::vector<std::uint32_t> PlanBandsOf(std::uint32_t bandStride, unsigned most, std::uint64_t memory) const {
    for (unsigned n = std::min<std::size_t>(most, tileTops.size()); n >= 2; --n) {
      std::vector<std::uint32_t> starts{0};
      std::size_t tile = 1;
      for (unsigned j = 1; j < n; ++j) {
        const std::uint64_t target = std::uint64_t{height} * j / n;
        std::size_t best = 0;
        for (std::size_t i = tile; i < tileTops.size(); ++i) {
          const std::uint64_t start = std::uint64_t{tileTops[i]} + kBandRows;
          if (start >= height || start <= starts.back()) continue;
          if (best == 0 || (start > target ? start - target : target - start) <
                               (tileTops[best] + kBandRows > target ? tileTops[best] + kBandRows - target
                                                                    : target - tileTops[best] - kBandRows))
            best = i;
        }
        if (best == 0) break;
        starts.push_back(tileTops[best] + kBandRows);
        tile = best + 1;
      }
      if (starts.size() < 2) continue;
      if (std::uint64_t{height - starts[1]} * bandStride <= memory) return starts;
    }
    return {0};
  }

  [[noreturn]] void FailWith(Kind kind, const char* what) {
    failed = true;
    StopWorker();
    throw JxrError(kind, what);
  }

  // A worker of the pool's, or a new one, asked for this image.
  void StartImage(std::uint32_t bandStride, Clock::time_point deadline) {
    if (input.descriptor <= 2) FailWith(Kind::Resources, "no memory file holds the data");
    const JxrWorkerDemand demand =
        DemandWithRows(WorkerDemand(layout, limits, input.size, std::max(bandStride, storedStride)), rows);
    request = WorkerRequest{};
    request.pixelFormat = layout.pixelFormat;
    request.size = input.size;
    request.imageOffset = layout.imageOffset;
    request.imageSize = layout.imageSize;
    request.planarAlpha = layout.planarAlpha ? 1 : 0;
    request.alphaOffset = layout.alphaOffset;
    request.alphaSize = layout.alphaSize;
    request.maxWidth = limits.maxWidth;
    request.maxHeight = limits.maxHeight;
    request.maxPixels = limits.maxPixels;
    request.stride = bandStride;
    request.jpegLayout = rows.jpegLayout;
    request.profileOffset = rows.profileOffset;
    request.profileSize = rows.profileSize;
    request.storedStride = storedStride;
    stride = bandStride;
    started = true;
    // What the caller is handed is held: rows of the band stride.
    const std::vector<std::uint32_t> starts = PlanBands(bandStride);
    if (starts.size() > 1 && StartShares(starts, demand, deadline)) return;
    if (pool) {
      worker = pool->shared().Take(demand, deadline);
      if (worker.Running() && !Ask(request)) worker.Stop();
      reused = worker.Running();
    }
    StartFresh(demand, deadline);
  }

  // A worker for each band, each asked for its rows. False when a band's worker could not
  // be started for want of descriptors or processes (many jobs at once), with none left:
  // the image is then one worker's, as it would be had it one tile row, rather than failed.
  bool StartShares(const std::vector<std::uint32_t>& starts, const JxrWorkerDemand& demand,
                   Clock::time_point deadline) {
    shares.resize(starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
      BandShare& share = shares[i];
      share.top = share.next = starts[i];
      share.end = i + 1 < starts.size() ? starts[i + 1] : height;
      WorkerRequest asked = request;
      asked.regionTop = share.top;
      asked.regionRows = share.end - share.top;
      if (pool) {
        share.worker = pool->shared().Take(demand, deadline);
        if (share.worker.Running() && !AskWorker(share.worker, share.budget, asked)) share.worker.Stop();
      }
      if (!share.worker.Running()) {
        try {
          share.worker = StartWorker(Roomy(demand));
        } catch (const JxrError& error) {
          StopWorker();
          shares.clear();
          if (error.kind() == Kind::Resources) return false;
          failed = true;
          throw;
        }
        if (pool) ++pool->shared().started;
        if (!AskWorker(share.worker, share.budget, asked)) {
          failed = true;
          const WorkerProcess ended = share.worker;
          share.worker = WorkerProcess{};
          for (BandShare& other : shares) other.worker.Stop();
          shares.clear();
          worker = ended;
          FailForEnd(deadline);
        }
      }
    }
    return true;
  }

  JxrWorkerDemand Roomy(const JxrWorkerDemand& demand) const {
    JxrWorkerDemand roomy = demand;
    const std::uint64_t space = JxrWorkerAddressSpace(demand);
    if (pool) roomy.dataBytes += (space + kAddressSpaceStep - 1) / kAddressSpaceStep * kAddressSpaceStep - space;
    return roomy;
  }

  // A new worker for the request, unless one has it already.
  void StartFresh(const JxrWorkerDemand& demand, Clock::time_point deadline) {
    if (!worker.Running()) {
      try {
        // Room for images a little larger, as data the worker may hold.
        worker = StartWorker(Roomy(demand));
      } catch (const JxrError&) {
        failed = true;
        throw;
      }
      if (pool) ++pool->shared().started;
      // One that cannot take the request has ended: how, says why.
      if (!Ask(request)) FailForEnd(deadline);
    }
  }

  bool Ask(const WorkerRequest& request) { return AskWorker(worker, budget, request); }

  // The image's own CPU time, not the worker's whole life's, is measured from now.
  bool AskWorker(WorkerProcess& asked, CpuBudget& share, const WorkerRequest& request) {
    share.known = asked.cpuClockKnown;
    if (share.known) {
      share.clock = asked.cpuClock;
      const std::int64_t now = CpuNs(asked.cpuClock);
      share.known = now >= 0;
      const JxrWorkerDemand own =
          DemandWithRows(WorkerDemand(layout, limits, input.size, std::max(stride, storedStride)), rows);
      share.endNs = now + static_cast<std::int64_t>(JxrWorkerCpuSeconds(own)) * 1'000'000'000;
    }
    ++asked.images;
    return SendRequest(asked.requests, request, input.descriptor);
  }

  // Reads from the worker what the image needs next. A worker of the pool's that ends
  // before it answers at all died while it waited (or as it was handed over): the request
  // goes to a new one.
  ReadResult Read(void* buffer, std::size_t size, Clock::time_point deadline) {
    ReadResult read = ReadAll(worker.bands, buffer, size, deadline, &budget);
    if (read == ReadResult::Ended && reused) {
      reused = false;
      worker.Stop();
      const JxrWorkerDemand demand =
          DemandWithRows(WorkerDemand(layout, limits, input.size, std::max(stride, storedStride)), rows);
      StartFresh(demand, deadline);
      read = ReadAll(worker.bands, buffer, size, deadline, &budget);
    }
    reused = false;
    return read;
  }

  // What the worker answered to JPEG rows: whether the JPEG carries the profile, or why not.
  bool Ready(std::uint32_t status) {
    switch (status) {
      case kReady:
        return false;
      case kReadyKeepingProfile:
        return true;
      case kProfileBad:
        FailWith(Kind::BadImage, "colour profile rejected");
      case kCannotConvert:
        FailWith(Kind::UnsupportedFormat, "the pixels cannot take the JPEG's layout");
      default:
        FailForStatus(status);
    }
  }

  // A status in place of a band.
  [[noreturn]] void FailForStatus(std::uint32_t status) {
    if (status == kDataBad) FailWith(Kind::BadImage, "codestream data rejected");
    if (status == kNoMemory) FailWith(Kind::Resources, "the decoding worker ran out of memory");
    FailWith(Kind::WorkerMissing, "the decoding worker answered as no decoding worker does");
  }

  // The next band from the band's worker it lies in: the first band's into `buffer` as it
  // comes, a later one's from what it has sent ahead. While it waits, every worker's pipe
  // is read, so that all decode at once; a share's failure fails the image once the rows
  // before it are delivered, as one worker's would.
  void DecodeShareBand(std::uint8_t* buffer, std::uint32_t rowsWanted, Clock::time_point deadline) {
    std::size_t k = 0;
    while (k + 1 < shares.size() && shares[k + 1].top <= nextTop) ++k;
    BandShare& wanted = shares[k];
    const std::size_t bytes = std::size_t{stride} * rowsWanted;
    if (k == 0) wanted.direct = buffer;
    const auto arrived = [&] { return wanted.next >= nextTop + rowsWanted; };
    std::vector<pollfd> waits;
    for (;;) {
      for (std::size_t i = 0; i < shares.size(); ++i) shares[i].Pump(stride, i == 0);
      if (arrived() || wanted.failure != BandShare::Failure::None || !wanted.worker.Running()) break;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        wanted.direct = nullptr;
        FailWith(Kind::BadImage, "the decoding worker stalled");
      }
      waits.clear();
      for (std::size_t i = 0; i < shares.size(); ++i) {
        BandShare& share = shares[i];
        if (!share.Waiting() || (i == 0 && share.direct == nullptr && share.inBand)) continue;
        // A share that spent its image's CPU time is ended; its failure waits its turn.
        if (share.budget.known && CpuNs(share.budget.clock) > share.budget.endNs) {
          share.failure = BandShare::Failure::OutOfCpu;
          share.worker.Stop();
          continue;
        }
        waits.push_back({share.worker.bands, POLLIN, 0});
      }
      if (waits.empty()) continue;
      const int ready = poll(waits.data(), waits.size(), static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
      if (ready < 0 && errno != EINTR) FailWith(Kind::Resources, "the decoding workers cannot be waited for");
    }
    wanted.direct = nullptr;
    if (!arrived()) {
      switch (wanted.failure) {
        case BandShare::Failure::Status:
          FailForStatus(wanted.failedStatus);
        case BandShare::Failure::OutOfCpu:
          FailWith(Kind::BadImage, "the decoding worker used up its CPU time on the data");
        default:
          FailForEndOf(wanted.worker, deadline);
      }
    }
    if (k > 0) {
      std::memcpy(buffer, wanted.held.get() + std::size_t{stride} * (nextTop - wanted.top), bytes);
      // A band's rows are let go once the caller has them all.
      if (nextTop + rowsWanted >= wanted.end) wanted.held.reset();
    }
  }

  [[noreturn]] void FailForRead(ReadResult read, Clock::time_point deadline) {
    if (read == ReadResult::TimedOut) FailWith(Kind::BadImage, "the decoding worker stalled");
    if (read == ReadResult::OutOfCpu) FailWith(Kind::BadImage, "the decoding worker used up its CPU time on the data");
    FailForEnd(deadline);
  }

  // The image is whole: the worker goes back to the pool, to say it is ready for another
  // once it has put this one away.
  void FinishImage() {
    for (BandShare& share : shares) {
      if (pool && share.worker.Running()) {
        fcntl(share.worker.bands, F_SETFL, fcntl(share.worker.bands, F_GETFL) & ~O_NONBLOCK);
        share.worker.finishing = true;
        pool->shared().Give(share.worker);
        share.worker = WorkerProcess{};
      }
    }
    if (pool && worker.Running()) {
      worker.finishing = true;
      pool->shared().Give(worker);
      worker = WorkerProcess{};
    }
    StopWorker();
  }

  // The worker closed its pipe before the band was whole: why, from how it ended. Waits
  // for it to end until `deadline` without reaping it, so that its process group is
  // still its own when StopWorker ends it.
  [[noreturn]] void FailForEnd(Clock::time_point deadline) { FailForEndOf(worker, deadline); }

  [[noreturn]] void FailForEndOf(const WorkerProcess& worker, Clock::time_point deadline) {
    siginfo_t ended{};
    for (;;) {
      ended.si_pid = 0;
      if (waitid(P_PID, static_cast<id_t>(worker.pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR)
        break;
      if (ended.si_pid != 0) break;
      if (Clock::now() >= deadline) FailWith(Kind::BadImage, "the decoding worker stalled");
      timespec pause{0, 1'000'000};
      nanosleep(&pause, nullptr);
    }
    if (ended.si_pid == 0) FailWith(Kind::BadImage, "the decoding worker ended unseen");
    if (ended.si_code == CLD_KILLED || ended.si_code == CLD_DUMPED)
      FailWith(Kind::BadImage, "the decoding worker died decoding the data");
    switch (ended.si_status) {
      case kExitDecodeFailed:
        FailWith(Kind::BadImage, "the decoding worker failed on the data");
      case kExitNoResources:
        FailWith(Kind::Resources, "the decoding worker ran out of resources");
      case kExitUnconfined:
        // Lasting, as an installation fault is: the system does not let it confine itself.
        FailWith(Kind::WorkerMissing, "the decoding worker cannot confine itself, so it decodes nothing");
      default:
        // 0 without the image, 126 and 127 (the program or its libraries cannot be
        // started), or arguments it does not take: not a working decoding worker.
        FailWith(Kind::WorkerMissing, "the decoding worker ended without the image");
    }
  }

  void StopWorker() {
    worker.Stop();
    for (BandShare& share : shares) share.worker.Stop();
    g_bandWorkersInUse -= bandWorkers;
    bandWorkers = 0;
  }
};

JxrDecoder::JxrDecoder(JxrInput input, const JxrLayout& layout, const JxrSizeLimits& limits,
                       std::shared_ptr<JxrWorkerPool> workers)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  const Codestream headers(input.bytes, -1, input.size, layout, limits);
  s.width = headers.Width();
  s.height = headers.Height();
  s.tileTops = headers.TileRowTops();
  s.input = std::move(input);
  s.layout = layout;
  s.limits = limits;
  s.pool = std::move(workers);
}

JxrDecoder::~JxrDecoder() = default;

std::uint32_t JxrDecoder::Width() const { return state_->width; }
std::uint32_t JxrDecoder::Height() const { return state_->height; }
std::uint32_t JxrDecoder::NextBandTop() const { return state_->nextTop; }

bool JxrDecoder::Start(const JxrRows& rows, std::uint32_t stride, std::uint32_t storedStride) {
  State& s = *state_;
  if (s.failed) throw JxrError(Kind::BadImage, "decoding failed earlier");
  if (s.started || s.nextTop > 0) throw std::logic_error("the decode has started already");
  s.rows = rows;
  s.storedStride = rows.jpegLayout == JxrRows::kStored ? stride : storedStride;
  s.StartImage(stride, Clock::now() + JxrWorkerStallLimit());
  // Taking an idle worker waits for its last image's done word, up to the limit: the answers
  // have the whole limit from here, or a worker that withheld that word would fail this image.
  const Clock::time_point deadline = Clock::now() + JxrWorkerStallLimit();
  bool carry = false;
  if (s.shares.empty()) {
    if (rows.jpegLayout == JxrRows::kStored) return false;
    std::uint32_t status = kDataBad;
    const ReadResult read = s.Read(&status, sizeof status, deadline);
    if (read != ReadResult::Done) s.FailForRead(read, deadline);
    return s.Ready(status);
  }
  // Each band's worker answers as one worker would; the first that cannot fails the image,
  // and so does one whose rows are made for a JPEG that carries the profile where the
  // others' are not, or the other way round: all read the same profile, so only one taken
  // over by the data answers otherwise.
  for (BandShare& share : s.shares) {
    if (rows.jpegLayout != JxrRows::kStored) {
      std::uint32_t status = kDataBad;
      const ReadResult read = ReadAll(share.worker.bands, &status, sizeof status, deadline, &share.budget);
      if (read == ReadResult::Ended) s.FailForEndOf(share.worker, deadline);
      if (read != ReadResult::Done) s.FailForRead(read, deadline);
      const bool keeps = s.Ready(status);
      if (&share != &s.shares.front() && keeps != carry)
        s.FailWith(Kind::BadImage, "the decoding workers disagree on the colour profile");
      carry = keeps;
    }
    fcntl(share.worker.bands, F_SETFL, fcntl(share.worker.bands, F_GETFL) | O_NONBLOCK);
  }
  return carry;
}

void JxrDecoder::DecodeNextBand(std::uint8_t* buffer, std::uint32_t stride) {
  State& s = *state_;
  if (s.failed) throw JxrError(Kind::BadImage, "decoding failed earlier");
  if (s.nextTop >= s.height) throw std::logic_error("no band left to decode");
  if (!s.started)
    Start(JxrRows{}, stride, stride);
  else if (stride != s.stride)
    throw std::logic_error("the stride changed between bands");
  // The worker must deliver this band within the limit from now; the time this process
  // spends between bands, or starting the worker, is not the worker's.
  const Clock::time_point deadline = Clock::now() + JxrWorkerStallLimit();
  const std::uint32_t rows = std::min(kBandRows, s.height - s.nextTop);
  if (!s.shares.empty()) {
    s.DecodeShareBand(buffer, rows, deadline);
    s.nextTop += rows;
    if (s.nextTop >= s.height) s.FinishImage();
    return;
  }
  std::uint32_t status = kDataBad;
  ReadResult read = s.Read(&status, sizeof status, deadline);
  if (read == ReadResult::Done && status == kBandFollows)
    read = s.Read(buffer, std::size_t{stride} * rows, deadline);
  else if (read == ReadResult::Done && status == kDataBad)
    s.FailWith(Kind::BadImage, "codestream data rejected");
  else if (read == ReadResult::Done && status == kNoMemory)
    s.FailWith(Kind::Resources, "the decoding worker ran out of memory");
  else if (read == ReadResult::Done)
    s.FailWith(Kind::WorkerMissing, "the decoding worker answered as no decoding worker does");
  if (read != ReadResult::Done) s.FailForRead(read, deadline);
  s.nextTop += rows;
  if (s.nextTop >= s.height) s.FinishImage();
}

void SetJxrWorkerPath(std::string path) {
  std::lock_guard guard(g_workerPathLock);
  g_workerPath = std::move(path);
  ++g_workerPathSetting;
}

void SetJxrWorkerStallLimit(std::chrono::milliseconds limit) { g_stallLimitMs = limit.count(); }

std::chrono::milliseconds JxrWorkerStallLimit() { return std::chrono::milliseconds(g_stallLimitMs.load()); }

void SetJxrBandWorkers(unsigned workers) {
  std::lock_guard guard(g_bandSettingsLock);
  g_bandWorkers = workers;
}

unsigned JxrBandWorkers() {
  std::lock_guard guard(g_bandSettingsLock);
  return g_bandWorkers;
}

void SetJxrRowMemory(std::uint64_t bytes) {
  std::lock_guard guard(g_bandSettingsLock);
  g_rowMemory = bytes;
}

std::uint64_t JxrRowMemory() {
  std::lock_guard guard(g_bandSettingsLock);
  return g_rowMemory;
}

// The conversion into JPEG rows is linked into the worker's program alone, with Little CMS;
// in the library that the printing process loads it is absent, and this is null.
[[gnu::weak]] std::unique_ptr<JpegRowConversion> MakeJpegRowConversionForImage(
    const std::array<std::uint8_t, 16>& pixelFormat, std::uint8_t jpegLayout, std::uint32_t width, std::uint32_t height,
    std::span<const std::uint8_t> profile, unsigned threads);

namespace {

// Receives the next request and its memory file, which lands on kImageDescriptor; false
// when the socket ended (the caller is done with the worker). A request of another shape
// ends the worker as one given arguments it does not take.
bool ReceiveRequest(WorkerRequest& request) {
  iovec data{&request, sizeof request};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = recvmsg(0, &message, 0);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return false;
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  int descriptor = -1;
  if (header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
      header->cmsg_len == CMSG_LEN(sizeof(int)))
    std::memcpy(&descriptor, CMSG_DATA(header), sizeof descriptor);
  if (got != static_cast<ssize_t>(sizeof request) || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
      descriptor != kImageDescriptor)
    _exit(kExitUsage);
  return true;
}

void DecodeImage(const WorkerRequest& request, unsigned processors);

}  // namespace

// The worker: requests on standard input, the bands on standard output, a status word
// before each (and one that says why, in place of the band that failed, after which it
// exits). It checks the headers again itself, and exits by _exit, so that nothing of what
// jxrlib leaves behind is looked at.
int RunJxrWorker(int argc, char** argv, JxrWorkerConfinement confine) {
  std::uint64_t n[5];
  if (argc != 6) return kExitUsage;
  for (int i = 0; i < 5; ++i)
    if (!ParseNumber(argv[1 + i], n[i])) return kExitUsage;
  // Ended with the process that started it, however that ends; one already gone has
  // nothing to ask.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != static_cast<pid_t>(n[0])) _exit(kExitNoResources);
  const JxrWorkerDemand demand{n[1], n[2], n[3], n[4]};
  // Little CMS stamps the profiles it makes with the time, for which the C library loads the
  // time zone once, from a file: loaded now, since the confined worker may open none.
  tzset();
  // The processors a costly conversion may share, asked now: the C library may read a file
  // for it, which the confined worker may not.
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  // Nothing of any image has been read yet; from here on the worker may only decode.
  if (!confine(demand)) _exit(kExitUnconfined);
  WorkerRequest request;
  while (ReceiveRequest(request)) {
    DecodeImage(request, processors);
    close(kImageDescriptor);
    const std::uint32_t done = kImageDone;
    if (!WriteAll(1, &done, sizeof done)) _exit(kExitDecodeFailed);
  }
  _exit(kExitDone);
}

namespace {

// One image, whole or the region asked for; on any failure the worker says why and exits.
void DecodeImage(const WorkerRequest& request, unsigned processors) {
  JxrLayout layout;
  layout.pixelFormat = request.pixelFormat;
  layout.imageOffset = request.imageOffset;
  layout.imageSize = request.imageSize;
  layout.planarAlpha = request.planarAlpha != 0;
  layout.alphaOffset = request.alphaOffset;
  layout.alphaSize = request.alphaSize;
  const JxrSizeLimits limits{request.maxWidth, request.maxHeight, request.maxPixels};
  const std::uint32_t stride = request.stride;
  // JPEG rows are decoded as stored, `storedStride` apart, and converted from there.
  JxrRows rows;
  rows.jpegLayout = static_cast<std::uint8_t>(request.jpegLayout);
  rows.profileOffset = request.profileOffset;
  rows.profileSize = request.profileSize;
  const std::uint32_t storedStride = request.storedStride;
  const std::uint64_t size = request.size;
  const bool converting = rows.jpegLayout != JxrRows::kStored;
  if (stride == 0 || stride > 0xFFFFFFFFu / JxrDecoder::kBandRows || request.jpegLayout > 0xFF ||
      storedStride == 0 || storedStride > 0xFFFFFFFFu / JxrDecoder::kBandRows ||
      (!converting && storedStride != stride) || (converting && MakeJpegRowConversionForImage == nullptr) || size == 0 ||
      request.regionTop % JxrDecoder::kBandRows != 0)
    _exit(kExitUsage);

  const auto fail = [](WorkerStatus status) {
    WriteAll(1, &status, sizeof status);
    _exit(status == kNoMemory ? kExitNoResources : kExitDecodeFailed);
  };
  try {
    Codestream codestream(nullptr, kImageDescriptor, size, layout, limits);
    // The rows asked for: all, or a region of whole bands from its top.
    std::uint32_t top = 0, end = codestream.Height();
    if (request.regionRows != 0) {
      if (request.regionTop >= codestream.Height() || request.regionRows > codestream.Height() - request.regionTop)
        fail(kDataBad);
      top = request.regionTop;
      end = top + request.regionRows;
      if (top != 0 || end != codestream.Height()) codestream.Region(top, request.regionRows);
    }
    std::unique_ptr<JpegRowConversion> conversion;
    std::vector<U8> stored;  // the band as decoded, where it is converted into the one sent
    if (converting) {
      std::vector<U8> profile(rows.profileSize);
      if (std::uint64_t{rows.profileOffset} + rows.profileSize > size ||
          !ReadExactly(kImageDescriptor, profile.data(), profile.size(), rows.profileOffset))
        fail(kDataBad);
      try {
        // The rows this worker converts decide whether a grid precalculated from a profile of
        // many inks pays for itself.
        conversion = MakeJpegRowConversionForImage(layout.pixelFormat, rows.jpegLayout, codestream.Width(), end - top,
                                                   profile, processors);
      } catch (const JxrError& error) {
        fail(error.kind() == Kind::UnsupportedFormat ? kCannotConvert : kProfileBad);
      }
      const std::uint32_t rowBytes = conversion->StoredRowBytes();
      if (rowBytes == 0 || rowBytes > storedStride) fail(kDataBad);
      // Rows the JPEG takes as stored are decoded straight into the band that is sent.
      if (!conversion->IsCopy() || storedStride != stride) stored.resize(std::size_t{storedStride} * JxrDecoder::kBandRows);
      const std::uint32_t ready = conversion->CarriesProfile() ? kReadyKeepingProfile : kReady;
      if (!WriteAll(1, &ready, sizeof ready)) _exit(kExitDecodeFailed);
    }
    BandSender sender(std::size_t{stride} * JxrDecoder::kBandRows);
    // Rows to convert are converted while the next band decodes, where a thread can be had.
    if (!stored.empty()) {
      BandPipeline pipeline(*conversion, sender, storedStride, stride);
      if (pipeline.Start()) {
        stored = {};
        for (std::uint32_t row = top; row < end; row += JxrDecoder::kBandRows) {
          const std::uint32_t count = std::min(JxrDecoder::kBandRows, end - row);
          U8* decoded = pipeline.Free();
          if (decoded == nullptr) break;
          // Bilevel pixels are merged into what the buffer holds, so it must start clear.
          std::memset(decoded, 0, pipeline.StoredBytes());
          if (!codestream.Decode(row - top, count, decoded, storedStride)) {
            const WorkerStatus stopped = pipeline.Finish();
            fail(stopped != kBandFollows ? stopped : kDataBad);
          }
          pipeline.Filled(count);
        }
        const WorkerStatus ended = pipeline.Finish();
        if (ended != kBandFollows) fail(ended);
        return;
      }
    }
    for (std::uint32_t row = top; row < end; row += JxrDecoder::kBandRows) {
      const std::uint32_t count = std::min(JxrDecoder::kBandRows, end - row);
      U8* band = sender.NextBuffer();
      U8* decoded = stored.empty() ? band : stored.data();
      // Bilevel pixels are merged into what the buffer holds, so it must start clear.
      std::memset(decoded, 0, stored.empty() ? sender.BandBytes() : stored.size());
      if (!codestream.Decode(row - top, count, decoded, storedStride)) fail(kDataBad);
      if (!stored.empty()) conversion->Convert(decoded, storedStride, band, stride, count);
      if (!sender.Send(band, std::size_t{stride} * count)) _exit(kExitDecodeFailed);
    }
  } catch (const std::bad_alloc&) {
    fail(kNoMemory);
  } catch (...) {
    fail(kDataBad);
  }
}

}  // namespace

}  // namespace platform::imaging
