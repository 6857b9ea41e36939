#include "processing/PipelineProperties.h"

#include "common/FailureConvention.h"
#include "common/UniqueValue.h"
#include "tickets/TicketStreams.h"

namespace {

// The interface member of a VARIANT that must carry one; reading punkVal of any other
// type would take an integer for a pointer.
IUnknown* InterfaceMember(const VARIANT& value) {
  if (value.vt != VT_UNKNOWN && value.vt != VT_DISPATCH) {
    throw hr_error(DISP_E_TYPEMISMATCH);
  }
  return value.punkVal;
}

}  // namespace

ComPtr<IPipelineProperties> CreatePipelineProperties(IPrintPipelinePropertyBag* bag) {
  ComPtr<IPipelineProperties> properties;
  properties.Attach(new PipelineProperties(bag));
  return properties;
}

PipelineProperties::PipelineProperties(IPrintPipelinePropertyBag* bag) noexcept : bag(bag) {}

HRESULT PipelineProperties::FetchProperty(const WCHAR* key, VARIANT* value) {
  return ThrowIfFailed(bag->GetProperty(key, value));
}

// Fetches an interface property into `cache` (an empty or filled slot of a ComPtr),
// asking the VARIANT's object for `riid`. Returns the QueryInterface result. With
// `takeOutOfBag`, the property is deleted from the bag once the interface is ours, while
// the VARIANT and our own reference still hold the object.
HRESULT PipelineProperties::FetchInterface(const WCHAR* key, REFIID riid, void** cache, bool takeOutOfBag) {
  UniqueVariant value;
  FetchProperty(key, &value.Get());
  ComPtr<IUnknown> member(InterfaceMember(value.Get()));
  const HRESULT hr = ThrowIfFailed(member->QueryInterface(riid, cache));
  if (takeOutOfBag) {
    bag->DeleteProperty(key);
  }
  return hr;
}

HRESULT PipelineProperties::FetchValueWord(const WCHAR* key, UINT_PTR* word) {
  UniqueVariant value;
  const HRESULT hr = FetchProperty(key, &value.Get());
  *word = value.Get().uintPtrVal;
  return hr;
}

HRESULT PipelineProperties::GetPrinterName(BSTR* name) noexcept try {
  if (name == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = S_OK;
  if (printerName.Length() == 0) {
    UniqueVariant value;
    hr = FetchProperty(kPrinterNameKey, &value.Get());
    if (value.Get().vt != VT_BSTR) {
      throw hr_error(DISP_E_TYPEMISMATCH);
    }
    // The old, empty name goes first, so a failed copy leaves no name behind.
    printerName = SharedWideString();
    printerName = SharedWideString(value.Get().bstrVal);
  }
  *name = printerName.Get();
  return hr;
} catch (...) {
  return ResultFromCaughtException();
}

HRESULT PipelineProperties::GetProgressReport(IPrintPipelineProgressReport** report) noexcept try {
  if (report == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = S_OK;
  if (!progressReport) {
    // From now on this object alone holds the progress report.
    hr = FetchInterface(kProgressReportKey, IID_IPrintPipelineProgressReport, progressReport.PutVoid(), true);
  }
  progressReport.CopyTo(report);
  return hr;
} catch (...) {
  return ResultFromCaughtException();
}

HRESULT PipelineProperties::GetPrinterHandle(HANDLE* handle) noexcept try {
  if (handle == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = S_OK;
  if (printerHandle == nullptr) {
    UINT_PTR word = 0;
    hr = FetchValueWord(kPrinterHandleKey, &word);
    printerHandle = reinterpret_cast<HANDLE>(word);
  }
  *handle = printerHandle;
  return hr;
} catch (...) {
  return ResultFromCaughtException();
}

HRESULT PipelineProperties::GetPerUserPrintTicket(IStream** ticket) noexcept try {
  if (ticket == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = S_OK;
  if (!perUserPrintTicket) {
    UniqueVariant value;
    FetchProperty(kPerUserPrintTicketKey, &value.Get());
    ComPtr<IUnknown> member(InterfaceMember(value.Get()));
    ComPtr<IPrintReadStreamFactory> factory;
    ThrowIfFailed(member->QueryInterface(IID_IPrintReadStreamFactory, factory.PutVoid()));
    ComPtr<IPrintReadStream> readStream;
    ThrowIfFailed(factory->GetStream(readStream.Put()));
    perUserPrintTicket.Reset();
    hr = ReadWholeStream(readStream.Get(), &perUserPrintTicket);
    if (FAILED(hr)) {
      // A partly copied ticket is no ticket: leave the cache empty so a later call
      // starts again rather than handing out a truncated stream.
      perUserPrintTicket.Reset();
      throw hr_error(hr);
    }
  }
  perUserPrintTicket.CopyTo(ticket);
  return hr;
} catch (...) {
  return ResultFromCaughtException();
}

HRESULT PipelineProperties::GetUserSecurityToken(HANDLE* token) noexcept try {
  if (token == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = S_OK;
  if (userSecurityToken == nullptr) {
    UINT_PTR word = 0;
    hr = FetchValueWord(kUserSecurityTokenKey, &word);
    userSecurityToken = reinterpret_cast<HANDLE>(word);
  }
  *token = userSecurityToken;
  return hr;
} catch (...) {
  return ResultFromCaughtException();
}

HRESULT PipelineProperties::GetPrintJobId(ULONG* jobId) noexcept try {
  if (jobId == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = S_OK;
  if (printJobId == 0) {
    UniqueVariant value;
    hr = FetchProperty(kPrintJobIdKey, &value.Get());
    printJobId = value.Get().ulVal;
  }
  *jobId = printJobId;
  return hr;
} catch (...) {
  return ResultFromCaughtException();
}

HRESULT PipelineProperties::GetXpsRasterizationFactory(IXpsRasterizationFactory** factory) noexcept try {
  if (factory == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = S_OK;
  if (!rasterizationFactory) {
    hr = FetchInterface(kXpsRasterizationFactoryKey, IID_IXpsRasterizationFactory,
                        rasterizationFactory.PutVoid(), false);
  }
  rasterizationFactory.CopyTo(factory);
  return hr;
} catch (...) {
  return ResultFromCaughtException();
}
