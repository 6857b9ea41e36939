// LongestMatches: the longest of a set of names that starts at each position of a text,
// found in one pass whatever the number of names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The names a LongestMatches looks for, prepared once for any number of texts: a page
// and its dictionaries are searched for the same names, and preparing them for each
// text would cost the number of texts times the number of names. Empty names match
// nowhere; of equal names, the first counts. Raises std::bad_alloc.
class MatchNames {
 public:
  explicit MatchNames(const std::vector<std::string>& names);
  ~MatchNames();
  MatchNames(MatchNames&&) noexcept;
  MatchNames& operator=(MatchNames&&) noexcept;

 private:
  friend class LongestMatches;
  struct Node;
  std::size_t Step(std::size_t node, unsigned char byte) const;
  std::size_t Child(std::size_t node, unsigned char byte) const;

  std::vector<Node> nodes_;
  std::vector<std::size_t> shorter_;
};

class LongestMatches {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Empty names match nowhere; of equal names, the first counts. Raises std::bad_alloc.
  LongestMatches(const std::vector<std::string>& names, std::string_view text);
  // Does not take `names`, which must outlive it. Raises std::bad_alloc.
  LongestMatches(const MatchNames& names, std::string_view text);
  LongestMatches(const LongestMatches&) = delete;
  LongestMatches& operator=(const LongestMatches&) = delete;

  // The index of the longest name that starts at byte `position`, or kNone. Positions
  // must be asked for in increasing order.
  std::size_t At(std::size_t position);
  // The longest name shorter than `name` that starts wherever `name` does (the longest
  // of the names that `name` begins with), or kNone: with At, every name that starts at
  // a position, longest first.
  std::size_t Shorter(std::size_t name) const { return names_->shorter_[name]; }

 private:
  void Find(std::string_view text);

  std::optional<MatchNames> own_;
  const MatchNames* names_;
  // Start position and name, in increasing order of position.
  std::vector<std::pair<std::size_t, std::size_t>> matches_;
  std::size_t next_ = 0;
};
