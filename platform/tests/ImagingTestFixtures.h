// HD Photo test images made at test time with jxrlib's own encoder, and edits of their tag tables.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

// Only standard types here: the file behind it includes jxrlib, whose GUID and friends
// clash with the platform's.
namespace imaging_test {

enum class AlphaStorage { None, Planar, Interleaved };

struct HdPhotoSpec {
  std::array<std::uint8_t, 16> pixelFormat{};  // a GUID as it lies in memory
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::vector<std::uint8_t> pixels;  // in the pixel format
  AlphaStorage alpha = AlphaStorage::None;
  // 1 is lossless; larger quantises more.
  std::uint8_t quantizer = 1;
  // The format's own (4:4:4 for colour) unless set: 0 gray, 1 4:2:0, 2 4:2:2, 3 4:4:4,
  // 4 CMYK, 6 n-channel.
  int internalColor = -1;
  float dpiX = 96.0f;
  float dpiY = 96.0f;
  std::vector<std::uint8_t> iccProfile;
  // Tiles of this many macroblocks across (0: one tile).
  std::uint32_t tileColumns = 0;
  // The heights of the tile rows in macroblocks, from the top (empty: one tile row).
  std::vector<std::uint32_t> tileRowHeights;
};

// jxrlib's encoder leaks the alpha plane's coder whenever alpha is interleaved with the
// colour planes, and nothing outside jxrlib can reach it; leak checking is paused, on this
// thread, while such fixtures are made. (Its decoder leaks the same way, but decoding runs
// in a child process that exits.)
class JxrlibLeakPause {
 public:
  explicit JxrlibLeakPause(bool pause = true);
  ~JxrlibLeakPause();
  JxrlibLeakPause(const JxrlibLeakPause&) = delete;
  JxrlibLeakPause& operator=(const JxrlibLeakPause&) = delete;

 private:
  bool paused_;
};

// Encodes through jxrlib's encoder library; throws when jxrlib refuses.
std::vector<std::uint8_t> EncodeHdPhoto(const HdPhotoSpec& spec);

struct TagEntry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::uint32_t value;
  std::size_t at;  // where the entry lies in the file
};

// The entries of the file's tag table, in file order.
std::vector<TagEntry> ReadTags(const std::vector<std::uint8_t>& file);
// Rewrites the fields of the entry for `tag`; throws when there is none.
void SetTag(std::vector<std::uint8_t>& file, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
            std::uint32_t value);

}  // namespace imaging_test
