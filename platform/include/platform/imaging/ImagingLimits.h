// The imaging component's process-wide settings: the sizes of image it accepts, where its
// decoding worker lies and how long that may stall.
#pragma once

#include "platform/com/Types.h"

namespace platform::imaging {

// Images beyond these get WINCODEC_ERR_IMAGESIZEOUTOFRANGE, from the decoder before any
// pixel is decoded and from the encoder's SetSize. The defaults take the largest JPEG
// (65,500 on a side) and 256 Mi pixels, which bounds the time a hostile header can ask for.
struct ImagingLimits {
  UINT maxWidth = 65500;
  UINT maxHeight = 65500;
  ULONGLONG maxPixels = 1ull << 28;
};

ImagingLimits GetImagingLimits();
// Applies to decoders and encoder frames initialised from now on. The JPEG encoder never
// takes more than 65,500 on a side, whatever the setting: no JPEG can be larger.
void SetImagingLimits(const ImagingLimits& limits);

// The program that decodes HD Photo pixels (xps-jxr-worker), for a host that installs it
// elsewhere; null or empty for the default, xps-jxr-worker in the folder that
// libxpsplatform.so was loaded from (resolved to an absolute path when the library is
// loaded, so that no later change of working directory moves it). Applies to decodes
// started from now on. A path that is not absolute gets E_INVALIDARG and leaves the
// setting as it was: it would be looked up again from the working directory at every
// decode.
//
// A worker that is not there, is not a regular executable file, cannot start its program
// (exit status 126 or 127, as for a missing shared library) or ends without sending the
// image fails the decode with WINCODEC_ERR_COMPONENTNOTFOUND; one that reports the data
// bad, dies of a signal or stalls fails it with WINCODEC_ERR_BADIMAGE.
HRESULT SetDecodingWorkerPath(const char* path);

// How long a decode waits for the worker's next band before it ends the worker (and
// everything the worker started) and fails with WINCODEC_ERR_BADIMAGE: time without
// progress, so a large image that arrives band by band never reaches it. 0 restores the
// default, 10 seconds. Applies to bands asked for from now on.
void SetDecodingWorkerStallLimit(UINT milliseconds);
UINT GetDecodingWorkerStallLimit();

// An image of several tile rows is decoded by several workers at once, each a band of tile
// rows, its rows delivered in order exactly as one worker's: at most this many an image.
// 0 restores the default: XPSFILTER_DECODING_WORKERS when it holds 1 to 16, else the
// processors the process may use (at most 8); 1 keeps every image on one worker. Applies to decodes started from now on.
void SetDecodingWorkersPerImage(UINT workers);
UINT GetDecodingWorkersPerImage();  // the setting, 0 for the default
// The most bytes of decoded rows such an image holds at once (the later bands' rows, until
// they are reached); an image that would need more is split into fewer bands, down to one
// worker. 0 restores the default, 128 MiB.
void SetDecodingRowMemory(ULONGLONG bytes);
ULONGLONG GetDecodingRowMemory();

}  // namespace platform::imaging
