#include "tickets/TicketStreams.h"

#include <memory>

#include "common/FailureConvention.h"

namespace {
constexpr ULONG kCopyBufferSize = 0x200000;
constexpr DWORD kReadStreamFromStart = 0;
}  // namespace

HRESULT NewMemoryStream(ComPtr<IStream>* holder) noexcept try {
  if (holder == nullptr) {
    return E_INVALIDARG;
  }
  RETURN_IF_FAILED(CreateStreamOnHGlobal(nullptr, TRUE, holder->Put()));
  return (*holder)->Seek(MakeLargeInteger(0), STREAM_SEEK_SET, nullptr);
} catch (...) {
  return ResultFromCaughtException();
}

HRESULT RewindStream(IStream* stream) noexcept try {
  if (stream == nullptr) {
    return E_INVALIDARG;
  }
  return stream->Seek(MakeLargeInteger(0), STREAM_SEEK_SET, nullptr);
} catch (...) {
  return ResultFromCaughtException();
}

ULONGLONG GetStreamSize(IStream* stream) {
  if (stream == nullptr) {
    return 0;
  }
  ULARGE_INTEGER end = MakeULargeInteger(0);
  ThrowIfFailed(stream->Seek(MakeLargeInteger(0), STREAM_SEEK_END, &end));
  static_cast<void>(RewindStream(stream));
  return end.QuadPart;
}

HRESULT ReadWholeStream(IPrintReadStream* source, ComPtr<IStream>* holder) noexcept try {
  if (source == nullptr || holder == nullptr) {
    return E_INVALIDARG;
  }
  // Not value-initialised: every byte written out has just been read in.
  std::unique_ptr<BYTE[]> buffer(new BYTE[kCopyBufferSize]);
  ULONGLONG position = 0;
  RETURN_IF_FAILED(source->Seek(0, kReadStreamFromStart, &position));
  RETURN_IF_FAILED(NewMemoryStream(holder));
  BOOL endOfStream = FALSE;
  unsigned emptyReads = 0;
  while (!endOfStream) {
    ULONG read = 0;
    RETURN_IF_FAILED(source->ReadBytes(buffer.get(), kCopyBufferSize, &read, &endOfStream));
    // A count beyond what was asked would have the copy read past the buffer.
    if (read > kCopyBufferSize) {
      return E_UNEXPECTED;
    }
    RETURN_IF_FAILED((*holder)->Write(buffer.get(), read, nullptr));
    // A read that brings nothing is a producer that has nothing ready yet, not the end.
    if (!endOfStream) {
      RETURN_IF_FAILED(CountEmptyRead(read, emptyReads));
    }
  }
  return (*holder)->Seek(MakeLargeInteger(0), STREAM_SEEK_SET, nullptr);
} catch (...) {
  return ResultFromCaughtException();
}

HRESULT CountEmptyRead(ULONG delivered, unsigned& emptyReads) noexcept {
  constexpr unsigned kMostEmptyReads = 64;
  emptyReads = delivered == 0 ? emptyReads + 1 : 0;
  return emptyReads >= kMostEmptyReads ? HRESULT_FROM_WIN32(ERROR_READ_FAULT) : S_OK;
}

HRESULT ReadTicketPart(IPartPrintTicket* ticket, ComPtr<IStream>* holder) noexcept try {
  if (ticket == nullptr || holder == nullptr) {
    return E_INVALIDARG;
  }
  ComPtr<IPrintReadStream> source;
  RETURN_IF_FAILED(ticket->GetStream(source.Put()));
  return ReadWholeStream(source.Get(), holder);
} catch (...) {
  return ResultFromCaughtException();
}
