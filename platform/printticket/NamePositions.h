// Finding the items of a vector by name in constant time, without a copy of the names.
#pragma once

#include <cstddef>
#include <optional>
#include <unordered_map>

#include "TicketModel.h"

namespace platform::printticket {

// Positions by name in a vector whose items hold the names: `nameAt(position)` gives
// the name of the item there (or null). A name's first position is the one kept.
class NamePositions {
 public:
  template <typename NameAt>
  void Add(const QName& name, std::size_t position, NameAt nameAt) {
    if (!Find(name, nameAt)) positions_.emplace(NameHash(name), position);
  }

  template <typename NameAt>
  std::optional<std::size_t> Find(const QName& name, NameAt nameAt) const {
    const auto [begin, end] = positions_.equal_range(NameHash(name));
    for (auto it = begin; it != end; ++it) {
      const QName* candidate = nameAt(it->second);
      if (candidate != nullptr && *candidate == name) return it->second;
    }
    return std::nullopt;
  }

 private:
  std::unordered_multimap<std::size_t, std::size_t> positions_;
};

}  // namespace platform::printticket
