// ImageReplacement: one HD Photo image of a page that is to be replaced by a JPEG part.
#pragma once

#include <list>
#include <string>

#include "platform/com/Guid.h"

struct ImageReplacement {
  // The image part's name as the page's part iterator reported it, up to its first zero.
  std::u16string oldName;
  // Drawn when the image is listed; it makes the new part's name unique.
  GUID imageId;
};

// A page's images in the order of its resources; lives for one replacement of a page.
using ReplacementList = std::list<ImageReplacement>;
