// Makes HD Photo fixtures with jxrlib's encoder library and edits their tag tables.
#include "ImagingTestFixtures.h"

#include <cstring>
#include <stdexcept>
#include <string>

extern "C" {
#include <JXRGlue.h>
}
#undef min
#undef max

// GCC says so with a macro, clang with a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define XPS_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define XPS_LEAK_CHECKED 1
#endif
#endif
#if defined(XPS_LEAK_CHECKED)
#include <sanitizer/lsan_interface.h>
#endif

namespace imaging_test {

// The sanitizer keeps a count of disables for the running thread, so pauses may nest as long as
// each disable gets its own enable. `paused_` remembers whether this object took part, and without
// the sanitizer nothing else happens.
JxrlibLeakPause::JxrlibLeakPause(bool pause) : paused_(pause) {
#if defined(XPS_LEAK_CHECKED)
  if (paused_) __lsan_disable();
#endif
}

JxrlibLeakPause::~JxrlibLeakPause() {
#if defined(XPS_LEAK_CHECKED)
  // An enable with no disable before it makes the sanitizer abort, hence the same test as in the
  // constructor.
  if (paused_) __lsan_enable();
#endif
}
namespace {

// A memory file with one cursor for reading and writing. From() turns the pointer jxrlib passes
// back into the whole object.
struct GrowingStream {
  WMPStream stream;  // first member: jxrlib calls back with a pointer to it
  std::vector<U8> bytes;
  size_t position = 0;
  static GrowingStream* From(WMPStream* s) { return reinterpret_cast<GrowingStream*>(s); }
};

// Frees nothing: EncodeHdPhoto still copies `bytes` and deletes the stream itself.
ERR Close(WMPStream**) { return WMP_errSuccess; }
Bool Eos(WMPStream* s) { return GrowingStream::From(s)->position >= GrowingStream::From(s)->bytes.size(); }
ERR Read(WMPStream* s, void* buffer, size_t size) {
  GrowingStream* g = GrowingStream::From(s);
  // A read past the end fails whole, with no bytes copied and the cursor left where it was.
  if (g->position + size > g->bytes.size()) return WMP_errFileIO;
  std::memcpy(buffer, g->bytes.data() + g->position, size);
  g->position += size;
  return WMP_errSuccess;
}
ERR Write(WMPStream* s, const void* data, size_t size) {
  GrowingStream* g = GrowingStream::From(s);
  // Grows only when the write ends past the end, so going back to patch earlier bytes keeps the
  // size. After a seek beyond the end the gap becomes zeros: 10 bytes, cursor at 12, 4 bytes
  // written gives 16, with bytes 10 and 11 zero.
  if (g->position + size > g->bytes.size()) g->bytes.resize(g->position + size);
  std::memcpy(g->bytes.data() + g->position, data, size);
  g->position += size;
  return WMP_errSuccess;
}
ERR SetPos(WMPStream* s, size_t position) {
  GrowingStream::From(s)->position = position;
  return WMP_errSuccess;
}
ERR GetPos(WMPStream* s, size_t* position) {
  *position = GrowingStream::From(s)->position;
  return WMP_errSuccess;
}

std::uint16_t Get16(const std::vector<std::uint8_t>& f, std::size_t at) {
  return static_cast<std::uint16_t>(f[at] | (f[at + 1] << 8));
}
// Little-endian: 78 56 34 12 reads as 0x12345678. The upper half is widened before the shift,
// which would otherwise run into the sign bit of an int. `at` + 3 must lie inside the file.
std::uint32_t Get32(const std::vector<std::uint8_t>& f, std::size_t at) {
  return Get16(f, at) | (std::uint32_t{Get16(f, at + 2)} << 16);
}
void Put16(std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v) {
  f[at] = static_cast<std::uint8_t>(v);
  f[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v) {
  Put16(f, at, v & 0xFFFF);
  Put16(f, at + 2, v >> 16);
}

}  // namespace

std::vector<std::uint8_t> EncodeHdPhoto(const HdPhotoSpec& spec) {
  GUID format;
  std::memcpy(&format, spec.pixelFormat.data(), sizeof format);
  PKPixelInfo info{};
  info.pGUIDPixFmt = &format;
  if (Failed(PixelFormatLookup(&info, LOOKUP_FORWARD))) throw std::invalid_argument("jxrlib does not know the pixel format");

  CWMIStrCodecParam param{};
  param.bVerbose = FALSE;
  switch (info.cfColorFormat) {
    case Y_ONLY:
    case CMYK:
    case NCOMPONENT:
      param.cfColorFormat = info.cfColorFormat;
      break;
    default:
      param.cfColorFormat = YUV_444;
  }
  // Negative means keep the choice made above; 0 can't mean that, being gray.
  if (spec.internalColor >= 0) param.cfColorFormat = static_cast<COLORFORMAT>(spec.internalColor);
  param.bdBitDepth = BD_LONG;
  param.bfBitstreamFormat = FREQUENCY;
  param.bProgressiveMode = TRUE;
  param.olOverlap = OL_ONE;
  param.sbSubband = SB_ALL;
  param.uAlphaMode = spec.alpha == AlphaStorage::Planar ? 2 : spec.alpha == AlphaStorage::Interleaved ? 3 : 0;
  param.uiDefaultQPIndex = spec.quantizer;
  param.uiDefaultQPIndexAlpha = 1;
  if (spec.tileColumns > 0) {
    // Partly filled macroblocks count. A width of 100 with `tileColumns` 3 gives 7 columns and 3
    // tiles, stored as 2; each entry of uiTileX is 3, even the last, where one column is left.
    const std::uint32_t columns = (spec.width + 15) / 16;
    const std::uint32_t tiles = (columns + spec.tileColumns - 1) / spec.tileColumns;
    param.cNumOfSliceMinus1V = tiles - 1;
    for (std::uint32_t i = 0; i < tiles; ++i) param.uiTileX[i] = spec.tileColumns;
  }
  if (!spec.tileRowHeights.empty()) {
    param.cNumOfSliceMinus1H = static_cast<U32>(spec.tileRowHeights.size() - 1);
    for (std::size_t i = 0; i < spec.tileRowHeights.size(); ++i) param.uiTileY[i] = spec.tileRowHeights[i];
  }

  // The parentheses zero the fields of `stream` that get no callback below.
  GrowingStream* out = new GrowingStream();
  out->stream.Close = Close;
  out->stream.EOS = Eos;
  out->stream.Read = Read;
  out->stream.Write = Write;
  out->stream.SetPos = SetPos;
  out->stream.GetPos = GetPos;

  // Must come before the encoder is created: only allocations made during the pause are exempt. It
  // lasts until the function returns or throws.
  JxrlibLeakPause pause(spec.alpha == AlphaStorage::Interleaved);
  PKImageEncode* encoder = nullptr;
  std::vector<std::uint8_t> result;
  // WritePixels takes a pointer to non-const bytes, so it gets a copy of the caller's.
  std::vector<U8> pixels(spec.pixels.begin(), spec.pixels.end());
  bool ok = !Failed(PKImageEncode_Create_WMP(&encoder)) &&
            !Failed(encoder->Initialize(encoder, &out->stream, &param, sizeof param));
  // Planar alpha has its own coder parameters. They are set after Initialize, which fills them in,
  // and keep alpha at the finest step whatever `spec.quantizer` is.
  if (ok && param.uAlphaMode == 2) encoder->WMP.wmiSCP_Alpha.uiDefaultQPIndex = 1;
  ok = ok && !Failed(encoder->SetPixelFormat(encoder, format)) &&
       !Failed(encoder->SetSize(encoder, static_cast<I32>(spec.width), static_cast<I32>(spec.height))) &&
       !Failed(encoder->SetResolution(encoder, spec.dpiX, spec.dpiY));
  if (ok && !spec.iccProfile.empty())
    ok = !Failed(encoder->SetColorContext(encoder, spec.iccProfile.data(), static_cast<U32>(spec.iccProfile.size())));
  ok = ok && !Failed(encoder->WritePixels(encoder, spec.height, pixels.data(), spec.stride));
  if (ok) result = out->bytes;
  // The encoder goes before the stream it writes to, and both go before the throw below, so a
  // refused fixture cleans up the same way as a good one.
  if (encoder != nullptr) encoder->Release(&encoder);
  delete out;
  if (!ok) throw std::runtime_error("jxrlib could not encode the fixture");
  return result;
}

// Bytes 4 to 7 hold the table's offset; there, a 2-byte count precedes entries of 12 bytes. With
// the table at 32, the second entry lies at 32 + 2 + 12 = 46.
std::vector<TagEntry> ReadTags(const std::vector<std::uint8_t>& file) {
  std::vector<TagEntry> tags;
  const std::size_t table = Get32(file, 4);
  const std::uint16_t count = Get16(file, table);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = table + 2 + 12 * i;
    tags.push_back({Get16(file, at), Get16(file, at + 2), Get32(file, at + 4), Get32(file, at + 8), at});
  }
  return tags;
}

// Overwrites type, count and value of the first match in place, so the file keeps its length and
// its other offsets stay right. `value` goes in as given, whether it is the data or an offset to
// it.
void SetTag(std::vector<std::uint8_t>& file, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
            std::uint32_t value) {
  for (const TagEntry& entry : ReadTags(file)) {
    if (entry.tag != tag) continue;
    Put16(file, entry.at + 2, type);
    Put32(file, entry.at + 4, count);
    Put32(file, entry.at + 8, value);
    return;
  }
  throw std::invalid_argument("no tag " + std::to_string(tag) + " in the table");
}

}  // namespace imaging_test
