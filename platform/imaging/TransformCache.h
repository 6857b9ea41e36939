// A bounded, thread-safe cache of things made from bytes (colour transforms from profiles), found again by the bytes themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::imaging {

// What a cache keeps at most: entries, and bytes as their makers count them (with the key's
// bytes, which each entry holds a copy of). What alone exceeds the bytes is handed out, never kept.
struct CacheLimits {
  std::size_t entries;
  std::size_t bytes;
};

struct CacheStats {
  std::uint64_t builds = 0;  // values made (or being made) since the last Reset
  std::uint64_t hits = 0;
  std::size_t entries = 0;
  std::size_t bytes = 0;
};

using BytesHash = std::uint64_t (*)(std::span<const std::uint8_t> bytes);

inline std::uint64_t HashBytes(std::span<const std::uint8_t> bytes) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Values keyed by bytes and a few fields (`Fields`: copyable, ==). The hash only narrows
// the search: a value is handed out for equal bytes and equal fields alone, so that two
// profiles of one hash never share a transform. Least recently used entries go first.
template <typename Value, typename Fields>
class BytesKeyedCache {
 public:
  using Made = std::pair<std::shared_ptr<const Value>, std::size_t>;  // the value, its bytes

  explicit BytesKeyedCache(CacheLimits limits, BytesHash hash = &HashBytes) : limits_(limits), hash_(hash) {}
  BytesKeyedCache(const BytesKeyedCache&) = delete;
  BytesKeyedCache& operator=(const BytesKeyedCache&) = delete;

  // The value kept for these bytes and fields, else the one `make()` returns (a Made), made
  // without the lock held. Callers that ask for one key while it is being made wait for it,
  // so it is made once; what `make` throws reaches each of them, and nothing is kept.
  template <typename Make>
  std::shared_ptr<const Value> Get(std::span<const std::uint8_t> bytes, const Fields& fields, Make&& make) {
    const std::uint64_t hash = hash_(bytes);
    std::unique_lock lock(lock_);
    if (const auto found = Lookup(hash, bytes, fields); found != entries_.end()) {
      entries_.splice(entries_.begin(), entries_, found);
      ++stats_.hits;
      std::shared_future<std::shared_ptr<const Value>> value = found->value;
      lock.unlock();
      return value.get();
    }
    ++stats_.builds;
    if (bytes.size() > limits_.bytes) {
      // Never kept: not even copied, since the key alone may be as large as the value.
      lock.unlock();
      return make().first;
    }
    std::promise<std::shared_ptr<const Value>> promise;
    const std::uint64_t id = ++lastId_;
    entries_.push_front(Entry{id, hash, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), fields,
                              promise.get_future().share(), false, bytes.size()});
    stats_.bytes += bytes.size();
    lock.unlock();
    Made made;
    try {
      made = make();
    } catch (...) {
      promise.set_exception(std::current_exception());
      lock.lock();
      Drop(id);
      throw;
    }
    promise.set_value(made.first);
    lock.lock();
    for (Entry& entry : entries_) {
      if (entry.id != id) continue;
      entry.ready = true;
      entry.cost += made.second;
      stats_.bytes += made.second;
    }
    Evict();
    return made.first;
  }

  // The value kept for these, or null (also while it is being made): never makes one.
  std::shared_ptr<const Value> Find(std::span<const std::uint8_t> bytes, const Fields& fields) {
    const std::uint64_t hash = hash_(bytes);
    std::lock_guard guard(lock_);
    const auto found = Lookup(hash, bytes, fields);
    if (found == entries_.end() || !found->ready) return nullptr;
    entries_.splice(entries_.begin(), entries_, found);
    ++stats_.hits;
    return found->value.get();
  }

  CacheStats Stats() const {
    std::lock_guard guard(lock_);
    CacheStats stats = stats_;
    stats.entries = entries_.size();
    return stats;
  }

  // Every entry dropped (values in use live on with their users) and the counts cleared; for
  // tests, new limits and a hash of their own (one that collides, say).
  void Reset(CacheLimits limits, BytesHash hash = &HashBytes) {
    std::list<Entry> dropped;
    std::lock_guard guard(lock_);
    dropped.swap(entries_);
    limits_ = limits;
    hash_ = hash;
    stats_ = {};
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::uint64_t hash;
    std::vector<std::uint8_t> bytes;
    Fields fields;
    std::shared_future<std::shared_ptr<const Value>> value;
    bool ready;
    std::size_t cost;
  };

  typename std::list<Entry>::iterator Lookup(std::uint64_t hash, std::span<const std::uint8_t> bytes,
                                             const Fields& fields) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->hash == hash && it->fields == fields && it->bytes.size() == bytes.size() &&
          (bytes.empty() || std::memcmp(it->bytes.data(), bytes.data(), bytes.size()) == 0))
        return it;
    return entries_.end();
  }

  void Drop(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->id == id) {
        stats_.bytes -= it->cost;
        entries_.erase(it);
        return;
      }
  }

  // The least recently used of the finished entries, until the limits hold.
  void Evict() {
    for (auto it = entries_.end(); it != entries_.begin() && (entries_.size() > limits_.entries || stats_.bytes > limits_.bytes);) {
      --it;
      if (!it->ready) continue;
      stats_.bytes -= it->cost;
      it = entries_.erase(it);
    }
  }

  mutable std::mutex lock_;
  std::list<Entry> entries_;  // the most recently used first
  CacheLimits limits_;
  BytesHash hash_;
  CacheStats stats_;
  std::uint64_t lastId_ = 0;
};

}  // namespace platform::imaging
