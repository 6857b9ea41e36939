// ImageReplacement: one HD Photo image of a page that is to be replaced by a JPEG or PNG part.
#pragma once

#include <list>
#include <string>

#include "platform/com/Guid.h"

// What an image becomes: JPEG, or PNG where its pixels carry alpha (JPEG has none).
enum class ImageEncoding : unsigned char { Jpeg, Png };

struct ImageReplacement {
  // The image part's name as the page's part iterator reported it, up to its first zero.
  std::u16string oldName;
  // Drawn when the image is listed; it makes the new part's name unique.
  GUID imageId;
  // Set when the image is transcoded, before it is named.
  ImageEncoding encoding = ImageEncoding::Jpeg;
};

// A page's images in the order of its resources; lives for one replacement of a page.
using ReplacementList = std::list<ImageReplacement>;
