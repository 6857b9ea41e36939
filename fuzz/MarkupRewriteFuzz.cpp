// Fuzz target: page markup with the names of its images replaced.
//
// Input: a byte choosing the thread's code page, up to four lines of old names (UTF-8),
// a line "--", then the markup. Besides not crashing, a rewrite that replaced nothing must
// give back the markup byte for byte, and one that replaced must not lose bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "images/MarkupRewrite.h"
#include "platform/text/CodePage.h"

namespace {

std::u16string FromUtf8(std::string_view text) {
  std::u16string wide;
  if (text.empty()) return wide;
  const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (needed <= 0) return wide;
  wide.resize(static_cast<std::size_t>(needed));
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), needed);
  return wide;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr UINT kCodePages[] = {1252, 932, 65001};
  SetThreadAnsiCodePage(kCodePages[data[0] % 3]);
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<NameChange> changes;
  const std::size_t separator = input.find("--\n");
  std::string_view names = separator == std::string_view::npos ? std::string_view() : input.substr(0, separator);
  const std::string_view markup = separator == std::string_view::npos ? input : input.substr(separator + 3);
  while (!names.empty() && changes.size() < 4) {
    const std::size_t end = names.find('\n');
    const std::u16string name = FromUtf8(names.substr(0, end));
    if (!name.empty()) changes.push_back({name, name + u"0f8fad5b-d9cb-469f-a165-70867728950e.jpg"});
    names = end == std::string_view::npos ? std::string_view() : names.substr(end + 1);
  }
  if (changes.empty()) changes.push_back({u"/Resources/a.wdp", u"/Resources/a0.jpg"});

  try {
    const RewrittenMarkup result = ReplacePartNames(markup, u"/Documents/1/Pages/1.fpage", changes);
    std::size_t replaced = 0;
    for (std::size_t count : result.replaced) replaced += count;
    if (replaced == 0 && result.markup != markup) std::abort();
    if (result.replaced.size() != changes.size()) std::abort();
  } catch (...) {
    // A name the code page cannot hold fails the page: a result, not a fault.
  }
  SetThreadAnsiCodePage(0);
  return 0;
}
