// ContentSource: where a part's content comes from: bytes held, a spool file, an entry of a package on disk.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "host/memory/Text.h"

namespace host::memory {

// A read of content that failed in a way the pipeline is to be told: the HRESULT the
// read fails with, and why.
class ContentError : public std::runtime_error {
 public:
  ContentError(HRESULT code, const std::string& message) : std::runtime_error(message), code_(code) {}
  HRESULT Code() const { return code_; }

 private:
  HRESULT code_;
};

// One reader's place in a source. A source that can only be read forward (an inflated ZIP
// entry) keeps its state here, so that each stream over a part reads at its own pace.
class ContentCursor {
 public:
  virtual ~ContentCursor() = default;
  // Copies up to `size` bytes from `offset` into `buffer`; how many, 0 only at or past the
  // end. Throws ContentError.
  virtual std::size_t ReadAt(std::uint64_t offset, BYTE* buffer, std::size_t size) = 0;
};

// Content of a known size, read through cursors as often as asked; shared and never changed.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  virtual std::uint64_t Size() const = 0;
  virtual std::unique_ptr<ContentCursor> Open() const = 0;
  // The bytes themselves, when the source holds them in memory; else null.
  virtual std::shared_ptr<const Bytes> Held() const { return nullptr; }
};

std::shared_ptr<const ContentSource> BytesSource(std::shared_ptr<const Bytes> bytes);
// An open file read with pread from offset 0, `size` bytes long; the source closes it.
std::shared_ptr<const ContentSource> FileSource(int descriptor, std::uint64_t size);
// The whole content; throws ContentError.
std::shared_ptr<const Bytes> ReadAll(const ContentSource& source);
// Fills `buffer` from `offset` as far as the source goes; how many.
std::size_t ReadFully(ContentCursor& cursor, std::uint64_t offset, BYTE* buffer, std::size_t size);

}  // namespace host::memory
