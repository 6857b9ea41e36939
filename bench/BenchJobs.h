// The jobs the command benchmark runs, written as XPS files: made once and kept in a
// fixture folder, since the largest take longer to make than to print.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// A 24bppBGR HD Photo of a photo-like picture, `width` x `height`, at a photograph's usual
// loss; the file and a one-page job that draws it.
struct TranscodeFixture {
  std::filesystem::path image;  // .wdp, for the codecs' own command-line tools
  std::filesystem::path job;
  std::uint64_t imageBytes = 0;
};
// With `tileRows` above 1, the codestream is in that many tile rows of even height.
TranscodeFixture MakeTranscodeJob(const std::filesystem::path& folder, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t tileRows = 1);

// One page drawing `count` HD Photo images of `side` x `side`, each a part of its own (the
// same bytes), as a page of many small pictures; `image` is one of them as a file.
TranscodeFixture MakeManyImagesJob(const std::filesystem::path& folder, int count, std::uint32_t side);

enum class PageTickets { None, Shared, Distinct };

// `pages` pages in one document. Shared: the pages take turns among `sharedTickets` ticket
// parts; Distinct: every page has its own. Text pages draw in one embedded font, so every
// page has a relationships part with or without a ticket; bare pages draw a line, and have
// one only for their ticket.
std::filesystem::path MakeTicketJob(const std::filesystem::path& folder, int pages, PageTickets tickets,
                                    int sharedTickets = 10, bool text = true);

// A job of about `megabytes` MiB with nothing the filter changes: pages drawing JPEG
// images (stored) and text in embedded fonts (deflated).
std::filesystem::path MakeCopyJob(const std::filesystem::path& folder, int megabytes);

}  // namespace bench
