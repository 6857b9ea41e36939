// The one file that includes jxrlib: a bounded stream, a rewritten tag table and banded decoding.
#include "JxrDecoder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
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

// A band that takes longer than this to arrive means the decoding process is stuck.
constexpr int kBandTimeoutMs = 60'000;

// Stands for the file jxrlib reads: the caller's bytes, except that the header points at a
// tag table of our own past the end of the data, holding only entries already checked. So
// none of jxrlib's metadata parsing (with its live assertions) ever sees the file's table.
// Reads never go past the data: what lies beyond reads as zeros, which jxrlib's readers
// (that ignore short reads) take without running off their buffers.
struct VirtualFile {
  WMPStream stream;  // first member: jxrlib calls back with a pointer to it
  const std::vector<U8>* data = nullptr;
  std::uint32_t tableOffset = 0;
  std::vector<U8> table;
  std::uint64_t position = 0;

  static VirtualFile* From(WMPStream* stream) { return reinterpret_cast<VirtualFile*>(stream); }
  std::uint64_t End() const { return std::uint64_t{tableOffset} + table.size(); }

  void Read(U8* out, std::size_t size) {
    std::memset(out, 0, size);
    const std::uint64_t begin = position;
    const std::uint64_t end = begin + size < begin ? ~std::uint64_t{0} : begin + size;
    position = end;
    const std::uint64_t dataSize = data->size();
    if (begin < dataSize) {
      const std::uint64_t count = std::min<std::uint64_t>(end, dataSize) - begin;
      std::memcpy(out, data->data() + begin, static_cast<std::size_t>(count));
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

bool ReadAll(int fd, void* buffer, std::size_t size) {
  char* bytes = static_cast<char*>(buffer);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBandTimeoutMs);
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{fd, POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = read(fd, bytes, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // the process ended before the band did
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

void PutU16(std::vector<U8>& out, std::uint32_t value) {
  out.push_back(static_cast<U8>(value));
  out.push_back(static_cast<U8>(value >> 8));
}
void PutU32(std::vector<U8>& out, std::uint32_t value) {
  PutU16(out, value & 0xFFFF);
  PutU16(out, value >> 16);
}
void PutEntry(std::vector<U8>& out, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
  PutU16(out, tag);
  PutU16(out, type);
  PutU32(out, count);
  PutU32(out, value);
}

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
bool InternalFormatFits(COLORFORMAT external, BITDEPTH_BITS depth, COLORFORMAT internal) {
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
    default:
      return false;
  }
}

}  // namespace

struct JxrDecoder::State {
  std::shared_ptr<const std::vector<U8>> data;
  VirtualFile file;
  PKImageDecode* decoder = nullptr;  // headers only: this process decodes no pixels
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t nextTop = 0;
  bool failed = false;
  pid_t worker = -1;
  int pipe = -1;
  std::uint32_t stride = 0;

  ~State() {
    StopWorker();
    if (decoder != nullptr) decoder->Release(&decoder);
  }

  [[noreturn]] void FailWith(Kind kind, const char* what) {
    failed = true;
    throw JxrError(kind, what);
  }

  // Header of the codestream at the stream's position, read into copies so the decoder's
  // own state is left alone. `alphaMode` 2 asks whether it carries an alpha plane.
  bool PeekHeader(CWMImageInfo& info, CWMIStrCodecParam& param, U8 alphaMode) {
    info = decoder->WMP.wmiI;
    param = decoder->WMP.wmiSCP;
    param.pWStream = &file.stream;
    param.uAlphaMode = alphaMode;
    return ImageStrDecGetInfo(&info, &param) == ICERR_OK;
  }

  void StartWorker(std::uint32_t bandStride) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) FailWith(Kind::Resources, "no pipe for the decoding process");
    const pid_t pid = fork();
    if (pid < 0) {
      close(fds[0]);
      close(fds[1]);
      FailWith(Kind::Resources, "the decoding process could not be started");
    }
    if (pid == 0) {
      close(fds[0]);
      RunWorker(fds[1], bandStride);
    }
    close(fds[1]);
    worker = pid;
    pipe = fds[0];
    stride = bandStride;
  }

  // The child: decodes every band in order and writes each after a status word. It runs
  // on the copy of this process that fork made, so it only uses what the headers left
  // ready, and leaves by _exit, running no handler of the parent's.
  [[noreturn]] void RunWorker(int fd, std::uint32_t bandStride) {
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(signal, SIG_DFL);
    const std::size_t bandBytes = (std::size_t{bandStride} * kBandRows + 127) / 128 * 128;
    auto* band = static_cast<U8*>(std::aligned_alloc(128, bandBytes));
    if (band == nullptr) _exit(2);
    for (std::uint32_t top = 0; top < height; top += kBandRows) {
      const std::uint32_t rows = std::min(kBandRows, height - top);
      // Bilevel pixels are merged into what the buffer holds, so it must start clear.
      std::memset(band, 0, bandBytes);
      const PKRect rect{0, static_cast<I32>(top), static_cast<I32>(width), static_cast<I32>(rows)};
      const std::uint32_t status = Failed(decoder->Copy(decoder, &rect, band, bandStride)) ? 1 : 0;
      if (!WriteAll(fd, &status, sizeof status) || status != 0) _exit(1);
      if (!WriteAll(fd, band, std::size_t{bandStride} * rows)) _exit(1);
    }
    _exit(0);
  }

  void StopWorker() {
    if (pipe >= 0) close(pipe);
    pipe = -1;
    if (worker > 0) {
      kill(worker, SIGKILL);
      while (waitpid(worker, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    worker = -1;
  }
};

JxrDecoder::JxrDecoder(std::shared_ptr<const std::vector<std::uint8_t>> data, const JxrLayout& layout,
                       const JxrSizeLimits& limits)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  VirtualFile& file = s.file;
  file.stream.Close = StreamClose;
  file.stream.EOS = StreamEos;
  file.stream.Read = StreamRead;
  file.stream.Write = StreamWrite;
  file.stream.SetPos = StreamSetPos;
  file.stream.GetPos = StreamGetPos;
  s.data = std::move(data);
  file.data = s.data.get();
  const std::uint64_t tableOffset = (std::uint64_t{file.data->size()} + 3) & ~std::uint64_t{3};
  if (tableOffset > 0xFFFF0000u) throw JxrError(Kind::TooLarge, "file too large for 32-bit offsets");
  file.tableOffset = static_cast<std::uint32_t>(tableOffset);
  file.table = BuildTagTable(layout, file.tableOffset);

  if (Failed(PKImageDecode_Create_WMP(&s.decoder))) throw std::bad_alloc();
  PKImageDecode* decoder = s.decoder;
  if (Failed(decoder->Initialize(decoder, &file.stream))) s.FailWith(Kind::BadImage, "codestream header rejected");

  PKPixelInfo info{};
  info.pGUIDPixFmt = &decoder->guidPixFormat;
  if (Failed(PixelFormatLookup(&info, LOOKUP_FORWARD)) || info.cfColorFormat == NCOMPONENT ||
      info.cfColorFormat == YUV_420 || info.cfColorFormat == YUV_422 || info.cfColorFormat == YUV_444)
    s.FailWith(Kind::UnsupportedFormat, "pixel format not decoded here");
  const bool hasAlpha = (info.grBit & PK_pixfmtHasAlpha) != 0;

  // The codestream must be laid out as the container's pixel format says: jxrlib sizes
  // its writes from the codestream but the caller sizes the buffer from the format.
  const CWMImageInfo& image = decoder->WMP.wmiI;
  const CWMIStrCodecParam& param = decoder->WMP.wmiSCP;
  if (image.cfColorFormat != info.cfColorFormat || image.bdBitDepth != info.bdBitDepth)
    s.FailWith(Kind::BadImage, "codestream does not match the pixel format");
  if (!InternalFormatFits(image.cfColorFormat, image.bdBitDepth, param.cfColorFormat))
    s.FailWith(Kind::UnsupportedFormat, "codestream colour format not decoded here");
  if (param.sbSubband == SB_ISOLATED) s.FailWith(Kind::BadImage, "codestream cannot be decoded alone");
  if (image.cWidth == 0 || image.cHeight == 0) s.FailWith(Kind::BadImage, "empty image");
  if (image.cWidth > limits.maxWidth || image.cHeight > limits.maxHeight ||
      std::uint64_t{image.cWidth} * image.cHeight > limits.maxPixels)
    throw JxrError(Kind::TooLarge, "image larger than the limits");
  if (!TilesFit(param, image.cWidth, image.cHeight)) s.FailWith(Kind::BadImage, "tiles outside the image");
  s.width = static_cast<std::uint32_t>(image.cWidth);
  s.height = static_cast<std::uint32_t>(image.cHeight);

  CWMImageInfo peekInfo;
  CWMIStrCodecParam peekParam;
  file.position = layout.imageOffset;
  // jxrlib writes interleaved alpha one sample past the colour samples whatever the pixel
  // format, so it may only be asked for where the format has room for it.
  if (!s.PeekHeader(peekInfo, peekParam, 2)) s.FailWith(Kind::BadImage, "codestream header rejected");
  const bool interleavedAlpha = peekParam.uAlphaMode == 2;
  if (hasAlpha && decoder->WMP.bHasAlpha) {
    // The alpha plane is decoded into the same rows, so it must be the same size and depth.
    file.position = layout.alphaOffset;
    const bool read = s.PeekHeader(peekInfo, peekParam, 2);
    file.position = layout.imageOffset;
    if (!read || peekInfo.cWidth != image.cWidth || peekInfo.cHeight != image.cHeight ||
        peekInfo.bdBitDepth != image.bdBitDepth || peekParam.cfColorFormat != Y_ONLY ||
        peekInfo.cfColorFormat == CF_RGBE || peekParam.uAlphaMode != 0 || peekParam.sbSubband == SB_ISOLATED ||
        !TilesFit(peekParam, peekInfo.cWidth, peekInfo.cHeight))
      s.FailWith(Kind::BadImage, "alpha plane does not match the image");
  } else if (hasAlpha && !interleavedAlpha) {
    s.FailWith(Kind::BadImage, "pixel format with alpha but no alpha data");
  }
  decoder->WMP.wmiSCP.uAlphaMode = hasAlpha ? 2 : 0;
  // Without an orientation entry jxrlib decodes as stored; make sure of it, since any
  // rotation makes its banded decoding fail.
  decoder->WMP.wmiI.oOrientation = O_NONE;
  file.position = layout.imageOffset;
}

JxrDecoder::~JxrDecoder() = default;

std::uint32_t JxrDecoder::Width() const { return state_->width; }
std::uint32_t JxrDecoder::Height() const { return state_->height; }
std::uint32_t JxrDecoder::NextBandTop() const { return state_->nextTop; }

void JxrDecoder::DecodeNextBand(std::uint8_t* buffer, std::uint32_t stride) {
  State& s = *state_;
  if (s.failed) throw JxrError(Kind::BadImage, "decoding failed earlier");
  if (s.nextTop >= s.height) throw std::logic_error("no band left to decode");
  if (s.worker < 0)
    s.StartWorker(stride);
  else if (stride != s.stride)
    throw std::logic_error("the stride changed between bands");
  const std::uint32_t rows = std::min(kBandRows, s.height - s.nextTop);
  std::uint32_t status = 1;
  if (!ReadAll(s.pipe, &status, sizeof status) || status != 0 ||
      !ReadAll(s.pipe, buffer, std::size_t{stride} * rows)) {
    s.StopWorker();
    s.FailWith(Kind::BadImage, "codestream data rejected");
  }
  s.nextTop += rows;
  if (s.nextTop >= s.height) s.StopWorker();
}

}  // namespace platform::imaging
