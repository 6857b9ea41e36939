/*
 * Splices a suffix, the record's GUID as text plus an image ending, into the old part name. Three
 * attempts run in order, each only if the one before changed nothing: every lower-case ending,
 * every upper-case ending, then the last segment's extension. The work is done on a local copy
 * that is moved to the caller once complete.
 */
#include "images/JpegPartName.h"

#include <array>
#include <new>
#include <string_view>

#include "common/ScopeExit.h"
#include "platform/com/GuidText.h"

namespace {

constexpr std::u16string_view kLowerEnding = u".wdp";
constexpr std::u16string_view kUpperEnding = u".WDP";
constexpr std::u16string_view kJpegEnding = u".jpg";
constexpr std::u16string_view kPngEnding = u".png";
constexpr std::array<std::u16string_view, 3> kJpegXrExtensions = {u".wdp", u".hdp", u".jxr"};

// Replaces every occurrence, left to right, never searching inserted text.
unsigned ReplaceAll(std::u16string& name, std::u16string_view ending, std::u16string_view suffix) {
  unsigned count = 0;
  for (std::size_t at = name.find(ending); at != std::u16string::npos; at = name.find(ending, at)) {
    name.replace(at, ending.size(), suffix);
    // With a 40-unit suffix, a match at 2 in "/a.wdp" resumes the search at 42.
    at += suffix.size();
    ++count;
  }
  return count;
}

// Only `text` is folded, so `lower` must already be lower case.
bool EqualsIgnoringAsciiCase(std::u16string_view text, std::u16string_view lower) {
  if (text.size() != lower.size()) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z') {
      c = static_cast<char16_t>(c - u'A' + u'a');
    }
    if (c != lower[i]) {
      return false;
    }
  }
  return true;
}

// The last segment's JPEG XR extension becomes the suffix; without one the suffix is appended.
void ReplaceExtension(std::u16string& name, std::u16string_view suffix) {
  const std::size_t segment = name.rfind(u'/');
  const std::size_t dot = name.rfind(u'.');
  // A dot before the last slash belongs to a folder: "/a.b/img" has its dot at 2 and slash at 4,
  // so the suffix is appended.
  if (dot != std::u16string::npos && (segment == std::u16string::npos || dot > segment)) {
    const std::u16string_view extension = std::u16string_view(name).substr(dot);
    for (std::u16string_view known : kJpegXrExtensions) {
      if (EqualsIgnoringAsciiCase(extension, known)) {
        // `extension` views the buffer of `name`, so it must not be used after this call.
        name.replace(dot, extension.size(), suffix);
        return;
      }
    }
  }
  name.append(suffix);
}

}  // namespace

HRESULT MakeJpegPartName(const ImageReplacement& record, std::u16string& output) noexcept {
  RPC_WSTR guidText = nullptr;
  if (UuidToStringW(&record.imageId, &guidText) != RPC_S_OK) {
    if (guidText != nullptr) {
      static_cast<void>(RpcStringFreeW(&guidText));
    }
    return E_FAIL;
  }
  // Frees the text if building the name throws.
  ScopeExit freeText([&] { static_cast<void>(RpcStringFreeW(&guidText)); });
  try {
    std::u16string suffix(guidText);
    suffix.append(record.encoding == ImageEncoding::Png ? kPngEnding : kJpegEnding);
    std::u16string name(record.oldName.c_str());
    if (ReplaceAll(name, kLowerEnding, suffix) == 0 && ReplaceAll(name, kUpperEnding, suffix) == 0) {
      ReplaceExtension(name, suffix);
    }
    output = std::move(name);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  // Disarmed so that the text is freed once, by the call whose status is returned.
  freeText.release();
  return RpcStringFreeW(&guidText) == RPC_S_OK ? S_OK : E_FAIL;
}
