// LongestMatches: the longest of a set of names that starts at each position of a text,
// found in one pass whatever the number of names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class LongestMatches {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Empty names match nowhere; of equal names, the first counts. Raises std::bad_alloc.
  LongestMatches(const std::vector<std::string>& names, std::string_view text);

  // The index of the longest name that starts at byte `position`, or kNone. Positions
  // must be asked for in increasing order.
  std::size_t At(std::size_t position);
  // The longest name shorter than `name` that starts wherever `name` does (the longest
  // of the names that `name` begins with), or kNone: with At, every name that starts at
  // a position, longest first.
  std::size_t Shorter(std::size_t name) const { return shorter_[name]; }

 private:
  // Start position and name, in increasing order of position.
  std::vector<std::pair<std::size_t, std::size_t>> matches_;
  std::vector<std::size_t> shorter_;
  std::size_t next_ = 0;
};
