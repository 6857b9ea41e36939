// Reads the HD Photo tag table with every offset and count checked against the data.
#include "HdPhotoContainer.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "ImagingError.h"
#include "PixelFormatTable.h"
#include "platform/imaging/ImagingTypes.h"

namespace platform::imaging {
namespace {

// Turns the bytes of an HD Photo file into an HdPhotoContainer, throwing through Fail on the first
// thing that does not hold. Control runs from the header to the tag table, then through one pass
// over the entries that mostly just notes offsets and sizes. Those are checked against the data
// after the loop, when the related values are known whatever order the entries came in. Reads of
// the source go through Read, which checks nothing itself, so a range test has to come before each
// of them.
constexpr std::uint16_t kTagPixelFormat = 0xBC01;
constexpr std::uint16_t kTagTransformation = 0xBC02;
constexpr std::uint16_t kTagWidthResolution = 0xBC82;
constexpr std::uint16_t kTagHeightResolution = 0xBC83;
constexpr std::uint16_t kTagImageOffset = 0xBCC0;
constexpr std::uint16_t kTagImageByteCount = 0xBCC1;
constexpr std::uint16_t kTagAlphaOffset = 0xBCC2;
constexpr std::uint16_t kTagAlphaByteCount = 0xBCC3;
constexpr std::uint16_t kTagIccProfile = 0x8773;

constexpr std::uint16_t kTypeByte = 1;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeFloat = 11;

constexpr std::size_t kEntrySize = 12;
constexpr char kCodestreamSignature[8] = {'W', 'M', 'P', 'H', 'O', 'T', 'O', '\0'};

struct Entry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::uint32_t value;

  // A one-value integer entry; SHORT and BYTE values sit in the low bytes of the field.
  std::uint32_t Scalar() const {
    // With a stored field of 0xABCD0001, a SHORT gives 1; without the mask the unused high bytes
    // would become part of the number.
    if (type == kTypeShort) return value & 0xFFFFu;
    if (type == kTypeByte) return value & 0xFFu;
    return value;
  }
};

std::uint16_t U16At(const BYTE* bytes) { return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)); }
std::uint32_t U32At(const BYTE* bytes) {
  // Each byte is widened before its shift, because a top byte of 0x80 or more shifted by 24 would
  // not fit a signed int. Bytes 08 01 00 00 give 264 on a host of either byte order.
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

bool Inside(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
  // Written as a subtraction after the first test so that nothing can wrap, as offset + size
  // could. For offset 90, size 20 and total 100, 20 exceeds the 10 bytes left and the result is
  // false. An empty range at the very end passes.
  return offset <= total && size <= total - offset;
}

// Callers have checked that the range lies inside the data.
void Read(std::span<const std::uint8_t> data, std::uint64_t offset, void* buffer, std::size_t size) {
  std::memcpy(buffer, data.data() + offset, size);
}

std::uint32_t OneValue(const Entry& entry) {
  if (entry.count != 1) Fail(WINCODEC_ERR_BADHEADER, "tag with more than one value");
  return entry.Scalar();
}

// Resolutions are single floats; anything else, or a value no page could have, is ignored.
std::optional<double> Resolution(const Entry& entry) {
  if (entry.type != kTypeFloat || entry.count != 1) return std::nullopt;
  float value;
  // The field holds the float's bits, not an integer to convert: 0x42C00000 becomes 96.0.
  std::memcpy(&value, &entry.value, sizeof value);
  if (!std::isfinite(value) || value <= 0.0f) return std::nullopt;
  return static_cast<double>(value);
}

void CheckCodestream(std::span<const std::uint8_t> source, const ByteRange& range) {
  BYTE signature[sizeof kCodestreamSignature];
  // Comes before the read: the caller has shown only that the range lies in the data, and a
  // shorter one near the end would let the eight signature bytes run past it.
  if (range.size < sizeof signature) Fail(WINCODEC_ERR_BADIMAGE, "codestream too short");
  Read(source, range.offset, signature, sizeof signature);
  if (std::memcmp(signature, kCodestreamSignature, sizeof signature) != 0)
    Fail(WINCODEC_ERR_BADIMAGE, "no codestream at the image offset");
}

}  // namespace

HdPhotoContainer ReadHdPhotoContainer(std::span<const std::uint8_t> source) {
  const std::uint64_t total = source.size();
  BYTE header[8];
  if (total < sizeof header) Fail(WINCODEC_ERR_BADHEADER, "too short for an HD Photo header");
  Read(source, 0, header, sizeof header);
  // "II", the HD Photo identifier 0xBC and a version of 0 or 1.
  if (header[0] != 'I' || header[1] != 'I' || header[2] != 0xBC || header[3] > 1)
    Fail(WINCODEC_ERR_BADHEADER, "not an HD Photo header");
  const std::uint32_t tableOffset = U32At(header + 4);

  BYTE countBytes[2];
  if (!Inside(tableOffset, sizeof countBytes, total)) Fail(WINCODEC_ERR_BADHEADER, "tag table outside the data");
  Read(source, tableOffset, countBytes, sizeof countBytes);
  const std::uint16_t count = U16At(countBytes);
  if (count == 0 || count == 0xFFFF) Fail(WINCODEC_ERR_BADHEADER, "empty tag table");
  const std::uint64_t entriesOffset = std::uint64_t{tableOffset} + sizeof countBytes;
  // Checked before the allocation, so the table's size is bounded by bytes that are really there.
  if (!Inside(entriesOffset, std::uint64_t{count} * kEntrySize, total))
    Fail(WINCODEC_ERR_BADHEADER, "tag table runs past the data");
  std::vector<BYTE> table(std::size_t{count} * kEntrySize);
  Read(source, entriesOffset, table.data(), table.size());

  HdPhotoContainer container;
  // Empty means the tag was absent, which stays distinct from a stored zero. A repeated tag
  // overwrites the earlier value, so the last one counts.
  std::optional<std::uint32_t> pixelFormatOffset, imageOffset, imageSize, alphaOffset, alphaSize;
  std::optional<Entry> icc;
  for (std::size_t i = 0; i < count; ++i) {
    const BYTE* raw = table.data() + i * kEntrySize;
    const Entry entry{U16At(raw), U16At(raw + 2), U32At(raw + 4), U32At(raw + 8)};
    switch (entry.tag) {
      case kTagPixelFormat:
        // Sixteen bytes cannot fit the four-byte value field, so the field holds their offset.
        if (entry.count != sizeof(GUID)) Fail(WINCODEC_ERR_BADHEADER, "pixel format is not 16 bytes");
        pixelFormatOffset = entry.value;
        break;
      case kTagTransformation: {
        const std::uint32_t orientation = OneValue(entry);
        if (orientation > 7) Fail(WINCODEC_ERR_BADHEADER, "orientation out of range");
        container.orientation = static_cast<std::uint8_t>(orientation);
        break;
      }
      case kTagWidthResolution:
        container.dpiX = Resolution(entry).value_or(96.0);
        break;
      case kTagHeightResolution:
        container.dpiY = Resolution(entry).value_or(96.0);
        break;
      case kTagImageOffset:
        imageOffset = OneValue(entry);
        break;
      case kTagImageByteCount:
        imageSize = OneValue(entry);
        break;
      case kTagAlphaOffset:
        alphaOffset = OneValue(entry);
        break;
      case kTagAlphaByteCount:
        alphaSize = OneValue(entry);
        break;
      case kTagIccProfile:
        icc = entry;
        break;
      default:
        // Descriptive and other metadata is not carried into the JPEG.
        break;
    }
  }

  if (!pixelFormatOffset) Fail(WINCODEC_ERR_BADHEADER, "no pixel format");
  if (!Inside(*pixelFormatOffset, sizeof(GUID), total)) Fail(WINCODEC_ERR_BADHEADER, "pixel format outside the data");
  BYTE guid[sizeof(GUID)];
  Read(source, *pixelFormatOffset, guid, sizeof guid);
  // The first three GUID fields are stored little-endian and are assembled by value; the last
  // eight are plain bytes and are copied in order.
  container.pixelFormat.Data1 = U32At(guid);
  container.pixelFormat.Data2 = U16At(guid + 4);
  container.pixelFormat.Data3 = U16At(guid + 6);
  std::memcpy(container.pixelFormat.Data4, guid + 8, 8);
  const PixelFormatInfo* format = FindPixelFormat(container.pixelFormat);
  if (format == nullptr) Fail(WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT, "pixel format without a JPEG mapping");

  // A zero offset or size is treated like a missing tag.
  if (!imageOffset || !imageSize || *imageOffset == 0 || *imageSize == 0)
    Fail(WINCODEC_ERR_BADHEADER, "no image data in the tag table");
  if (!Inside(*imageOffset, *imageSize, total)) Fail(WINCODEC_ERR_BADIMAGE, "image data cut short");
  container.image = {*imageOffset, *imageSize};
  CheckCodestream(source, container.image);

  if (format->alpha && alphaOffset && alphaSize && *alphaOffset != 0 && *alphaSize != 0) {
    // For offset 1000, size 1500 and 1600 bytes of data, the range does not fit, but 1500 works as
    // an end, so the size becomes 500. A range that fits as given is left alone.
    ByteRange alpha{*alphaOffset, *alphaSize};
    // Some writers store the end of the alpha data where its size belongs.
    if (!Inside(alpha.offset, alpha.size, total) && alpha.size > alpha.offset && alpha.size <= total)
      alpha.size -= alpha.offset;
    if (!Inside(alpha.offset, alpha.size, total)) Fail(WINCODEC_ERR_BADIMAGE, "alpha data cut short");
    CheckCodestream(source, alpha);
    container.planarAlpha = alpha;
  }

  // A profile of four bytes or fewer would sit in the value field; no real one is that small.
  if (icc && icc->count > 4) {
    // Count is taken as the profile's length in bytes and value as its offset.
    if (!Inside(icc->value, icc->count, total)) Fail(WINCODEC_ERR_BADHEADER, "colour profile outside the data");
    container.iccProfile = ByteRange{icc->value, icc->count};
  }
  return container;
}

}  // namespace platform::imaging
