#include "images/ImageTranscoder.h"

#include <algorithm>
#include <memory>
#include <new>

#include "common/FailureConvention.h"
#include "platform/com/Com.h"
#include "tickets/TicketStreams.h"

namespace {

constexpr ULONG kCopyBufferSize = 0x19000;

std::unique_ptr<BYTE[]> NewCopyBuffer() noexcept { return std::unique_ptr<BYTE[]>(new (std::nothrow) BYTE[kCopyBufferSize]); }

HRESULT TranscodeFrame(IWICBitmapDecoder& decoder, IWICBitmapEncoder& encoder, UINT index) {
  ComPtr<IWICBitmapFrameDecode> source;
  RETURN_IF_FAILED(decoder.GetFrame(index, source.Put()));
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
  WICRect whole = {0, 0, static_cast<INT>(width), static_cast<INT>(height)};
  RETURN_IF_FAILED(target->WriteSource(source.Get(), &whole));
  return target->Commit();
}

}  // namespace

HRESULT CreateImagingFactory(ComPtr<IWICImagingFactory>* factory) noexcept {
  if (factory == nullptr) {
    return E_INVALIDARG;
  }
  ComPtr<IWICImagingFactory> made;
  RETURN_IF_FAILED(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IWICImagingFactory, made.PutVoid()));
  *factory = std::move(made);
  return S_OK;
}

HRESULT TranscodeToJpeg(IWICImagingFactory* factory, IStream* output, IStream* input) noexcept try {
  if (output == nullptr || input == nullptr) {
    return E_INVALIDARG;
  }
  ComPtr<IWICImagingFactory> imaging(factory);
  ComPtr<IWICBitmapDecoder> decoder;
  RETURN_IF_FAILED(imaging->CreateDecoder(GUID_ContainerFormatWmp, nullptr, decoder.Put()));
  ComPtr<IWICBitmapEncoder> encoder;
  RETURN_IF_FAILED(imaging->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.Put()));
  RETURN_IF_FAILED(decoder->Initialize(input, WICDecodeMetadataCacheOnDemand));
  RETURN_IF_FAILED(encoder->Initialize(output, WICBitmapEncoderNoCache));
  UINT frames = 0;
  RETURN_IF_FAILED(decoder->GetFrameCount(&frames));
  for (UINT index = 0; index < frames; ++index) {
    RETURN_IF_FAILED(TranscodeFrame(*decoder, *encoder, index));
  }
  RETURN_IF_FAILED(encoder->Commit());
  RETURN_IF_FAILED(output->Commit(STGC_DEFAULT));
  return output->Seek(MakeLargeInteger(0), STREAM_SEEK_SET, nullptr);
} catch (...) {
  // Only a null factory gets here (its use raises com_error).
  return ResultFromCaughtException();
}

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
    RETURN_IF_FAILED(target->Write(buffer.get(), read, nullptr));
    if (!endOfStream) {
      RETURN_IF_FAILED(CountEmptyRead(read, emptyReads));
    }
  }
  buffer.reset();
  RETURN_IF_FAILED(target->Commit(STGC_DEFAULT));
  return target->Seek(MakeLargeInteger(0), STREAM_SEEK_SET, nullptr);
}

HRESULT WriteAllBytes(IPrintWriteStream* target, const BYTE* bytes, ULONGLONG size) noexcept {
  if (target == nullptr) {
    return E_INVALIDARG;
  }
  // An empty piece is written too: the stream sees every piece the copy had.
  do {
    const ULONG piece = static_cast<ULONG>(std::min<ULONGLONG>(size, 0xFFFFFFFFu));
    ULONG written = 0;
    RETURN_IF_FAILED(target->WriteBytes(bytes, piece, &written));
    if (piece == 0) {
      break;
    }
    if (written == 0) {
      return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    }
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
  RETURN_IF_FAILED(source->Seek(MakeLargeInteger(0), STREAM_SEEK_SET, nullptr));
  ULONG read = 0;
  do {
    read = 0;
    RETURN_IF_FAILED(source->Read(buffer.get(), kCopyBufferSize, &read));
    RETURN_IF_FAILED(WriteAllBytes(target, buffer.get(), read));
  } while (read == kCopyBufferSize);
  buffer.reset();
  static_cast<void>(target->Close());
  return S_OK;
}
