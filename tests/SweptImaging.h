// The imaging component behind a layer that makes each of the filter's calls into it a
// fault point of a running sweep.
#pragma once

#include "platform/com/Types.h"

namespace filter_tests {

// While one lives, CoCreateInstance of the version-2 imaging factory class gives the
// real factory behind that layer: each call the filter makes on the factory, a decoder,
// an encoder or their frames is one fault point (kind Imaging, named "decoder.Initialize"
// and so on) that fails with the sweep's call failure; the calls the component makes
// back into a frame it was handed (WriteSource reading its source) are the component's,
// not fault points. Points reached inside a call are noted as inside it.
class SweptImaging {
 public:
  SweptImaging();
  ~SweptImaging();
  SweptImaging(const SweptImaging&) = delete;
  SweptImaging& operator=(const SweptImaging&) = delete;

  // How many of the layer's objects are alive: 0 once the filter gave back all it took.
  static LONG LiveObjects();

 private:
  DWORD cookie = 0;
};

}  // namespace filter_tests
