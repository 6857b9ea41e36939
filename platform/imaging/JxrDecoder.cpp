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

enum class ReadResult { Done, Ended, TimedOut };

// Fills `buffer` from the pipe by `deadline`; Ended when the worker closed its end first.
ReadResult ReadAll(int fd, void* buffer, std::size_t size, Clock::time_point deadline) {
  char* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ReadResult::TimedOut;
    pollfd wait{fd, POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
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
  BandSender(const BandSender&) = delete;
  BandSender& operator=(const BandSender&) = delete;
  // The worker exits with _exit, which unmaps this; bands still in the pipe keep their pages.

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

std::string HexOf(const std::array<std::uint8_t, 16>& bytes) {
  std::string hex;
  char digits[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    hex += digits;
  }
  return hex;
}

bool ParseHex(const char* text, std::array<std::uint8_t, 16>& bytes) {
  if (std::strlen(text) != 32) return false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned value;
    if (std::sscanf(text + 2 * i, "%2x", &value) != 1) return false;
    bytes[i] = static_cast<std::uint8_t>(value);
  }
  return true;
}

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
std::atomic<std::int64_t> g_stallLimitMs{kDefaultJxrWorkerStallLimit.count()};

std::string WorkerPath() {
  std::lock_guard guard(g_workerPathLock);
  return g_workerPath.empty() ? g_defaultWorkerPath : g_workerPath;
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

struct JxrDecoder::State {
  JxrInput input;
  JxrLayout layout;
  JxrSizeLimits limits{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t nextTop = 0;
  bool failed = false;
  pid_t worker = -1;  // also the worker's process group
  int fromWorker = -1;  // the read end of the worker's pipe
  std::uint32_t stride = 0;
  JxrRows rows;
  std::uint32_t storedStride = 0;

  ~State() { StopWorker(); }

  [[noreturn]] void FailWith(Kind kind, const char* what) {
    failed = true;
    StopWorker();
    throw JxrError(kind, what);
  }

  // The worker gets the memory file with the data on its standard input and sends the
  // bands on its standard output; what it might print goes nowhere.
  void StartWorker(std::uint32_t bandStride) {
    const std::string path = WorkerPath();
    if (path.empty()) FailWith(Kind::WorkerMissing, "the decoding worker cannot be found");
    if (!IsRegularExecutable(path)) FailWith(Kind::WorkerMissing, "the decoding worker is not an executable file");
    if (input.descriptor <= 2) FailWith(Kind::Resources, "no memory file holds the data");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) FailWith(Kind::Resources, "no pipe for the decoding worker");
    fds[0] = AboveStandard(fds[0]);
    fds[1] = AboveStandard(fds[1]);
    // Room for a band or two, so that the worker decodes ahead while this process encodes.
    if (fds[0] >= 0) fcntl(fds[0], F_SETPIPE_SZ, kPipeBytes);

    std::vector<std::string> args = {kWorkerName,
                                     HexOf(layout.pixelFormat),
                                     std::to_string(input.size),
                                     std::to_string(layout.imageOffset),
                                     std::to_string(layout.imageSize),
                                     std::to_string(layout.planarAlpha ? 1 : 0),
                                     std::to_string(layout.alphaOffset),
                                     std::to_string(layout.alphaSize),
                                     std::to_string(limits.maxWidth),
                                     std::to_string(limits.maxHeight),
                                     std::to_string(limits.maxPixels),
                                     std::to_string(bandStride),
                                     std::to_string(rows.jpegLayout),
                                     std::to_string(rows.profileOffset),
                                     std::to_string(rows.profileSize),
                                     std::to_string(storedStride)};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = WorkerEnvironment();
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input.descriptor, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A group of its own, so that ending the group ends whatever the worker started too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int spawned = fds[0] >= 0 && fds[1] >= 0
                            ? posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data())
                            : EBADF;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (fds[1] >= 0) close(fds[1]);
    if (spawned != 0) {
      if (fds[0] >= 0) close(fds[0]);
      // An executable that is not there (or not one) is an installation fault, not a
      // shortage: say so rather than report memory that was never short.
      if (spawned == ENOENT || spawned == ENOTDIR || spawned == EACCES || spawned == ENOEXEC || spawned == ELOOP)
        FailWith(Kind::WorkerMissing, "the decoding worker is missing or cannot be run");
      FailWith(Kind::Resources, "the decoding worker could not be started");
    }
    worker = pid;
    fromWorker = fds[0];
    stride = bandStride;
  }

  // The worker closed its pipe before the band was whole: why, from how it ended. Waits
  // for it to end until `deadline` without reaping it, so that its process group is
  // still its own when StopWorker ends it.
  [[noreturn]] void FailForEnd(Clock::time_point deadline) {
    siginfo_t ended{};
    for (;;) {
      ended.si_pid = 0;
      if (waitid(P_PID, static_cast<id_t>(worker), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR)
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
    if (fromWorker >= 0) close(fromWorker);
    fromWorker = -1;
    if (worker > 0) {
      // The group first: until the worker is reaped its number cannot be taken again.
      kill(-worker, SIGKILL);
      while (waitpid(worker, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    worker = -1;
  }
};

JxrDecoder::JxrDecoder(JxrInput input, const JxrLayout& layout, const JxrSizeLimits& limits)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  const Codestream headers(input.bytes, -1, input.size, layout, limits);
  s.width = headers.Width();
  s.height = headers.Height();
  s.input = std::move(input);
  s.layout = layout;
  s.limits = limits;
}

JxrDecoder::~JxrDecoder() = default;

std::uint32_t JxrDecoder::Width() const { return state_->width; }
std::uint32_t JxrDecoder::Height() const { return state_->height; }
std::uint32_t JxrDecoder::NextBandTop() const { return state_->nextTop; }

bool JxrDecoder::Start(const JxrRows& rows, std::uint32_t stride, std::uint32_t storedStride) {
  State& s = *state_;
  if (s.failed) throw JxrError(Kind::BadImage, "decoding failed earlier");
  if (s.worker >= 0 || s.nextTop > 0) throw std::logic_error("the decode has started already");
  const Clock::time_point deadline = Clock::now() + JxrWorkerStallLimit();
  s.rows = rows;
  s.storedStride = rows.jpegLayout == JxrRows::kStored ? stride : storedStride;
  s.StartWorker(stride);
  if (rows.jpegLayout == JxrRows::kStored) return false;
  std::uint32_t status = kDataBad;
  const ReadResult read = ReadAll(s.fromWorker, &status, sizeof status, deadline);
  if (read == ReadResult::TimedOut) s.FailWith(Kind::BadImage, "the decoding worker stalled");
  if (read == ReadResult::Ended) s.FailForEnd(deadline);
  switch (status) {
    case kReady:
      return false;
    case kReadyKeepingProfile:
      return true;
    case kProfileBad:
      s.FailWith(Kind::BadImage, "colour profile rejected");
    case kCannotConvert:
      s.FailWith(Kind::UnsupportedFormat, "the pixels cannot take the JPEG's layout");
    case kDataBad:
      s.FailWith(Kind::BadImage, "codestream data rejected");
    case kNoMemory:
      s.FailWith(Kind::Resources, "the decoding worker ran out of memory");
    default:
      s.FailWith(Kind::WorkerMissing, "the decoding worker answered as no decoding worker does");
  }
}

void JxrDecoder::DecodeNextBand(std::uint8_t* buffer, std::uint32_t stride) {
  State& s = *state_;
  if (s.failed) throw JxrError(Kind::BadImage, "decoding failed earlier");
  if (s.nextTop >= s.height) throw std::logic_error("no band left to decode");
  // The worker must deliver this band within the limit from now; the time this process
  // spends between bands is not the worker's.
  const Clock::time_point deadline = Clock::now() + JxrWorkerStallLimit();
  if (s.worker < 0)
    Start(JxrRows{}, stride, stride);
  else if (stride != s.stride)
    throw std::logic_error("the stride changed between bands");
  const std::uint32_t rows = std::min(kBandRows, s.height - s.nextTop);
  std::uint32_t status = kDataBad;
  ReadResult read = ReadAll(s.fromWorker, &status, sizeof status, deadline);
  if (read == ReadResult::Done && status == kBandFollows)
    read = ReadAll(s.fromWorker, buffer, std::size_t{stride} * rows, deadline);
  else if (read == ReadResult::Done && status == kDataBad)
    s.FailWith(Kind::BadImage, "codestream data rejected");
  else if (read == ReadResult::Done && status == kNoMemory)
    s.FailWith(Kind::Resources, "the decoding worker ran out of memory");
  else if (read == ReadResult::Done)
    s.FailWith(Kind::WorkerMissing, "the decoding worker answered as no decoding worker does");
  if (read == ReadResult::TimedOut) s.FailWith(Kind::BadImage, "the decoding worker stalled");
  if (read == ReadResult::Ended) s.FailForEnd(deadline);
  s.nextTop += rows;
  if (s.nextTop >= s.height) s.StopWorker();
}

void SetJxrWorkerPath(std::string path) {
  std::lock_guard guard(g_workerPathLock);
  g_workerPath = std::move(path);
}

void SetJxrWorkerStallLimit(std::chrono::milliseconds limit) { g_stallLimitMs = limit.count(); }

std::chrono::milliseconds JxrWorkerStallLimit() { return std::chrono::milliseconds(g_stallLimitMs.load()); }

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

// The conversion into JPEG rows is linked into the worker's program alone, with Little CMS;
// in the library that the printing process loads it is absent, and this is null.
[[gnu::weak]] std::unique_ptr<JpegRowConversion> MakeJpegRowConversion(const std::array<std::uint8_t, 16>& pixelFormat,
                                                                       std::uint8_t jpegLayout, std::uint32_t width,
                                                                       std::span<const std::uint8_t> profile,
                                                                       unsigned threads);

// The worker: the data on standard input, the bands on standard output, a status word
// before each (and one that says why, in place of the band that failed). It checks the
// headers again itself and exits by _exit, so that nothing of what jxrlib leaves behind
// is looked at.
int RunJxrWorker(int argc, char** argv, JxrWorkerConfinement confine) {
  JxrLayout layout;
  std::uint64_t size;
  std::uint64_t n[13];
  if (argc != 16 || !ParseHex(argv[1], layout.pixelFormat) || !ParseNumber(argv[2], size)) return kExitUsage;
  for (int i = 0; i < 13; ++i)
    if (!ParseNumber(argv[3 + i], n[i])) return kExitUsage;
  layout.imageOffset = static_cast<std::uint32_t>(n[0]);
  layout.imageSize = static_cast<std::uint32_t>(n[1]);
  layout.planarAlpha = n[2] != 0;
  layout.alphaOffset = static_cast<std::uint32_t>(n[3]);
  layout.alphaSize = static_cast<std::uint32_t>(n[4]);
  const JxrSizeLimits limits{static_cast<std::uint32_t>(n[5]), static_cast<std::uint32_t>(n[6]), n[7]};
  const std::uint32_t stride = static_cast<std::uint32_t>(n[8]);
  if (stride == 0 || n[8] > 0xFFFFFFFFull / JxrDecoder::kBandRows) return kExitUsage;
  // JPEG rows are decoded as stored, `storedStride` apart, and converted from there.
  JxrRows rows;
  rows.jpegLayout = static_cast<std::uint8_t>(n[9]);
  rows.profileOffset = static_cast<std::uint32_t>(n[10]);
  rows.profileSize = static_cast<std::uint32_t>(n[11]);
  const std::uint32_t storedStride = static_cast<std::uint32_t>(n[12]);
  const bool converting = rows.jpegLayout != JxrRows::kStored;
  if (n[9] > 0xFF || n[10] > 0xFFFFFFFFull || n[11] > 0xFFFFFFFFull || storedStride == 0 ||
      n[12] > 0xFFFFFFFFull / JxrDecoder::kBandRows || (!converting && storedStride != stride) ||
      (converting && MakeJpegRowConversion == nullptr))
    return kExitUsage;

  const auto fail = [](WorkerStatus status) {
    WriteAll(1, &status, sizeof status);
    _exit(status == kNoMemory ? kExitNoResources : kExitDecodeFailed);
  };
  // The memory file may be longer than the data (a memory stream's room to grow).
  struct stat info{};
  if (fstat(0, &info) != 0 || size == 0 || static_cast<std::uint64_t>(info.st_size) < size) _exit(kExitNoResources);
  // Little CMS stamps the profiles it makes with the time, for which the C library loads the
  // time zone once, from a file: loaded now, since the confined worker may open none.
  if (converting) tzset();
  // The processors a costly conversion may share, asked now: the C library may read a file
  // for it, which the confined worker may not.
  const unsigned processors = converting ? std::max(1u, std::thread::hardware_concurrency()) : 1u;
  // Nothing of the image has been read yet; from here on the worker may only decode.
  const JxrWorkerDemand demand = DemandWithRows(WorkerDemand(layout, limits, size, std::max(stride, storedStride)), rows);
  if (!confine(demand)) _exit(kExitUnconfined);
  try {
    Codestream codestream(nullptr, 0, size, layout, limits);
    std::unique_ptr<JpegRowConversion> conversion;
    std::vector<U8> stored;  // the band as decoded, where it is converted into the one sent
    if (converting) {
      std::vector<U8> profile(rows.profileSize);
      if (std::uint64_t{rows.profileOffset} + rows.profileSize > size ||
          !ReadExactly(0, profile.data(), profile.size(), rows.profileOffset))
        fail(kDataBad);
      try {
        conversion =
            MakeJpegRowConversion(layout.pixelFormat, rows.jpegLayout, codestream.Width(), profile, processors);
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
        for (std::uint32_t top = 0; top < codestream.Height(); top += JxrDecoder::kBandRows) {
          const std::uint32_t count = std::min(JxrDecoder::kBandRows, codestream.Height() - top);
          U8* decoded = pipeline.Free();
          if (decoded == nullptr) break;
          // Bilevel pixels are merged into what the buffer holds, so it must start clear.
          std::memset(decoded, 0, pipeline.StoredBytes());
          if (!codestream.Decode(top, count, decoded, storedStride)) {
            const WorkerStatus stopped = pipeline.Finish();
            fail(stopped != kBandFollows ? stopped : kDataBad);
          }
          pipeline.Filled(count);
        }
        const WorkerStatus ended = pipeline.Finish();
        if (ended != kBandFollows) fail(ended);
        _exit(kExitDone);
      }
    }
    for (std::uint32_t top = 0; top < codestream.Height(); top += JxrDecoder::kBandRows) {
      const std::uint32_t count = std::min(JxrDecoder::kBandRows, codestream.Height() - top);
      U8* band = sender.NextBuffer();
      U8* decoded = stored.empty() ? band : stored.data();
      // Bilevel pixels are merged into what the buffer holds, so it must start clear.
      std::memset(decoded, 0, stored.empty() ? sender.BandBytes() : stored.size());
      if (!codestream.Decode(top, count, decoded, storedStride)) fail(kDataBad);
      if (!stored.empty()) conversion->Convert(decoded, storedStride, band, stride, count);
      if (!sender.Send(band, std::size_t{stride} * count)) _exit(kExitDecodeFailed);
    }
  } catch (const std::bad_alloc&) {
    fail(kNoMemory);
  } catch (...) {
    fail(kDataBad);
  }
  _exit(kExitDone);
}

}  // namespace platform::imaging
