/*
 * Moves an image between print streams and memory and re-encodes it there with the Windows Imaging
 * Component. Data goes from a read stream into a memory stream, through the decoder and encoder
 * into a second memory stream, and from there to a write stream. The two memory streams are
 * rewound once filled, so the next step starts at the first byte. The functions keep no state
 * between calls, and a failed step ends the work at once, with whatever was already written left
 * in the target.
 */
#include "images/ImageTranscoder.h"

#include <algorithm>
#include <memory>
#include <new>

#include "common/FailureConvention.h"
#include "platform/com/Com.h"
#include "tickets/TicketStreams.h"

namespace {

// 102400 bytes, the most that one pass of either copy loop moves.
constexpr ULONG kCopyBufferSize = 0x19000;

// Gives an empty pointer when memory runs out. Both copy functions are noexcept, so an exception
// here would end the process; they test the pointer and return E_OUTOFMEMORY instead.
std::unique_ptr<BYTE[]> NewCopyBuffer() noexcept { return std::unique_ptr<BYTE[]>(new (std::nothrow) BYTE[kCopyBufferSize]); }

// The pixel formats with alpha that an HD Photo image may have.
constexpr const GUID* kAlphaFormats[] = {
    &GUID_WICPixelFormat32bppBGRA, &GUID_WICPixelFormat32bppPBGRA, &GUID_WICPixelFormat32bppRGBA,
    &GUID_WICPixelFormat32bppPRGBA, &GUID_WICPixelFormat64bppRGBA, &GUID_WICPixelFormat64bppPRGBA,
    &GUID_WICPixelFormat64bppRGBAFixedPoint, &GUID_WICPixelFormat64bppRGBAHalf,
    &GUID_WICPixelFormat128bppRGBAFloat, &GUID_WICPixelFormat128bppPRGBAFloat,
    &GUID_WICPixelFormat128bppRGBAFixedPoint,
    &GUID_WICPixelFormat40bppCMYKAlpha, &GUID_WICPixelFormat80bppCMYKAlpha,
    &GUID_WICPixelFormat32bpp3ChannelsAlpha, &GUID_WICPixelFormat40bpp4ChannelsAlpha,
    &GUID_WICPixelFormat48bpp5ChannelsAlpha, &GUID_WICPixelFormat56bpp6ChannelsAlpha,
    &GUID_WICPixelFormat64bpp7ChannelsAlpha, &GUID_WICPixelFormat72bpp8ChannelsAlpha,
    &GUID_WICPixelFormat64bpp3ChannelsAlpha, &GUID_WICPixelFormat80bpp4ChannelsAlpha,
    &GUID_WICPixelFormat96bpp5ChannelsAlpha, &GUID_WICPixelFormat112bpp6ChannelsAlpha,
    &GUID_WICPixelFormat128bpp7ChannelsAlpha, &GUID_WICPixelFormat144bpp8ChannelsAlpha,
};

// Carries size, pixel format and resolution over to a new frame, then the pixels. WIC fixes the
// order: Initialize before the setters, the setters before WriteSource, and the frame's Commit
// before the encoder's own.
HRESULT TranscodeFrame(IWICBitmapFrameDecode* source, IWICBitmapEncoder& encoder) {
  UINT width = 0;
  UINT height = 0;
  RETURN_IF_FAILED(source->GetSize(&width, &height));
  WICPixelFormatGUID format = {};
  RETURN_IF_FAILED(source->GetPixelFormat(&format));
  double dpiX = 0.0;
  double dpiY = 0.0;
  RETURN_IF_FAILED(source->GetResolution(&dpiX, &dpiY));

  ComPtr<IWICBitmapFrameEncode> target;
  RETURN_IF_FAILED(encoder.CreateNewFrame(target.Put(), nullptr));
  RETURN_IF_FAILED(target->Initialize(nullptr));
  // The encoder may write back the format it will really write; that is its business.
  RETURN_IF_FAILED(target->SetPixelFormat(&format));
  RETURN_IF_FAILED(target->SetSize(width, height));
  RETURN_IF_FAILED(target->SetResolution(dpiX, dpiY));
  // The whole image in pixels: a 640 by 480 frame gives {0, 0, 640, 480}.
  WICRect whole = {0, 0, static_cast<INT>(width), static_cast<INT>(height)};
  RETURN_IF_FAILED(target->WriteSource(source, &whole));
  return target->Commit();
}

}  // namespace

HRESULT CreateImagingFactory(ComPtr<IWICImagingFactory>* factory) noexcept {
  if (factory == nullptr) {
    return E_INVALIDARG;
  }
  // Held locally until creation succeeds, so a failure leaves the caller's pointer as it was.
  ComPtr<IWICImagingFactory> made;
  RETURN_IF_FAILED(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IWICImagingFactory, made.PutVoid()));
  *factory = std::move(made);
  return S_OK;
}

// Compares against the table entry by entry. A format that is not listed counts as opaque, which
// sends the image to JPEG.
bool PixelFormatHasAlpha(const GUID& format) noexcept {
  for (const GUID* alpha : kAlphaFormats) {
    if (IsEqualGUID(format, *alpha)) {
      return true;
    }
  }
  return false;
}

// `written` may be null, and is set only once everything has succeeded; after a failure the
// caller's value stands.
HRESULT TranscodeToJpeg(IWICImagingFactory* factory, IStream* output, IStream* input, ImageEncoding* written) noexcept try {
  if (output == nullptr || input == nullptr) {
    return E_INVALIDARG;
  }
  ComPtr<IWICImagingFactory> imaging(factory);
  ComPtr<IWICBitmapDecoder> decoder;
  RETURN_IF_FAILED(imaging->CreateDecoder(GUID_ContainerFormatWmp, nullptr, decoder.Put()));
  RETURN_IF_FAILED(decoder->Initialize(input, WICDecodeMetadataCacheOnDemand));
  UINT frames = 0;
  RETURN_IF_FAILED(decoder->GetFrameCount(&frames));
  // The first frame decides the container; it is transcoded first, as it was fetched.
  ComPtr<IWICBitmapFrameDecode> first;
  ImageEncoding encoding = ImageEncoding::Jpeg;
  if (frames > 0) {
    RETURN_IF_FAILED(decoder->GetFrame(0, first.Put()));
    WICPixelFormatGUID format = {};
    RETURN_IF_FAILED(first->GetPixelFormat(&format));
    if (PixelFormatHasAlpha(format)) {
      encoding = ImageEncoding::Png;
    }
  }
  ComPtr<IWICBitmapEncoder> encoder;
  RETURN_IF_FAILED(imaging->CreateEncoder(
      encoding == ImageEncoding::Png ? GUID_ContainerFormatPng : GUID_ContainerFormatJpeg, nullptr, encoder.Put()));
  RETURN_IF_FAILED(encoder->Initialize(output, WICBitmapEncoderNoCache));
  for (UINT index = 0; index < frames; ++index) {
    ComPtr<IWICBitmapFrameDecode> source;
    if (index == 0) {
      // Hands over the frame fetched for the alpha test instead of decoding it again; `first` is
      // empty afterwards.
      source = std::move(first);
    } else {
      RETURN_IF_FAILED(decoder->GetFrame(index, source.Put()));
    }
    RETURN_IF_FAILED(TranscodeFrame(source.Get(), *encoder));
  }
  // The encoder finishes the container only here, after each frame has been committed, so the
  // stream must not be read or rewound earlier.
  RETURN_IF_FAILED(encoder->Commit());
  RETURN_IF_FAILED(output->Commit(STGC_DEFAULT));
  RETURN_IF_FAILED(output->Seek(MakeLargeInteger(0), STREAM_SEEK_SET, nullptr));
  if (written != nullptr) {
    *written = encoding;
  }
  return S_OK;
} catch (...) {
  // Only a null factory gets here (its use raises com_error).
  return ResultFromCaughtException();
}

// Leaves `target` at its start, ready for the decoder to read.
HRESULT CopyReadStreamToMemory(IPrintReadStream* source, IStream* target) noexcept {
  if (target == nullptr || source == nullptr) {
    return E_INVALIDARG;
  }
  std::unique_ptr<BYTE[]> buffer = NewCopyBuffer();
  if (!buffer) {
    return E_OUTOFMEMORY;
  }
  BOOL endOfStream = FALSE;
  unsigned emptyReads = 0;
  while (!endOfStream) {
    ULONG read = 0;
    RETURN_IF_FAILED(source->ReadBytes(buffer.get(), kCopyBufferSize, &read, &endOfStream));
    // A count beyond what was asked would have the copy read past the buffer.
    if (read > kCopyBufferSize) {
      return E_UNEXPECTED;
    }
    // Written before the end flag is looked at, because the last read may bring bytes and the flag
    // together.
    RETURN_IF_FAILED(target->Write(buffer.get(), read, nullptr));
    if (!endOfStream) {
      // Without this count, a source that keeps returning no bytes and no end would hold the loop
      // for ever.
      RETURN_IF_FAILED(CountEmptyRead(read, emptyReads));
    }
  }
  buffer.reset();
  RETURN_IF_FAILED(target->Commit(STGC_DEFAULT));
  return target->Seek(MakeLargeInteger(0), STREAM_SEEK_SET, nullptr);
}

// Repeats until the stream has taken everything. With 45200 bytes, of which the first call accepts
// 40000, a second call offers the remaining 5200.
HRESULT WriteAllBytes(IPrintWriteStream* target, const BYTE* bytes, ULONGLONG size) noexcept {
  if (target == nullptr) {
    return E_INVALIDARG;
  }
  // An empty piece is written too: the stream sees every piece the copy had.
  do {
    // WriteBytes takes a 32-bit count, so a larger size is split: 0x100000001 bytes go as
    // 0xFFFFFFFF and then 2.
    const ULONG piece = static_cast<ULONG>(std::min<ULONGLONG>(size, 0xFFFFFFFFu));
    ULONG written = 0;
    RETURN_IF_FAILED(target->WriteBytes(bytes, piece, &written));
    if (piece == 0) {
      break;
    }
    // A success that took nothing would repeat the same call endlessly, so it becomes a write
    // fault. The empty piece has already left the loop above.
    if (written == 0) {
      return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    }
    // A reported count above the piece would move `bytes` past the data and wrap the unsigned
    // `size`.
    written = std::min(written, piece);
    bytes += written;
    size -= written;
  } while (size > 0);
  return S_OK;
}

HRESULT CopyMemoryToWriteStream(IStream* source, IPrintWriteStream* target) noexcept {
  if (target == nullptr || source == nullptr) {
    return E_INVALIDARG;
  }
  std::unique_ptr<BYTE[]> buffer = NewCopyBuffer();
  if (!buffer) {
    return E_OUTOFMEMORY;
  }
  // The copy covers the whole stream, wherever the caller left its position.
  RETURN_IF_FAILED(source->Seek(MakeLargeInteger(0), STREAM_SEEK_SET, nullptr));
  ULONG read = 0;
  // A read shorter than the buffer marks the end. 250000 bytes come as 102400, 102400 and 45200;
  // exactly 204800 need a third read of 0 bytes, which is passed on as an empty piece.
  do {
    read = 0;
    RETURN_IF_FAILED(source->Read(buffer.get(), kCopyBufferSize, &read));
    RETURN_IF_FAILED(WriteAllBytes(target, buffer.get(), read));
  } while (read == kCopyBufferSize);
  buffer.reset();
  // Reached only when all bytes were accepted; what Close returns does not affect the result.
  static_cast<void>(target->Close());
  return S_OK;
}
