// Finding the items of a vector by name in constant time, without a copy of the names.
#pragma once

#include <cstddef>
#include <optional>
#include <unordered_map>

#include "TicketModel.h"

namespace platform::printticket {

// Positions by name in a vector whose items hold the names: `nameAt(position)` gives
// the name of the item there (or null). A name's first position is the one kept: Add
// says false for a name that has one already.
class NamePositions {
 public:
  template <typename NameAt>
  bool Add(const QName& name, std::size_t position, NameAt nameAt) {
    const std::size_t hash = NameHash(name);
    if (Find(hash, name, nameAt)) return false;
    positions_.emplace(hash, position);
    return true;
  }

  template <typename NameAt>
  std::optional<std::size_t> Find(const QName& name, NameAt nameAt) const {
    return Find(NameHash(name), name, nameAt);
  }

 private:
  template <typename NameAt>
  std::optional<std::size_t> Find(std::size_t hash, const QName& name, NameAt nameAt) const {
    const auto [begin, end] = positions_.equal_range(hash);
    for (auto it = begin; it != end; ++it) {
      const QName* candidate = nameAt(it->second);
      if (candidate != nullptr && *candidate == name) return it->second;
    }
    return std::nullopt;
  }

  std::unordered_multimap<std::size_t, std::size_t> positions_;
};

}  // namespace platform::printticket
