#include "images/LongestMatches.h"

#include <algorithm>
#include <deque>

// An Aho-Corasick automaton over the reversed names, run over the reversed text: the
// names that end at a position of the reversed text are those that start there in the
// text, and the longest of them is the first name on the state's chain of suffixes.
struct MatchNames::Node {
  std::vector<std::pair<unsigned char, std::size_t>> children;
  std::size_t fail = 0;
  std::size_t name = LongestMatches::kNone;     // a name ends here
  std::size_t longest = LongestMatches::kNone;  // the longest name on the suffix chain
};

MatchNames::MatchNames(const std::vector<std::string>& names) : nodes_(1) {
  for (std::size_t index = 0; index < names.size(); ++index) {
    const std::string& name = names[index];
    if (name.empty()) continue;
    std::size_t node = 0;
    for (auto it = name.rbegin(); it != name.rend(); ++it) {
      const auto byte = static_cast<unsigned char>(*it);
      std::size_t child = Child(node, byte);
      if (child == 0) {
        child = nodes_.size();
        nodes_.emplace_back();
        nodes_[node].children.emplace_back(byte, child);
      }
      node = child;
    }
    if (nodes_[node].name == LongestMatches::kNone) nodes_[node].name = index;
  }
  std::deque<std::size_t> queue;
  for (const auto& [byte, child] : nodes_[0].children) {
    nodes_[child].longest = nodes_[child].name;
    queue.push_back(child);
  }
  while (!queue.empty()) {
    const std::size_t node = queue.front();
    queue.pop_front();
    for (const auto& [byte, child] : nodes_[node].children) {
      nodes_[child].fail = Step(nodes_[node].fail, byte);
      const Node& fail = nodes_[nodes_[child].fail];
      nodes_[child].longest = nodes_[child].name != LongestMatches::kNone ? nodes_[child].name : fail.longest;
      queue.push_back(child);
    }
  }
  // For each name, the longest name on its node's chain of suffixes below it: over the
  // reversed names, the longest name it starts with.
  shorter_.assign(names.size(), LongestMatches::kNone);
  for (const Node& node : nodes_) {
    if (node.name != LongestMatches::kNone) shorter_[node.name] = nodes_[node.fail].longest;
  }
}

MatchNames::~MatchNames() = default;
MatchNames::MatchNames(MatchNames&&) noexcept = default;
MatchNames& MatchNames::operator=(MatchNames&&) noexcept = default;

// The next state from `node` on `byte`.
std::size_t MatchNames::Step(std::size_t node, unsigned char byte) const {
  for (;;) {
    if (const std::size_t child = Child(node, byte); child != 0) return child;
    if (node == 0) return 0;
    node = nodes_[node].fail;
  }
}

std::size_t MatchNames::Child(std::size_t node, unsigned char byte) const {
  for (const auto& [edge, child] : nodes_[node].children) {
    if (edge == byte) return child;
  }
  return 0;
}

LongestMatches::LongestMatches(const std::vector<std::string>& names, std::string_view text)
    : own_(std::in_place, names), names_(&*own_) {
  Find(text);
}

LongestMatches::LongestMatches(const MatchNames& names, std::string_view text) : names_(&names) { Find(text); }

void LongestMatches::Find(std::string_view text) {
  std::size_t state = 0;
  for (std::size_t position = text.size(); position-- > 0;) {
    state = names_->Step(state, static_cast<unsigned char>(text[position]));
    if (const std::size_t name = names_->nodes_[state].longest; name != kNone) {
      matches_.emplace_back(position, name);
    }
  }
  std::reverse(matches_.begin(), matches_.end());
}

std::size_t LongestMatches::At(std::size_t position) {
  while (next_ < matches_.size() && matches_[next_].first < position) ++next_;
  return next_ < matches_.size() && matches_[next_].first == position ? matches_[next_].second : kNone;
}
