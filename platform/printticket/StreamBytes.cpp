// Reading and writing whole streams.
#include "StreamBytes.h"

#include <algorithm>

namespace platform::printticket {
namespace {

// Moves whole byte strings through a stream in bounded pieces, looping because one Read or Write
// may handle fewer bytes than asked.
constexpr ULONG kChunkBytes = 64 * 1024;

}  // namespace

HRESULT ReadToEnd(IStream* stream, size_t limit, std::string* bytes, bool* overLimit) {
  bytes->clear();
  *overLimit = false;
  std::string chunk(kChunkBytes, '\0');
  for (;;) {
    // The extra byte tells a stream of exactly limit bytes from a longer one; with limit 10 and 8
    // bytes read, 3 are wanted.
    const size_t wanted = std::min<size_t>(kChunkBytes, limit + 1 - bytes->size());
    ULONG read = 0;
    const HRESULT hr = stream->Read(chunk.data(), static_cast<ULONG>(wanted), &read);
    if (FAILED(hr)) return hr;
    if (read == 0) return S_OK;
    bytes->append(chunk.data(), std::min<size_t>(read, wanted));
    if (bytes->size() > limit) {
      *overLimit = true;
      return S_OK;
    }
  }
}

HRESULT WriteAll(IStream* stream, std::string_view bytes) {
  while (!bytes.empty()) {
    const ULONG size = static_cast<ULONG>(std::min<size_t>(bytes.size(), 1u << 30));
    ULONG written = 0;
    const HRESULT hr = stream->Write(bytes.data(), size, &written);
    if (FAILED(hr)) return hr;
    if (written == 0) return STG_E_MEDIUMFULL;
    // Clamped, since removing more than the view holds is undefined.
    bytes.remove_prefix(std::min<size_t>(written, bytes.size()));
  }
  return S_OK;
}

}  // namespace platform::printticket
